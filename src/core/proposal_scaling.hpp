// The proposal model's scaled space: a solution value maps onto [-1, 1]
// between its element's empirical bounds, computed the way numpy computes
// np.clip(((x - mins) / divisors) * 2.0 - 1.0, -1.0, 1.0) for float32 bounds.
#pragma once
#include <cstddef>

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

}  // namespace tovarin::core
