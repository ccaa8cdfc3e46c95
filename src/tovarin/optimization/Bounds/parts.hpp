// The classes of tovarin.optimization.Bounds, each defined by its own file.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::bounds {
namespace py = pybind11;

void define_constant_bounds(py::module_& module, const bind::ModuleGlobals& g);
void define_decision_vars(py::module_& module, const bind::ModuleGlobals& g);
void define_linearizer(py::module_& module, const bind::ModuleGlobals& g);
void define_dataset_linearizer(py::module_& module, const bind::ModuleGlobals& g);

// The system's one encoding of variable types.
enum TypeCode : long { kBinary = 0, kInteger = 1, kContinuous = 2, kCategorical = 3 };

// One registry entry (name, type code, shape, minimum, maximum).
struct VarEntry {
    py::object name, vtype, shape, vmin, vmax;
    long code;
};

std::vector<VarEntry> read_entries(py::handle registry);
// The registered names, in registration order.
py::list var_names(py::handle registry);
// An int shape is its own count; a tuple shape counts the product.
Py_ssize_t element_count(py::handle shape);

}  // namespace tovarin::bounds
