/*
 * Folds the present values into one range per column while walking the matrix row by row, then
 * widens the observed ranges in a second pass. Columns without a present value skip that pass and
 * keep their zeros.
 */
#include "core/empirical_bounds.hpp"

#include <cmath>
#include <limits>

namespace tovarin::core {

std::vector<ObservedRange> widened_ranges(const double* values, const std::uint8_t* present, std::ptrdiff_t rows,
                                          std::ptrdiff_t cols) {
    std::vector<ObservedRange> ranges(static_cast<std::size_t>(cols), ObservedRange{false, 0.0, 0.0});
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* row = values + r * cols;
        const std::uint8_t* row_present = present + r * cols;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            if (!row_present[j]) continue;
            ObservedRange& range = ranges[static_cast<std::size_t>(j)];
            const double v = row[j];
            if (!range.observed) {
                range = {true, v, v};
            } else if (std::isnan(v) || std::isnan(range.lo)) {
                // Comparisons with NaN are false, so the branch below would ignore one; testing
                // range.lo as well keeps the range NaN once it is.
                range.lo = range.hi = std::numeric_limits<double>::quiet_NaN();
            } else {
                if (v < range.lo) range.lo = v;
                if (v > range.hi) range.hi = v;
            }
        }
    }
    // For example, [-10, 20] becomes [-11, 22], while an end at 0 stays there.
    for (ObservedRange& range : ranges) {
        if (!range.observed) continue;
        // The same two operations numpy performs, in the same order.
        range.lo = range.lo - 0.1 * std::fabs(range.lo);
        range.hi = range.hi + 0.1 * std::fabs(range.hi);
    }
    return ranges;
}

}  // namespace tovarin::core
