// FinetuningModelTovarin: each file attaches one group of its methods.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::blended {
namespace py = pybind11;

// The constructor, the text form and training.
void define_model(py::handle cls, const bind::ModuleGlobals& g);
// add_finetuning: the clause term, the hyperplanes and the blend.
void define_clause_term(py::handle cls, const bind::ModuleGlobals& g);
// optimize_alpha: the search for the blend weight.
void define_blend_weight(py::handle cls, const bind::ModuleGlobals& g);

// Whether a caught exception is a keyboard interrupt.
inline bool is_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

}  // namespace tovarin::blended
