// What the two Gurobi callbacks share.
#pragma once
#include "bind/python/calls.hpp"
#include "bind/python/globals.hpp"

#include <memory>

namespace tovarin::gurobi_hooks {
namespace py = pybind11;

// The names and numbers a callback reads at every MIP point, made once: the
// solve calls it tens of thousands of times, and a name made from text at
// each call would cost more than the comparison it serves.
struct HotNames {
    py::str time = bind::interned("time");
    py::str perf_counter = bind::interned("perf_counter");
    py::str last_log_time = bind::interned("last_log_time");
    py::str last_save_time = bind::interned("last_save_time");
    py::str save = bind::interned("save");
    py::object one = py::int_(1);
    py::object sample_gap = py::float_(0.3);
    py::object save_gap = py::float_(1.0);
};

// Gurobi's constants and error class, read once at load: an idle callback
// then costs one comparison of `where`.
struct Hooks {
    bind::ModuleGlobals g;
    py::object mip;             // GRB.Callback.MIP
    py::object mip_objbst;      // GRB.Callback.MIP_OBJBST
    py::object infinity;        // GRB.INFINITY
    py::object minus_infinity;  // -GRB.INFINITY
    py::object gurobi_error;    // gp.GurobiError
    HotNames names;
    // LiveCallback's figures between saves, each as (figure, the rcParams it
    // was made under): a save borrows one, so no two saves ever draw on the
    // same figure, and gives it back when it went well.
    py::list figures;
};
using HooksPtr = std::shared_ptr<const Hooks>;

// Whether `where` is the MIP progress code, by Python equality.
bool is_mip(const Hooks& h, py::handle where);
// time.perf_counter(), through the module's `time` at each call.
py::object clock(const Hooks& h);
// Whether at least `gap` has passed from self.<since> to `now`.
bool has_passed(const Hooks& h, py::handle self, const py::str& since, py::handle now, py::handle gap);
// A reported best objective is a solution only strictly between
// -GRB.INFINITY and GRB.INFINITY: in a maximisation Gurobi reports
// -GRB.INFINITY until the first incumbent.
bool is_solution(const Hooks& h, py::handle value);

// Lets the x and y axes of a kept progress figure write again what they
// wrote last when they are drawn unchanged into an SVG picture.
void replay_unchanged_axes(py::handle axes);

void define_live_callback(py::module_& m, const HooksPtr& hooks);
void define_analyzer_callback(py::module_& m, const HooksPtr& hooks);

}  // namespace tovarin::gurobi_hooks
