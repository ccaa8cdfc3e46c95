// The bit form of a solution against two candidate values per flat element:
// bit 0 stands for the first candidate, bit 1 for the second.
#pragma once
#include "core/element_kind.hpp"

#include <cstddef>
#include <cstdint>

namespace tovarin::core {

// A 2-D view of candidates (one row per element, at least two columns),
// strides in elements.
template <typename C>
struct CandidateView {
    const C* data;
    std::ptrdiff_t rows;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
    C at(std::ptrdiff_t row, int column) const { return data[row * row_stride + column * column_stride]; }
};

// bits[i] = 0 when |x[i] - c0| <= |x[i] - c1| (a tie gives 0), else 1, all
// in double precision (float32 candidates are promoted first, as numpy
// promotes them against float64 values); a NaN distance gives 1.
// x has `count` elements, one per candidate row.
void values_to_bits(const double* x, std::ptrdiff_t count, const CandidateView<double>& candidates,
                    std::int64_t* bits);
void values_to_bits(const double* x, std::ptrdiff_t count, const CandidateView<float>& candidates,
                    std::int64_t* bits);

// A 1-D array of bits of any numeric kind, stride in bytes.
struct BitView {
    const char* data;
    ElementKind kind;
    std::ptrdiff_t count;
    std::ptrdiff_t stride;
};

// out[i] = candidates[i, bit i], where a bit counts by its integer part
// (truncated toward zero, as int() takes a float). Returns the position of
// the first bit that is not 0 or 1 (NaN and infinities included), whose
// out entries stay unwritten from there on, or -1 when every bit is.
std::ptrdiff_t bits_to_values(const BitView& bits, const CandidateView<double>& candidates, double* out);
std::ptrdiff_t bits_to_values(const BitView& bits, const CandidateView<float>& candidates, float* out);

// Whether a float buffer holds a NaN, and whether it holds anything that is
// not finite (NaN or an infinity); elements in row-major order of a strided
// N-dimensional view.
struct FiniteScan {
    bool has_nan;
    bool has_non_finite;
};
FiniteScan scan_finite(const char* data, ElementKind kind, const std::ptrdiff_t* shape, const std::ptrdiff_t* strides,
                       std::size_t ndim);

}  // namespace tovarin::core
