// np.clip's floating-point rule, for kernels whose results must equal numpy's.
#pragma once
#include <cmath>

namespace tovarin::core {

// min(max(value, lo), hi) where each step keeps a NaN on its left, as
// numpy's clip loop does: a NaN value (or bound) gives NaN, and -0.0 stays.
template <typename T>
T numpy_clip(T value, T lo, T hi) {
    const T raised = std::isnan(value) ? value : (value > lo ? value : lo);
    return std::isnan(raised) ? raised : (raised < hi ? raised : hi);
}

}  // namespace tovarin::core
