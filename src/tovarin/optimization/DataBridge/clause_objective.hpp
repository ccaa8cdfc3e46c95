// The objective of learned two-literal clause weights over binary Pyomo
// variables, built once from the gathered coefficients: a constant, one term
// per bit and one per pair of bits, as single expression nodes (no running
// sum), so building stays linear in the number of terms.
#pragma once
#include "bind/python/globals.hpp"

#include <cstdint>

namespace tovarin::data_bridge {
namespace py = pybind11;

// -sum over the kept clauses of float(w) * f1 * f2 (f = 1 - b for a positive
// literal, b for a negative one, b = variables[|l| - 1]); a clause is dropped
// at its first literal whose mask entry is 0. The integer 0 when no clause
// is kept. Q is read as an (m, 2) int64 table and the weights as float64;
// a literal 0, beyond +-n or beyond the mask, or fewer weights than rows,
// raises IndexError. Each element of `variables` (indexed 0..n-1) is
// fetched once.
py::object clause_objective_expression(const bind::ModuleGlobals& g, py::handle Q, py::handle weights,
                                       py::handle x_mask, std::int64_t n, py::handle variables);

}  // namespace tovarin::data_bridge
