// What the two Gurobi callbacks share.
#pragma once
#include "bind/python/globals.hpp"

#include <memory>

namespace tovarin::gurobi_hooks {
namespace py = pybind11;

// Gurobi's constants and error class, read once at load: an idle callback
// then costs one comparison of `where`.
struct Hooks {
    bind::ModuleGlobals g;
    py::object mip;             // GRB.Callback.MIP
    py::object mip_objbst;      // GRB.Callback.MIP_OBJBST
    py::object infinity;        // GRB.INFINITY
    py::object minus_infinity;  // -GRB.INFINITY
    py::object gurobi_error;    // gp.GurobiError
};
using HooksPtr = std::shared_ptr<const Hooks>;

// Whether `where` is the MIP progress code, by Python equality.
bool is_mip(const Hooks& h, py::handle where);
// time.perf_counter(), through the module's `time` at each call.
py::object clock(const Hooks& h);
// A reported best objective is a solution only strictly between
// -GRB.INFINITY and GRB.INFINITY: in a maximisation Gurobi reports
// -GRB.INFINITY until the first incumbent.
bool is_solution(const Hooks& h, py::handle value);

void define_live_callback(py::module_& m, const HooksPtr& hooks);
void define_analyzer_callback(py::module_& m, const HooksPtr& hooks);

}  // namespace tovarin::gurobi_hooks
