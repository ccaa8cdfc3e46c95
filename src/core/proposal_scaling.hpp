// The proposal model's scaled space: a solution value maps onto [-1, 1]
// between its element's empirical bounds, computed the way numpy computes
// np.clip(((x - mins) / divisors) * 2.0 - 1.0, -1.0, 1.0) for float32 bounds;
// and the bit of an element, which of its two candidates in that space lies
// nearer the element's scaled value.
#pragma once
#include <cstddef>
#include <span>

namespace tovarin::core {

// A read-only 2-D array of T with byte strides (any layout numpy makes).
template <typename T>
struct StridedMatrix {
    const void* data;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// out (row-major, rows x cols) = the scaled values of x, with mins[j] and
// divisors[j] of column j. Every step is rounded to T, as numpy's type
// promotion does for a float32 or float64 x against float32 bounds; NaN
// stays NaN, as np.clip keeps it.
void scale_to_unit(const StridedMatrix<float>& x, const float* mins, const float* divisors, float* out);
void scale_to_unit(const StridedMatrix<double>& x, const float* mins, const float* divisors, double* out);

// out (row-major, rows x cols) = the bits of the solutions x under their
// masks, with the network's float32 candidates (row-major rows x cols x 2,
// the scaled space) and mins[j], divisors[j] of column j. x and the mask
// are first rounded to float32, and every later step is float32 as numpy
// computes it for float32 arrays:
//   argmin over c of (candidates[i, j, c] - scaled x[i, j]) ** 2, times mask
// where argmin keeps the first of equal distances and takes a NaN distance
// as the smallest; a column in `carried` (a binary element, each position
// below cols) gives x * mask instead, whatever the candidates. Instantiated
// for float and double x and mask.
template <typename X, typename Mask>
void nearer_candidate_bits(const StridedMatrix<X>& x, const StridedMatrix<Mask>& mask, const float* candidates,
                           const float* mins, const float* divisors, std::span<const std::ptrdiff_t> carried,
                           float* out);

}  // namespace tovarin::core
