/*
 * Walks the table column by column and stops at the first column whose present values leave their
 * range. The element kind is dispatched once, outside the loops, so the scan reads every value
 * with one fixed type. Values, extremes and bounds are all compared as Number, and nothing is
 * written.
 */
#include "core/column_bounds.hpp"

namespace tovarin::core {
namespace {

template <typename T>
BoundViolation scan(const MaskedTable& t, std::ptrdiff_t columns, const Bound* lower, const Bound* upper) {
    for (std::ptrdiff_t j = 0; j < columns; ++j) {
        bool any = false, nan = false;
        Number lo{}, hi{};
        for (std::ptrdiff_t i = 0; i < t.rows; ++i) {
            // Strides count bytes, so the offset is added to a char pointer before the cast.
            const double* m = reinterpret_cast<const double*>(reinterpret_cast<const char*>(t.mask) +
                                                              i * t.mask_strides[0] + j * t.mask_strides[1]);
            if (*m != 1.0) continue;
            Number v = read_number<T>(t.values + i * t.value_strides[0] + j * t.value_strides[1]);
            if (!v.is_integer && v.real != v.real) nan = true;
            if (!any) {
                lo = hi = v;
                any = true;
                continue;
            }
            if (compare(v, lo) < 0) lo = v;
            if (compare(v, hi) > 0) hi = v;
        }
        // numpy's min and max of a column with a NaN are NaN, which compares
        // false against any bound.
        if (!any || nan) continue;
        // With bounds 0 and 5, present values 2 and 7 return {j, 2, 7}.
        if (compare(lo, as_number(lower[j])) < 0 || compare(hi, as_number(upper[j])) > 0) return {j, lo, hi};
    }
    return {-1, {}, {}};
}

}  // namespace

BoundViolation first_bound_violation(const MaskedTable& table, std::ptrdiff_t columns, const Bound* lower,
                                     const Bound* upper) {
    return with_element_type(table.kind, [&]<typename T>() { return scan<T>(table, columns, lower, upper); });
}

}  // namespace tovarin::core
