// One move of the greedy constant search, on plain doubles.
#pragma once
#include "core/numpy_clip.hpp"

#include <cmath>

namespace tovarin::core {

// abs(upper - lower) / steps: limits may come in either order (a negative
// constant under relative factors gets its lower limit above its upper one).
inline double constant_step(double lower, double upper, double steps) { return std::fabs(upper - lower) / steps; }

// value + step, clipped with np.clip's rule into the two limits sorted the
// way Python's min and max sort them (the first wins a tie or a NaN).
inline double stepped_within(double value, double step, double first_limit, double second_limit) {
    const double lo = second_limit < first_limit ? second_limit : first_limit;
    const double hi = second_limit > first_limit ? second_limit : first_limit;
    return numpy_clip(value + step, lo, hi);
}

}  // namespace tovarin::core
