#include "core/element_checks.hpp"
#include "core/wide_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tovarin::core {
namespace {

bool is_zero_or_one(const Number& n) {
    if (n.is_integer) return n.integer == 0 || n.integer == 1;
    return n.real == 0.0 || n.real == 1.0;
}

template <typename T>
Finding scan(const StridedBuffer& buf, bool binary_rule, const Number& lo, const Number& hi) {
    const std::size_t ndim = buf.shape.size();
    std::ptrdiff_t total = 1;
    for (auto d : buf.shape) total *= d;
    std::vector<std::ptrdiff_t> index(ndim, 0);
    const char* p = buf.data;
    for (std::ptrdiff_t k = 0; k < total; ++k) {
        Number n = read_number<T>(p);
        if (binary_rule && !is_zero_or_one(n)) return {Violation::NotBinary, k};
        if (!(compare(lo, n) <= 0 && compare(n, hi) <= 0)) return {Violation::OutOfBounds, k};
        // Advance the row-major counter, moving the pointer by byte strides.
        for (std::size_t axis = ndim; axis-- > 0;) {
            p += buf.strides[axis];
            if (++index[axis] < buf.shape[axis]) break;
            p -= buf.strides[axis] * buf.shape[axis];
            index[axis] = 0;
        }
    }
    return {Violation::None, -1};
}

// Whether the `count` elements at `data` all lie in [lo, hi] in the
// comparison type C (and are 0 or 1 too under the binary rule). Branch-free,
// so that the compiler vectorises it.
template <typename T, typename C, bool BinaryRule>
bool chunk_within(const char* data, std::ptrdiff_t count, C lo, C hi) {
    unsigned ok = 1;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        const C v = static_cast<C>(read<T>(data + k * static_cast<std::ptrdiff_t>(sizeof(T))));
        if constexpr (BinaryRule) ok &= unsigned(v == C(0)) | unsigned(v == C(1));
        ok &= unsigned(lo <= v) & unsigned(v <= hi);
    }
    return ok != 0;
}

// The same over a whole contiguous buffer, in chunks of a fixed length so
// that a failure ends the walk early.
template <typename T, typename C, bool BinaryRule>
TOVARIN_WIDE_VECTORS bool all_within(const char* data, std::ptrdiff_t count, C lo, C hi) {
    constexpr std::ptrdiff_t kChunk = 1024;
    constexpr std::ptrdiff_t kChunkBytes = kChunk * static_cast<std::ptrdiff_t>(sizeof(T));
    std::ptrdiff_t start = 0;
    for (; start + kChunk <= count; start += kChunk, data += kChunkBytes)
        if (!chunk_within<T, C, BinaryRule>(data, kChunk, lo, hi)) return false;
    return chunk_within<T, C, BinaryRule>(data, count - start, lo, hi);
}

template <typename T, typename C>
bool all_within(const char* data, std::ptrdiff_t count, bool binary_rule, C lo, C hi) {
    return binary_rule ? all_within<T, C, true>(data, count, lo, hi) : all_within<T, C, false>(data, count, lo, hi);
}

// A bound as a double that compares with every double exactly as the bound
// does: always for a float, for an integer only within 2**53.
std::optional<double> as_exact_double(const Number& b) {
    constexpr __int128 kExact = __int128{1} << 53;
    if (!b.is_integer) return std::isnan(b.real) ? std::nullopt : std::optional<double>(b.real);
    if (b.integer > kExact || b.integer < -kExact) return std::nullopt;
    return static_cast<double>(b.integer);
}

// The least integer at or above (round_up) or the greatest at or below the
// bound; nullopt for NaN. Infinities and floats beyond 2**64 in magnitude
// come back as values past every 64-bit integer.
std::optional<__int128> as_integer_bound(const Number& b, bool round_up) {
    if (b.is_integer) return b.integer;
    if (std::isnan(b.real)) return std::nullopt;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    constexpr __int128 kBeyond = __int128{1} << 65;
    if (b.real >= kTwoTo64) return kBeyond;
    if (b.real <= -kTwoTo64) return -kBeyond;
    return static_cast<__int128>(round_up ? std::ceil(b.real) : std::floor(b.real));
}

// Whether every element of a C-contiguous buffer passes, decided in the
// element's own type; false also when the bounds do not translate into that
// type exactly, which leaves the answer to the exact walk.
template <typename T>
bool all_pass_natively(const char* data, std::ptrdiff_t count, bool binary_rule, const Number& lo, const Number& hi) {
    if constexpr (std::is_same_v<T, bool>) {
        return false;
    } else if constexpr (std::is_floating_point_v<T>) {
        std::optional<double> low = as_exact_double(lo), high = as_exact_double(hi);
        return low && high && all_within<T, double>(data, count, binary_rule, *low, *high);
    } else {
        std::optional<__int128> low = as_integer_bound(lo, true), high = as_integer_bound(hi, false);
        if (!low || !high) return false;
        __int128 least = std::numeric_limits<T>::min(), most = std::numeric_limits<T>::max();
        if (*low > most || *high < least) return false;
        return all_within<T, T>(data, count, binary_rule, static_cast<T>(std::max(*low, least)),
                                static_cast<T>(std::min(*high, most)));
    }
}

bool is_c_contiguous(const StridedBuffer& buf, std::ptrdiff_t item_size) {
    std::ptrdiff_t expected = item_size;
    for (std::size_t axis = buf.shape.size(); axis-- > 0;) {
        if (buf.shape[axis] != 1 && buf.strides[axis] != expected) return false;
        expected *= buf.shape[axis];
    }
    return true;
}

}  // namespace

Finding first_violation(const StridedBuffer& buffer, bool binary_rule, const Bound& lower, const Bound& upper) {
    Number lo = as_number(lower), hi = as_number(upper);
    return with_element_type(buffer.kind, [&]<typename T>() {
        // Most values pass: a vectorised pass over a plain buffer settles that,
        // and only a failing one pays for the exact walk to find the first culprit.
        std::ptrdiff_t total = 1;
        for (auto d : buffer.shape) total *= d;
        if (is_c_contiguous(buffer, sizeof(T)) && all_pass_natively<T>(buffer.data, total, binary_rule, lo, hi))
            return Finding{Violation::None, -1};
        return scan<T>(buffer, binary_rule, lo, hi);
    });
}

}  // namespace tovarin::core
