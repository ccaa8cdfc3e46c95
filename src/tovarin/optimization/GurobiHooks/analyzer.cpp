// AnalyzerCallback: the best objective of a MIP solve, sampled at most once a
// second and turned into one entry per whole second after the solve.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/text.hpp"
#include "bind/python/traceback.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/GurobiHooks/parts.hpp"

namespace tovarin::gurobi_hooks {

using namespace bind;

namespace {

void construct(const Hooks& h, py::handle self) {
    py::setattr(self, "last_log_time", clock(h));
    py::setattr(self, "start_time", clock(h));
    py::setattr(self, "log", py::list());
}

void sample(const Hooks& h, py::handle self, py::handle model, py::handle where) {
    if (!is_mip(h, where)) return;
    py::object now = clock(h);
    if (!has_passed(h, self, h.names.last_log_time, now, h.names.one)) return;
    try {
        py::object value = model.attr("cbGet")(h.mip_objbst);
        bool feasible = is_solution(h, value);
        py::object entry = py::make_tuple(now - self.attr("start_time"), feasible ? value : py::none(),
                                          py::bool_(feasible));
        self.attr("log").attr("append")(entry);
    } catch (py::error_already_set& caught) {
        if (!caught.matches(h.gurobi_error)) throw;
        h.g.lookup("print")(cat("Gurobi Error: ", traceback_text_with_caller(caught)));
    }
    py::setattr(self, h.names.last_log_time, now);
}

// One entry per whole second: a second takes the first raw entry that falls
// into it, a second without one carries the last raw entry before it (taken
// or not), seconds before the first entry hold (second, None, False). With
// `final_replaces` the last raw entry takes its own second even when a
// sample holds it already, so a series never ends short of the final value.
py::list normalise(py::handle raw, bool final_replaces) {
    py::list entries(py::reinterpret_borrow<py::object>(raw));
    py::list out;
    py::object carried_value = py::none();
    py::object carried_flag = py::bool_(false);
    const std::size_t count = entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        py::tuple entry = unpack(entries[i], 3);
        py::object second = py::int_(entry[0]) + py::int_(1);
        std::int64_t at = as_int64(second);
        auto length = static_cast<std::int64_t>(out.size());
        if (at > length) {
            for (std::int64_t s = length + 1; s < at; ++s) out.append(py::make_tuple(s, carried_value, carried_flag));
            out.append(py::make_tuple(second, entry[1], entry[2]));
        } else if (final_replaces && i + 1 == count && at >= 1) {
            out[static_cast<std::size_t>(at - 1)] = py::make_tuple(second, entry[1], entry[2]);
        }
        carried_value = entry[1];
        carried_flag = entry[2];
    }
    return out;
}

void finish(const Hooks& h, py::handle self, py::handle model) {
    py::object now = clock(h);
    py::object value = py::none();
    py::object flag = py::bool_(false);
    if (compare(model.attr("SolCount"), py::int_(0), Py_GT)) {
        value = model.attr("ObjVal");
        flag = py::bool_(compare(value, h.infinity, Py_LT));
    }
    self.attr("log").attr("append")(py::make_tuple(now - self.attr("start_time"), value, flag));
    py::setattr(self, "log", normalise(self.attr("log"), true));
}

}  // namespace

void define_analyzer_callback(py::module_& m, const HooksPtr& hooks) {
    py::object cls = make_class(m, "AnalyzerCallback");
    add_model_repr(cls, {shown_size("records", "log")});
    cls.attr("__doc__") =
        "Gurobi callback that records how the best objective value of a MIP solve develops over time.\n"
        "\n"
        "During the solve it samples at most once a second; after the solve, finish(model) adds the final value\n"
        "and turns log into one entry per whole second: (second, best value or None, feasible flag). Hand it to\n"
        "solve_pyomo_model as analyzer_callback.\n"
        "\n"
        "Attributes:\n"
        "    last_log_time (float): when the last sample was taken.\n"
        "    start_time (float): when the callback was made.\n"
        "    log (list): the samples; after finish, (second, best value or None, feasible flag) per whole second.";
    add_method(cls, "__init__", [hooks](py::object self) { construct(*hooks, self); },
               "Starts the clock and an empty log.");
    // Gurobi calls it at each of its callback points, tens of thousands of
    // times a solve: pybind11's dispatch would cost more than the call does.
    add_direct_method(cls, "__call__", {"model", "where"},
                      "The Gurobi callback: samples the best value at most once a second (only for GRB.Callback.MIP).\n"
                      "\n"
                      "Each sample appends (elapsed seconds, best value or None, feasible) to log.\n"
                      "\n"
                      "Args:\n"
                      "    model (gurobipy.Model): the model under solution, as Gurobi hands it to callbacks.\n"
                      "    where (int): Gurobi's callback code.\n"
                      "\n"
                      "Returns:\n"
                      "    None. A GurobiError while sampling is printed and the solve goes on.",
                      [hooks](py::handle self, const py::handle* arguments) {
                          sample(*hooks, self, arguments[0], arguments[1]);
                          return py::none();
                      });
    add_method(cls, "finish", [hooks](py::object self, py::object model) { finish(*hooks, self, model); },
               py::arg("model"),
               "Ends the record after the solve: appends the solved model's final entry, then calls clean.\n"
               "\n"
               "Args:\n"
               "    model (gurobipy.Model): the solved model; its ObjVal is read when SolCount is above 0.\n"
               "\n"
               "Returns:\n"
               "    None.");
    add_method(cls, "clean", [](py::object self) { py::setattr(self, "log", normalise(self.attr("log"), false)); },
        "Replaces log by its normalised form: one entry per whole second from 1 on, without gaps or repeats.\n"
        "\n"
        "Returns:\n"
        "    None.");
}

}  // namespace tovarin::gurobi_hooks
