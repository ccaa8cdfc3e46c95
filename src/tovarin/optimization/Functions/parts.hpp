// Stand-in for the platform's tovarin.optimization.Functions: one file per
// class it offers.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::functions {
namespace py = pybind11;

void define_pyomo_function(py::module_& m);

}  // namespace tovarin::functions
