// tovarin.optimization.Solver.dev.casebook: the Pyomo test problems
// (models.cpp), the decision-variable builders and the tower objective
// (variables.cpp) and the timing driver (driver.cpp). Every global they use
// is looked up in the module when they run, so that it can be patched.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::casebook {
namespace py = pybind11;
using bind::ModuleGlobals;

py::object demo_couenne(const ModuleGlobals& g, py::object p, py::object c);
py::object demo_bonmin(const ModuleGlobals& g, py::object p, py::object c);
py::object demo_highs(const ModuleGlobals& g, py::object p, py::object c);
py::object demo_scip(const ModuleGlobals& g, py::object p, py::object c);
py::object demo_ipopt(const ModuleGlobals& g, py::object p, py::object c);

py::object tower_placement(const ModuleGlobals& g, py::object p, py::object c, py::object x);
py::object get_decision_vars_couenne(const ModuleGlobals& g, py::object p, py::object c);
py::object get_decision_vars_bonmin(const ModuleGlobals& g, py::object p, py::object c);
py::object get_decision_vars_highs(const ModuleGlobals& g, py::object p, py::object c);
py::object get_decision_vars_scip(const ModuleGlobals& g, py::object p, py::object c);
py::object get_decision_vars_ipopt(const ModuleGlobals& g, py::object p, py::object c);
py::object get_decision_vars_tovarin(const ModuleGlobals& g, py::object p, py::object c);

void test_solvers(const ModuleGlobals& g);

// container[key] as the interpreter indexes it.
py::object item(py::handle container, py::handle key);

// int(value) and float(value) as the interpreter converts them.
py::object to_int(py::handle value);
py::object to_float(py::handle value);

}  // namespace tovarin::casebook
