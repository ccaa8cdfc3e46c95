// The classes of tovarin.optimization.Bounds, each defined by its own file.
#pragma once
#include "bind/solutions/flat_solution.hpp"
#include "bind/python/globals.hpp"

namespace tovarin::bounds {
namespace py = pybind11;

void define_constant_bounds(py::module_& module, const bind::ModuleGlobals& g);
void define_decision_vars(py::module_& module, const bind::ModuleGlobals& g);
void define_linearizer(py::module_& module, const bind::ModuleGlobals& g);
void define_dataset_linearizer(py::module_& module, const bind::ModuleGlobals& g);

// The system's one encoding of variable types.
enum TypeCode : long { kBinary = 0, kInteger = 1, kContinuous = 2, kCategorical = 3 };

using bind::VarEntry;
using bind::read_entries;
using bind::element_count;
// The registered names, in registration order.
py::list var_names(py::handle registry);

}  // namespace tovarin::bounds
