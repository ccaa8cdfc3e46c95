// The methods of TabuSearch, each group defined by its own file.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::tabu_search {
namespace py = pybind11;

// __init__, to_string, load_from_string.
void define_model_methods(py::handle cls, const bind::ModuleGlobals& g);
// _get_objective_code: the objective as the kernel's nested function.
void define_rewrite_methods(py::handle cls, const bind::ModuleGlobals& g);
// _is_better, _evaluate_variable, _greedy, _get_tabu_size, _tabu and
// search_fallback: the search that needs no generated code.
void define_fallback_methods(py::handle cls, const bind::ModuleGlobals& g);

}  // namespace tovarin::tabu_search
