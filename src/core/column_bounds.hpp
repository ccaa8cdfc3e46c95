// The declared range of each column of a table of flat solutions, checked
// over the present elements only (mask == 1): an absent element holds a
// filler value that says nothing about the solution.
#pragma once
#include "core/element_checks.hpp"
#include "core/number_order.hpp"

#include <cstddef>
#include <cstdint>

namespace tovarin::core {

// A 2-D table of values of a numeric kind with its 2-D float64 mask; byte
// strides, any layout.
struct MaskedTable {
    const char* values;
    ElementKind kind;
    std::ptrdiff_t value_strides[2];
    const double* mask;
    std::ptrdiff_t mask_strides[2];
    std::ptrdiff_t rows;
};

struct BoundViolation {
    // The first failing column, or -1 when every column passes.
    std::ptrdiff_t column;
    // The smallest and largest present value of that column, as the
    // interpreter would hold them (int for integer kinds, float otherwise).
    Number smallest;
    Number largest;
};

// Checks columns 0 .. columns - 1 in order: a column fails when its
// smallest present value lies below lower[j] or its largest above upper[j]
// (both ends included, the interpreter's int/float order; a NaN bound or
// value never fails). A column without present values passes.
BoundViolation first_bound_violation(const MaskedTable& table, std::ptrdiff_t columns, const Bound* lower,
                                     const Bound* upper);

}  // namespace tovarin::core
