/*
 * Maps pairs of scaled outputs to element values: each is de-normalised in float32, then the
 * element's rule keeps it, rounds it within the bounds, or puts the candidate's index in its
 * place.
 */
#include "core/proposal_values.hpp"

#include "core/numpy_clip.hpp"

#include <cmath>

namespace tovarin::core {

namespace {

float whole_value(float value, float min, float max) {
    float lo = std::ceil(min);
    float hi = std::floor(max);
    // Bounds 2.2 and 2.8 give lo 3 and hi 2, an empty range; with the raw bounds instead, 2.6
    // rounds to 3 and is limited to 2.8.
    if (lo > hi) {
        lo = min;
        hi = max;
    }
    return numpy_clip(std::nearbyint(value), lo, hi);
}

}  // namespace

void candidate_values(const float* scaled, std::ptrdiff_t elements, const float* mins, const float* maxs,
                      const float* ranges, const CandidateRule* rules, float* out) {
    for (std::ptrdiff_t j = 0; j < elements; ++j) {
        for (std::ptrdiff_t c = 0; c < 2; ++c) {
            const std::ptrdiff_t at = 2 * j + c;
            const float value = 0.5f * (scaled[at] + 1.0f) * ranges[j] + mins[j];
            switch (rules[j]) {
                case CandidateRule::binary: out[at] = static_cast<float>(c); break;
                case CandidateRule::whole: out[at] = whole_value(value, mins[j], maxs[j]); break;
                case CandidateRule::continuous: out[at] = value; break;
            }
        }
    }
}

}  // namespace tovarin::core
