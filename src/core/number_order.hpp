// The interpreter's exact order between an integer and a float: no rounding
// of the integer to a double first, so 2**53 + 1 > 2.0**53.
#pragma once
#include "core/element_kind.hpp"

#include <cmath>
#include <compare>
#include <type_traits>

namespace tovarin::core {

// An integer below 2**64 in magnitude against a double; NaN is unordered.
inline std::partial_ordering compare_integer_real(__int128 i, double d) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (std::isnan(d)) return std::partial_ordering::unordered;
    if (d >= kTwoTo64) return std::partial_ordering::less;
    if (d <= -kTwoTo64) return std::partial_ordering::greater;
    double whole = std::trunc(d);
    __int128 w = static_cast<__int128>(whole);
    if (i < w) return std::partial_ordering::less;
    if (i > w) return std::partial_ordering::greater;
    double fraction = d - whole;
    if (fraction > 0) return std::partial_ordering::less;
    if (fraction < 0) return std::partial_ordering::greater;
    return std::partial_ordering::equivalent;
}

// An element or bound: an exact integer or a double.
struct Number {
    bool is_integer;
    __int128 integer;
    double real;
};

// The element of type T stored at p (bool, an integer or a floating type).
template <typename T>
Number read_number(const char* p) {
    const T v = read<T>(p);
    if constexpr (std::is_floating_point_v<T>)
        return {false, 0, static_cast<double>(v)};
    else
        return {true, static_cast<__int128>(v), 0.0};
}

inline std::partial_ordering compare(const Number& a, const Number& b) {
    if (a.is_integer && b.is_integer) return a.integer <=> b.integer;
    if (!a.is_integer && !b.is_integer) return a.real <=> b.real;
    if (a.is_integer) return compare_integer_real(a.integer, b.real);
    return 0 <=> compare_integer_real(b.integer, a.real);
}

}  // namespace tovarin::core
