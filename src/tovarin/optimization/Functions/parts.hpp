// Stand-in for the platform's tovarin.optimization.Functions: one file per
// class it offers.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::functions {
namespace py = pybind11;

void define_python_objective(py::module_& module);
void define_pyomo_function(py::module_& module);

}  // namespace tovarin::functions
