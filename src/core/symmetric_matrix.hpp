// A symmetric table filled from its upper triangle.
#pragma once
#include <cstddef>

namespace tovarin::core {

// values: the n(n-1)/2 entries above the diagonal, row by row ((0, 1),
// (0, 2), ..., (0, n-1), (1, 2), ...). out: n x n row-major; each value is
// written at [i, j] and at [j, i], the diagonal is left as it is.
void symmetric_from_upper(const double* values, std::size_t n, double* out);

}  // namespace tovarin::core
