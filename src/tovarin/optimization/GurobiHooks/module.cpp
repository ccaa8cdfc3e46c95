// The Gurobi callbacks of a running MIP solve: LiveCallback publishes the
// progress files of the graphical front end and obeys its stop file;
// AnalyzerCallback records the best objective once a second.
#include "bind/python/checks.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/GurobiHooks/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace tovarin::gurobi_hooks {

bool is_mip(const Hooks& h, py::handle where) { return equals(where, h.mip); }

// Looks time up in the module's globals on every call, so a replacement bound there takes effect
// at once.
py::object clock(const Hooks& h) {
    PyObject* time = PyDict_GetItemWithError(h.g.dict().ptr(), h.names.time.ptr());
    // The lookup returns null both for a missing key and for a failed lookup; only the latter
    // leaves a Python error set, which must be passed on.
    if (time == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_NameError, "name 'time' is not defined");
    }
    return call_method(time, h.names.perf_counter);
}

// The gap is inclusive: a mark of 10.0 and a now of 11.0 pass a gap of 1. A mark still ahead of
// now gives a negative elapsed time and does not pass a positive gap.
bool has_passed(const Hooks& h, py::handle self, const py::str& since, py::handle now, py::handle gap) {
    py::object elapsed = py::reinterpret_borrow<py::object>(now) - self.attr(since);
    return compare(elapsed, gap, Py_GE);
}

// Both bounds are strict, so an infinite objective of either sign, as Gurobi reports before the
// first incumbent, is no solution.
bool is_solution(const Hooks& h, py::handle value) {
    return compare(h.minus_infinity, value, Py_LT) && compare(value, h.infinity, Py_LT);
}

}  // namespace tovarin::gurobi_hooks

TOVARIN_MODULE(GurobiHooks, m) {
    m.doc() = "Gurobi callbacks that follow a running MIP solve: LiveCallback (progress files for the graphical "
              "front end, stop file) and AnalyzerCallback (the best objective once a second).";

    // The callbacks fetch os, matplotlib and pickle from the module by these names while they run.
    import_as(m, "gurobipy", "gp");
    m.attr("GRB") = m.attr("gp").attr("GRB");
    import_as(m, "matplotlib", "matplotlib");
    import_as(m, "matplotlib.pyplot", "plt");
    import_as(m, "os", "os");
    import_as(m, "time", "time");
    import_as(m, "pickle", "pickle");
    import_as(m, "traceback", "traceback");

    py::object grb = m.attr("GRB");
    // Filled by position, so the order must match the fields of Hooks. Both classes share this one
    // object; its last list starts empty and collects the figures LiveCallback keeps between
    // saves.
    auto hooks = std::make_shared<tovarin::gurobi_hooks::Hooks>(tovarin::gurobi_hooks::Hooks{
        ModuleGlobals(m), grb.attr("Callback").attr("MIP"), grb.attr("Callback").attr("MIP_OBJBST"),
        grb.attr("INFINITY"), -grb.attr("INFINITY"), m.attr("gp").attr("GurobiError"),
        tovarin::gurobi_hooks::HotNames{}, py::list()});
    tovarin::gurobi_hooks::define_live_callback(m, hooks);
    tovarin::gurobi_hooks::define_analyzer_callback(m, hooks);
}
