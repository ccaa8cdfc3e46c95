// The observed range of every solution element over the rows that hold it,
// widened outwards by a tenth of each end's own magnitude.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovarin::core {

struct ObservedRange {
    bool observed;  // false: no row holds the element; lo and hi are unset
    double lo;
    double hi;
};

// values: row-major (rows x cols); present: one flag per value. A NaN among
// the present values makes both ends NaN, as numpy's min and max do.
std::vector<ObservedRange> widened_ranges(const double* values, const std::uint8_t* present, std::ptrdiff_t rows,
                                          std::ptrdiff_t cols);

}  // namespace tovarin::core
