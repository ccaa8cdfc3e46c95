/*
 * Copies a packed upper triangle into both halves of a square row-major table; one running index
 * follows the packing order.
 */
#include "core/symmetric_matrix.hpp"

namespace tovarin::core {

void symmetric_from_upper(const double* values, std::size_t n, double* out) {
    // k advances with every inner step and never restarts per row, so the loop order must stay
    // that of the packing: with n = 4, k runs 0 to 2 for row 0, 3 to 4 for row 1 and is 5 for (2,
    // 3). For n of 0 or 1 nothing is read or written.
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) out[i * n + j] = out[j * n + i] = values[k];
}

}  // namespace tovarin::core
