#pragma once
#include "tovarin/optimization/Bounds/parts.hpp"

namespace tovarin::bounds {

// The value side of DecisionVars: flattening, checking, storing, flat
// solutions and random draws.
void define_value_methods(py::handle cls, const bind::ModuleGlobals& g);

}  // namespace tovarin::bounds
