// ProposalNet, the proposal model: each file attaches one group of its
// methods, in the order of the class.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::proposal {
namespace py = pybind11;

void define_construction(py::handle cls, const bind::ModuleGlobals& g);
void define_model_text(py::handle cls, const bind::ModuleGlobals& g);

}  // namespace tovarin::proposal
