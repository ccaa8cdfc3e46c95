// Stand-in for the platform's shared utility module tovarin.utils.utils:
// each file defines one group of its names.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::utils {
namespace py = pybind11;

void define_messages(py::module_& m);
void define_account(py::module_& m);
void define_clauses(py::module_& m);
void define_scrambling(py::module_& m);
void define_valuation(py::module_& m);
void define_prompts(py::module_& m);
void define_metric_code(py::module_& m);

}  // namespace tovarin::utils
