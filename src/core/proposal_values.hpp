// The proposal model's candidates in element units: the two scaled outputs
// of every element mapped back between its empirical bounds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tovarin::core {

// How an element's two candidates become values.
enum class CandidateRule : std::uint8_t {
    // (0.0, 1.0), whatever the network proposes.
    binary,
    // Rounded half to even, then kept within the whole numbers of the
    // bounds, [ceil(min), floor(max)]; within [min, max] when the bounds
    // hold no whole number.
    whole,
    // As de-normalised.
    continuous,
};

// scaled: elements x 2 (row-major), already limited to [-1, 1]. For every
// element j and candidate c, in float32 and this operation order:
// value = 0.5 * (scaled + 1.0) * ranges[j] + mins[j], then rules[j]. The
// limits follow np.clip (a NaN stays NaN); rounding uses the current
// rounding mode (to nearest, ties to even, unless changed), as np.rint.
void candidate_values(const float* scaled, std::ptrdiff_t elements, const float* mins, const float* maxs,
                      const float* ranges, const CandidateRule* rules, float* out);

}  // namespace tovarin::core
