// Category numbers of one-hot rows: one pass that checks every entry is 0 or
// 1 and finds the position of each row's 1.
#pragma once
#include "core/element_kind.hpp"

#include <cstddef>

namespace tovarin::core {

enum class OneHotScan {
    Ok,         // every entry 0 or 1, every row holds exactly one 1
    NotBinary,  // some entry is neither 0 nor 1 (NaN included)
    NotOneHot,  // all entries 0 or 1, but some row holds no 1 or several
};

// Reads `rows` rows of `columns` elements, row after row without gaps, and
// writes the position of each row's last 1 to positions[row]. The positions
// are only meaningful when the result is Ok.
OneHotScan one_hot_positions(const void* data, ElementKind kind, std::size_t rows, std::size_t columns,
                             double* positions);

}  // namespace tovarin::core
