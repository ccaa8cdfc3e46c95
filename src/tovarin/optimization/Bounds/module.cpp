/*
 * Fills the Python module Bounds. The utility names and libraries are bound into the module first;
 * then one ModuleGlobals handle is made over it and passed to the four define functions, through
 * which code such as Linearizer's text form finds np, pd and orjson.
 */
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "tovarin/optimization/Bounds/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(Bounds, m) {
    tovarin::bind::import_names(m, "tovarin.utils.utils", {"error", "assert_error", "info", "warning", "error_log"});
    for (const char* name : {"os", "json", "math"}) tovarin::bind::import_as(m, name, name);
    tovarin::bind::import_as(m, "numpy", "np");
    tovarin::bind::import_as(m, "pandas", "pd");
    tovarin::bind::import_as(m, "orjson", "orjson");
    tovarin::bind::import_names(m, "collections.abc", {"Iterable"});

    tovarin::bind::ModuleGlobals g(m);
    tovarin::bounds::define_constant_bounds(m, g);
    tovarin::bounds::define_decision_vars(m, g);
    tovarin::bounds::define_linearizer(m, g);
    tovarin::bounds::define_dataset_linearizer(m, g);
}
