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

// The value of a gurobipy variable in the solution that SolutionNumber
// selects: its Xn, or its X where the variable has no Xn. Gurobi keeps a
// pool, and so Xn, only for a model with integer variables; a continuous
// model (an LP, a QP, a QCP) has its one solution in X.
py::object gurobi_value(py::handle gurobi_var);

// With `opt` None the values come from the solved `model`; otherwise from
// the persistent Gurobi solver object: its own Pyomo model, each value the
// gurobi_value of the mapped gurobipy variable. A scalar Var gives a float;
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
