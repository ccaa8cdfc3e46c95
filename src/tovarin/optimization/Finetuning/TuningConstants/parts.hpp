// The constants tuner's two halves: vectors and limits, and the search.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::tuning {
namespace py = pybind11;

// assert_error and info as they were when the module loaded: patching the
// module's names later does not reach these two.
struct LoadTimeUtilities {
    py::object assert_error;
    py::object info;
};

// linearize_c(c) -> (c_lin, info_dict).
py::tuple linearize_c(const bind::ModuleGlobals& g, py::handle c);

void define_vectors(py::module_& m, const bind::ModuleGlobals& g, const LoadTimeUtilities& fixed);
void define_search(py::module_& m, const bind::ModuleGlobals& g, const LoadTimeUtilities& fixed);

}  // namespace tovarin::tuning
