// Reading a solution back out of a solved Pyomo model: the read-back that
// the Pyomo builders' get_x hands to the solve driver.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// (x, x_complete) of the active Var components, in model order, keyed by
// their .name. With opt None the values are the model's own (v.value); with a
// Gurobi persistent solver object they come from the model that opt holds
// (opt._pyomo_model, `model` is not read) as opt._pyomo_var_to_solver_var_map
// [v].Xn, the pool solution that Gurobi's SolutionNumber selects.
// A scalar Var gives a float; a Var whose keys are exactly range(n1) x ... x
// range(nk) a float64 array of shape (n1, ..., nk); any other a dict of
// floats keyed like the Var. x leaves out the helper variables of the
// system's own models ("binary_aux", "__tovarin_aux_binary_var*") and the
// cut variables of repeated solves ("___d_*", "___z_*"); x_complete holds
// every Var. Any value None (a variable the solver left unset) gives
// (None, None). pyomo.environ is imported at the call, not before.
py::tuple read_back_solution(py::handle model, py::handle opt);

}  // namespace tovarin::bind
