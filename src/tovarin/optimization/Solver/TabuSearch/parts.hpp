// The methods of TabuSearch, each group defined by its own file.
#pragma once
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"

namespace tovarin::tabu_search {
namespace py = pybind11;

// value > 0 as the interpreter compares.
inline bool positive(py::handle v) { return bind::compare(v, py::int_(0), Py_GT); }

// __init__, to_string, load_from_string.
void define_model_methods(py::handle cls, const bind::ModuleGlobals& g);
// _get_objective_code: the objective as the kernel's nested function.
void define_rewrite_methods(py::handle cls, const bind::ModuleGlobals& g);
// The names of x, c and p, in that order, that the objective's own body
// reads as names of its module or builtins (np, range): the rewrite passes
// every such name to the objective as a parameter, which hides the
// objective's meaning of it. Empty when the source cannot be read.
py::list hidden_names(py::handle self);
// compile_from_objective, compile_from_pyomo, _create_previous_solutions_tuple,
// _write_code_to_file: the generated search module.
void define_codegen_methods(py::handle cls, const bind::ModuleGlobals& g);
// search: the compiled route.
void define_driver_methods(py::handle cls, const bind::ModuleGlobals& g);
// assert_error unless every name of the three name lists can be pasted into
// the kernel module.
void check_pasted_names(const bind::ModuleGlobals& g, py::handle self);
// _is_better, _evaluate_variable, _greedy, _get_tabu_size, _tabu and
// search_fallback: the search that needs no generated code.
void define_fallback_methods(py::handle cls, const bind::ModuleGlobals& g);

}  // namespace tovarin::tabu_search
