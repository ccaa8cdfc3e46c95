// Room bind/solutions: solutions as the searches, the solver bridges and the
// learned models hand them over. Their bit form and solution dicts rebuilt
// from flat values; what turns one form of a solution into another belongs
// here, whoever asks for it.
//
// Solutions between their values and their bit form (one bit per flat
// element choosing one of two candidate values), and the checks of flat
// tables that training runs: NaN and infinities, and the declared range of
// each solution element. The kernels live in src/core; these take numpy
// arrays and give numpy results equal to numpy's own computation.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// The bit of every value against the candidate rows (n x 2, the proposal
// network's layout): 0 when |x - c0| <= |x - c1| (a tie gives 0), else 1;
// values and candidates taken as float64 first. An int64 array of the
// values' length. A length that does not match the candidate rows raises
// numpy's broadcasting ValueError.
py::object values_to_bits(const ModuleGlobals& g, py::handle x_lin, py::handle candidates);

// The value vector of one bit vector: candidates[i, bit i]. Checks first,
// through the module's assert_error, in this order: the length against the
// candidate rows ("Shape mismatch <len> vs. <rows>"), two candidate columns
// ("Shape mismatch <columns> vs. 2"), then each bit as int() in turn is 0
// or 1 ("x_lin_b is not binary, got <int>"). The array has the candidates'
// dtype. Bits may be any sequence; numeric arrays take the fast path.
py::object bits_to_values(const ModuleGlobals& g, py::handle bits, py::handle candidates);

// np.isnan(a).any() and not np.isfinite(a).all(): float arrays through the
// kernel, anything else through numpy itself (an object array raises
// there). has_non_finite is only looked at when has_nan is false.
struct FiniteFindings {
    bool has_nan;
    bool has_non_finite;
};
FiniteFindings scan_finite(const ModuleGlobals& g, py::handle array);

// The first of the first `columns` columns whose present values (mask == 1)
// leave [lower[j], upper[j]], with that column's smallest and largest
// present value as .item() gives them; column -1 when all pass. Bounds are
// the declared objects (int or float), compared as the interpreter
// compares int with float.
struct ColumnViolation {
    std::ptrdiff_t column;
    py::object smallest;
    py::object largest;
};
ColumnViolation first_bound_violation(const ModuleGlobals& g, py::handle values, py::handle mask, py::handle lower,
                                      py::handle upper, std::ptrdiff_t columns);

}  // namespace tovarin::bind
