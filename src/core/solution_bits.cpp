/*
 * Converts solutions to bits and back against two candidates per element, and scans float buffers
 * for NaN and infinities. The overloads settle the candidate type at compile time, while the
 * element type of bits and scanned buffers is chosen at run time. Those two are walked by byte
 * strides, one entry read at a time.
 */
#include "core/solution_bits.hpp"

#include <cmath>
#include <vector>

namespace tovarin::core {
namespace {

template <typename C>
void to_bits(const double* x, std::ptrdiff_t count, const CandidateView<C>& c, std::int64_t* bits) {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const double first = std::fabs(x[i] - static_cast<double>(c.at(i, 0)));
        const double second = std::fabs(x[i] - static_cast<double>(c.at(i, 1)));
        // A NaN on either side makes the comparison false, which is why it ends up as 1.
        bits[i] = first <= second ? 0 : 1;
    }
}

// The bit's integer part as 0 or 1, or -1 for anything else.
template <typename T>
int bit_of(const char* p) {
    const T v = read<T>(p);
    if constexpr (std::is_floating_point_v<T>) {
        // (-1, 2) truncates to 0 or 1; NaN fails both tests.
        if (!(v > T(-1) && v < T(2))) return -1;
        // Past the range test, one comparison does the truncation: -0.7 and 0.9 give 0, 1.9 gives
        // 1.
        return v >= T(1) ? 1 : 0;
    } else {
        if (v == T(0)) return 0;
        if (v == T(1)) return 1;
        return -1;
    }
}

template <typename C>
std::ptrdiff_t to_values(const BitView& bits, const CandidateView<C>& c, C* out) {
    return with_element_type(bits.kind, [&]<typename T>() -> std::ptrdiff_t {
        const char* p = bits.data;
        for (std::ptrdiff_t i = 0; i < bits.count; ++i, p += bits.stride) {
            const int bit = bit_of<T>(p);
            // Entries before i have already been written when this stops.
            if (bit < 0) return i;
            out[i] = c.at(i, bit);
        }
        return -1;
    });
}

template <typename T>
FiniteScan scan(const char* data, const std::ptrdiff_t* shape, const std::ptrdiff_t* strides, std::size_t ndim) {
    FiniteScan found{false, false};
    std::ptrdiff_t total = 1;
    // No dimensions leave the total at 1, so the single element is still read; an extent of 0
    // makes it 0 and nothing is read.
    for (std::size_t a = 0; a < ndim; ++a) total *= shape[a];
    std::vector<std::ptrdiff_t> index(ndim, 0);
    const char* p = data;
    for (std::ptrdiff_t k = 0; k < total; ++k) {
        const T v = read<T>(p);
        if (!std::isfinite(v)) {
            found.has_non_finite = true;
            // A NaN settles both flags and ends the scan; an infinity does not, since a NaN may
            // still follow.
            if (std::isnan(v)) {
                found.has_nan = true;
                return found;
            }
        }
        // Advances like an odometer, last axis fastest. In shape (2, 3), index (0, 2) steps to 3
        // on the last axis, which goes back three strides to 0, and the first axis then moves on
        // to give (1, 0).
        for (std::size_t axis = ndim; axis-- > 0;) {
            p += strides[axis];
            if (++index[axis] < shape[axis]) break;
            p -= strides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
    return found;
}

}  // namespace

void values_to_bits(const double* x, std::ptrdiff_t count, const CandidateView<double>& candidates,
                    std::int64_t* bits) {
    to_bits(x, count, candidates, bits);
}

void values_to_bits(const double* x, std::ptrdiff_t count, const CandidateView<float>& candidates,
                    std::int64_t* bits) {
    to_bits(x, count, candidates, bits);
}

std::ptrdiff_t bits_to_values(const BitView& bits, const CandidateView<double>& candidates, double* out) {
    return to_values(bits, candidates, out);
}

std::ptrdiff_t bits_to_values(const BitView& bits, const CandidateView<float>& candidates, float* out) {
    return to_values(bits, candidates, out);
}

FiniteScan scan_finite(const char* data, ElementKind kind, const std::ptrdiff_t* shape, const std::ptrdiff_t* strides,
                       std::size_t ndim) {
    // Any kind other than Float32 is read as double, so callers may pass only float32 or float64
    // buffers.
    if (kind == ElementKind::Float32) return scan<float>(data, shape, strides, ndim);
    return scan<double>(data, shape, strides, ndim);
}

}  // namespace tovarin::core
