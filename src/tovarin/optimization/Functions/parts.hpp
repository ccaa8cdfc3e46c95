// The classes of the stand-in tovarin.optimization.Functions, each defined
// by its own file.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::functions {
namespace py = pybind11;

void define_python_objective(py::module_& module);

}  // namespace tovarin::functions
