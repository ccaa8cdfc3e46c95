// Reading a solved Pyomo model back into a solution dict, as the builders'
// read-back does it: one entry per active Var component, in the model's
// order, keyed by the component's name; and the one way every read-back of
// a Gurobi solve reads a variable's value.
#pragma once
#include "bind/pch.hpp"

#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

struct PyomoSolution {
    py::dict x;           // without the auxiliary and cut variables
    py::dict x_complete;  // every Var
};

// The values of a gurobipy model's variables in the solution that
// SolutionNumber selects. Gurobi keeps a pool, and so Xn, only for a model
// with integer variables (IsMIP); a continuous model (an LP, a QP, a QCP)
// has its one solution in X. Which of the two is read is decided once, from
// the model; a failure to read it (no solution, say) propagates.
class GurobiValues {
public:
    explicit GurobiValues(py::handle gurobi_model);
    py::object operator()(py::handle gurobi_var) const { return gurobi_var.attr(attribute_); }

private:
    py::str attribute_;
};

// With `opt` None the values come from the solved `model`; otherwise from
// the persistent Gurobi solver object: its own Pyomo model, each value read
// by the GurobiValues of its gurobipy model from the mapped variable. A scalar Var gives a float;
// a Var indexed by exactly range(n1) x ... x range(nk) a float64 array of
// that shape; any other index set a dict of floats. Variables named
// "binary_aux", starting with "__tovarin_aux_binary_var", "___d_" or
// "___z_" stay out of `x`; such a variable that the solver left without a
// value (the repeated solves' cut variables, say) stays out of `x_complete`
// too. Any other variable without a value gives nothing.
std::optional<PyomoSolution> read_pyomo_solution(py::handle model, py::handle opt);

// The pair (x, x_complete) of the read-back, or (None, None).
py::tuple read_pyomo_pair(py::handle model, py::handle opt);

}  // namespace tovarin::bind
