// The interpreter's exact order between an integer and a double: no
// rounding of the integer, NaN unordered.
#pragma once
#include <cmath>
#include <compare>

namespace tovarin::core {

// Exact order between an integer below 2**64 in magnitude and a double.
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

}  // namespace tovarin::core
