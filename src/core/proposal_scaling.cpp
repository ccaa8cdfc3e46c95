#include "core/proposal_scaling.hpp"

#include "core/numpy_clip.hpp"

namespace tovarin::core {

namespace {

template <typename T>
void scale(const StridedMatrix<T>& x, const float* mins, const float* divisors, T* out) {
    const auto* base = static_cast<const char*>(x.data);
    for (std::ptrdiff_t i = 0; i < x.rows; ++i) {
        const char* row = base + i * x.row_stride;
        T* target = out + i * x.cols;
        for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
            const T value = *reinterpret_cast<const T*>(row + j * x.col_stride);
            const T scaled = ((value - static_cast<T>(mins[j])) / static_cast<T>(divisors[j])) * T(2) - T(1);
            target[j] = numpy_clip(scaled, T(-1), T(1));
        }
    }
}

}  // namespace

void scale_to_unit(const StridedMatrix<float>& x, const float* mins, const float* divisors, float* out) {
    scale(x, mins, divisors, out);
}

void scale_to_unit(const StridedMatrix<double>& x, const float* mins, const float* divisors, double* out) {
    scale(x, mins, divisors, out);
}

}  // namespace tovarin::core
