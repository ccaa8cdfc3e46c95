#include "core/proposal_scaling.hpp"

#include "core/numpy_clip.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovarin::core {

namespace {

template <typename T>
const T& at(const StridedMatrix<T>& m, std::ptrdiff_t i, std::ptrdiff_t j) {
    return *reinterpret_cast<const T*>(static_cast<const char*>(m.data) + i * m.row_stride + j * m.col_stride);
}

// One value in the scaled space, each step rounded to T.
template <typename T>
[[gnu::always_inline]] inline T scaled_value(T value, float min, float divisor) {
    const T scaled = ((value - static_cast<T>(min)) / static_cast<T>(divisor)) * T(2) - T(1);
    return numpy_clip(scaled, T(-1), T(1));
}

template <typename T>
void scale(const StridedMatrix<T>& x, const float* mins, const float* divisors, T* out) {
    for (std::ptrdiff_t i = 0; i < x.rows; ++i) {
        T* target = out + i * x.cols;
        for (std::ptrdiff_t j = 0; j < x.cols; ++j) target[j] = scaled_value(at(x, i, j), mins[j], divisors[j]);
    }
}

// 1 when the second candidate is strictly nearer the target, as argmin over
// the two squared distances reads them: a tie keeps the first, and so does a
// NaN first distance (argmin takes the first NaN as the smallest), while a
// NaN second distance beside a number gives the second. Which one is nearer
// is a coin toss to the processor: the bit is computed, never branched on.
[[gnu::always_inline]] inline float second_is_nearer(float target, const float* pair) {
    const float first = pair[0] - target, second = pair[1] - target;
    const float first_distance = first * first, second_distance = second * second;
    const bool first_kept = (first_distance <= second_distance) | std::isnan(first_distance);
    return static_cast<float>(!first_kept);
}

// Columns taken at once, as many as one register of the plain build (SSE2)
// holds float32 lanes. Wider vectors would gain little: the solutions and
// masks stream from memory as fast as these lanes take them.
constexpr std::ptrdiff_t kBlock = 4;
typedef float Floats __attribute__((vector_size(4 * kBlock)));
typedef std::int32_t Flags __attribute__((vector_size(4 * kBlock)));

// kBlock adjacent entries, each rounded to float32.
template <typename T>
[[gnu::always_inline]] inline Floats floats_at(const T* p) {
    typedef T Entries __attribute__((vector_size(sizeof(T) * kBlock)));
    Entries entries;
    std::memcpy(&entries, p, sizeof entries);
    return __builtin_convertvector(entries, Floats);
}

// np.clip(v, -1.0, 1.0) lane by lane: a NaN fails both comparisons and
// stays, as numpy_clip keeps it; a lane equal to a bound keeps its value,
// which is the bound's.
[[gnu::always_inline]] inline Floats clipped_to_unit(Floats v) {
    const Floats lo = Floats{} - 1.0f, hi = Floats{} + 1.0f;
    const Floats raised = v < lo ? lo : v;
    return raised > hi ? hi : raised;
}

// The bits of kBlock adjacent columns of one row, lane by lane the steps of
// scaled_value and second_is_nearer.
template <typename X, typename Mask>
[[gnu::always_inline]] inline void block_bits(const X* x, const Mask* mask, const float* pairs, const float* mins,
                                              const float* divisors, float* out) {
    Floats low, divisor, front, back;
    std::memcpy(&low, mins, sizeof low);
    std::memcpy(&divisor, divisors, sizeof divisor);
    std::memcpy(&front, pairs, sizeof front);
    std::memcpy(&back, pairs + kBlock, sizeof back);
    const Floats target = clipped_to_unit(((floats_at(x) - low) / divisor) * 2.0f - 1.0f);
    const Floats first = __builtin_shufflevector(front, back, 0, 2, 4, 6) - target;
    const Floats second = __builtin_shufflevector(front, back, 1, 3, 5, 7) - target;
    const Floats first_distance = first * first, second_distance = second * second;
    const Flags first_kept = (first_distance <= second_distance) | (first_distance != first_distance);
    const Floats bit = first_kept ? Floats{} : Floats{} + 1.0f;
    const Floats bits = bit * floats_at(mask);
    std::memcpy(out, &bits, sizeof bits);
}

// The bits of one column, as block_bits makes them lane by lane.
template <typename X, typename Mask>
[[gnu::always_inline]] inline float column_bit(X x, Mask mask, const float* pair, float min, float divisor) {
    const float target = scaled_value(static_cast<float>(x), min, divisor);
    return second_is_nearer(target, pair) * static_cast<float>(mask);
}

// A row's entries side by side: the row itself when its columns are
// adjacent, else a copy in `buffer`.
template <typename T>
const T* adjacent_row(const StridedMatrix<T>& m, std::ptrdiff_t i, std::vector<T>& buffer) {
    if (m.col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) return &at(m, i, 0);
    buffer.resize(static_cast<std::size_t>(m.cols));
    for (std::ptrdiff_t j = 0; j < m.cols; ++j) buffer[static_cast<std::size_t>(j)] = at(m, i, j);
    return buffer.data();
}

template <typename X, typename Mask>
void bits(const StridedMatrix<X>& x, const StridedMatrix<Mask>& mask, const float* candidates, const float* mins,
          const float* divisors, std::span<const std::ptrdiff_t> carried, float* out) {
    std::vector<X> x_buffer;
    std::vector<Mask> mask_buffer;
    const std::ptrdiff_t cols = x.cols;
    for (std::ptrdiff_t i = 0; i < x.rows; ++i) {
        const X* values = adjacent_row(x, i, x_buffer);
        const Mask* present = adjacent_row(mask, i, mask_buffer);
        const float* pairs = candidates + i * cols * 2;
        float* row = out + i * cols;
        std::ptrdiff_t j = 0;
        for (; j + kBlock <= cols; j += kBlock)
            block_bits(values + j, present + j, pairs + 2 * j, mins + j, divisors + j, row + j);
        for (; j < cols; ++j) row[j] = column_bit(values[j], present[j], pairs + 2 * j, mins[j], divisors[j]);
        for (const std::ptrdiff_t c : carried)
            row[c] = static_cast<float>(values[c]) * static_cast<float>(present[c]);
    }
}

}  // namespace

void scale_to_unit(const StridedMatrix<float>& x, const float* mins, const float* divisors, float* out) {
    scale(x, mins, divisors, out);
}

void scale_to_unit(const StridedMatrix<double>& x, const float* mins, const float* divisors, double* out) {
    scale(x, mins, divisors, out);
}

template <typename X, typename Mask>
void nearer_candidate_bits(const StridedMatrix<X>& x, const StridedMatrix<Mask>& mask, const float* candidates,
                           const float* mins, const float* divisors, std::span<const std::ptrdiff_t> carried,
                           float* out) {
    bits(x, mask, candidates, mins, divisors, carried, out);
}

template void nearer_candidate_bits(const StridedMatrix<float>&, const StridedMatrix<float>&, const float*,
                                    const float*, const float*, std::span<const std::ptrdiff_t>, float*);
template void nearer_candidate_bits(const StridedMatrix<float>&, const StridedMatrix<double>&, const float*,
                                    const float*, const float*, std::span<const std::ptrdiff_t>, float*);
template void nearer_candidate_bits(const StridedMatrix<double>&, const StridedMatrix<float>&, const float*,
                                    const float*, const float*, std::span<const std::ptrdiff_t>, float*);
template void nearer_candidate_bits(const StridedMatrix<double>&, const StridedMatrix<double>&, const float*,
                                    const float*, const float*, std::span<const std::ptrdiff_t>, float*);

}  // namespace tovarin::core
