// The methods of Heuristic, each group defined by its own file.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::heuristic {
namespace py = pybind11;

// __init__, to_string, load_from_string, compile_manually, compile_with_LLM,
// _get_names and the three code runners _heuristic, _neighbors, _improve.
void define_model_methods(py::handle cls, const bind::ModuleGlobals& g);
// optimize: the improver's solutions, the ranked starts, or the multi-start
// tabu search over the neighbour code.
void define_search_methods(py::handle cls, const bind::ModuleGlobals& g);

}  // namespace tovarin::heuristic
