// LiveCallback: follows a running MIP solve for the graphical front end. The
// three files in GUI/Temp beside the module are the whole protocol: the
// picture progress.svg and the pickled status progress.pkl, which it
// publishes at most once a second, and the stop file interrupt.txt, whose
// appearance stops the solve.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/text.hpp"
#include "bind/python/traceback.hpp"
#include "bind/store/user_cache.hpp"
#include "tovarin/optimization/GurobiHooks/parts.hpp"

#include <atomic>

namespace tovarin::gurobi_hooks {

using namespace bind;

namespace {

// Every missing level of the folder is made private (0o700): whoever can
// write there can put a pickle before the front end. os.makedirs would give
// the mode to the last level only.
void make_private_folders(const Hooks& h, py::handle folder) {
    py::object path = h.g["os"].attr("path");
    std::vector<py::object> missing;
    py::object level = py::reinterpret_borrow<py::object>(folder);
    while (!truthy(path.attr("isdir")(level))) {
        missing.push_back(level);
        py::object parent = path.attr("dirname")(level);
        if (equals(parent, level)) break;
        level = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            h.g["os"].attr("mkdir")(*it, 0700);
        } catch (py::error_already_set& caught) {
            // Made by someone else in the meantime: used as it is.
            if (!caught.matches(PyExc_FileExistsError) || !truthy(path.attr("isdir")(*it))) throw;
        }
    }
}

void construct(const Hooks& h, py::handle self, py::handle time_limit, py::handle maximize) {
    py::setattr(self, "time_limit", py::int_(py::reinterpret_borrow<py::object>(time_limit)));
    py::setattr(self, "maximize", maximize);
    py::setattr(self, "best_obj", py::none());
    py::setattr(self, "times", py::list());
    py::setattr(self, "obj_values", py::list());
    py::setattr(self, "feasible_found", py::bool_(false));
    py::setattr(self, "last_log_time", clock(h) + py::float_(0.4));
    py::setattr(self, "last_save_time", clock(h) + py::float_(0.4));
    py::setattr(self, "start_time", clock(h) + py::float_(0.4));
    py::setattr(self, "interrupted", py::bool_(false));

    py::object path = h.g["os"].attr("path");
    py::object current_dir = path.attr("dirname")(path.attr("abspath")(h.g["__file__"]));
    py::setattr(self, "current_dir", current_dir);
    // GUI/Temp beside the module; below the user's cache folder where the
    // install cannot be written.
    py::object folder = writable_folder(h.g, {"GUI", "Temp"}).path;
    auto in_folder = [&](const char* name) { return path.attr("join")(folder, name); };
    py::setattr(self, "info_dict_file_path_temp", in_folder("progress_temp.pkl"));
    py::setattr(self, "svg_file_path_temp", in_folder("progress_temp.svg"));
    py::setattr(self, "info_dict_file_path", in_folder("progress.pkl"));
    py::setattr(self, "svg_file_path", in_folder("progress.svg"));
    py::setattr(self, "interrupt_flag_path", in_folder("interrupt.txt"));
    py::dict info;
    info["current_time"] = "0";
    info["feasible_found"] = "False";
    info["best_obj"] = "None";
    py::setattr(self, "info_dict", info);

    make_private_folders(h, folder);
    py::object stop_file = self.attr("interrupt_flag_path");
    if (truthy(path.attr("exists")(stop_file))) h.g["os"].attr("remove")(stop_file);
}

// One sample: the reported best, the stop file, the running best, the curve
// and the status, in this order.
void take_sample(const Hooks& h, py::handle self, py::handle model, py::handle now) {
    py::object value = model.attr("cbGet")(h.mip_objbst);
    bool feasible = is_solution(h, value);
    if (truthy(h.g["os"].attr("path").attr("exists")(self.attr("interrupt_flag_path")))) {
        py::setattr(self, "interrupted", py::bool_(true));
        model.attr("terminate")();
    }
    if (feasible) {
        py::object best = self.attr("best_obj");
        bool better = best.is_none() ||
                      (truthy(self.attr("maximize")) ? compare(value, best, Py_GT) : compare(value, best, Py_LT));
        if (better) py::setattr(self, "best_obj", value);
        py::setattr(self, "feasible_found", py::bool_(true));
    }
    py::object elapsed = py::reinterpret_borrow<py::object>(now) - self.attr("start_time");
    if (truthy(self.attr("feasible_found"))) {
        py::object clamped = builtin("max")(builtin("min")(elapsed, self.attr("time_limit")), 0);
        self.attr("times").attr("append")(clamped);
        self.attr("obj_values").attr("append")(self.attr("best_obj"));
    }
    py::object info = self.attr("info_dict");
    info["current_time"] = py::int_(elapsed);
    info["feasible_found"] = py::str(self.attr("feasible_found"));
    info["best_obj"] = py::str(self.attr("best_obj"));
}

void step(const Hooks& h, py::handle self, py::handle model, py::handle where) {
    if (!is_mip(h, where)) return;
    py::object now = clock(h);
    if (has_passed(h, self, h.names.last_log_time, now, h.names.sample_gap)) {
        try {
            take_sample(h, self, model, now);
        } catch (py::error_already_set& caught) {
            if (!caught.matches(h.gurobi_error)) throw;
            h.g.lookup("print")("Error retrieving values during callback.");
        }
        py::setattr(self, h.names.last_log_time, now);
    }
    if (has_passed(h, self, h.names.last_save_time, now, h.names.save_gap)) {
        call_method(self, h.names.save);
        py::setattr(self, h.names.last_save_time, now);
    }
}

// The figure without its curve: labels, grid, the right-hand tick labels
// and the invisible line that stretches the axes. It stays out of pyplot's
// figure list, so no save leaves a figure open in the caller's pyplot.
py::object new_figure(const Hooks& h) {
    py::object figure =
        h.g["matplotlib"].attr("figure").attr("Figure")(py::arg("figsize") = py::make_tuple(10, 6));
    py::object axes = figure.attr("add_subplot")();
    axes.attr("set_xlabel")("Time (s)", py::arg("fontsize") = 13, py::arg("labelpad") = 10);
    axes.attr("set_ylabel")("Objective Value", py::arg("fontsize") = 13, py::arg("labelpad") = 25);
    py::object axis = axes.attr("yaxis");
    axis.attr("set_label_position")("left");
    axis.attr("tick_right")();
    axes.attr("grid")(true, py::arg("linestyle") = "--", py::arg("alpha") = 0.7, py::arg("linewidth") = 1);
    axes.attr("plot")(py::list(), py::list(), py::arg("color") = "white", py::arg("alpha") = 0);
    // The size every tick label is made with: pyplot's xticks(fontsize=...)
    // would make and format the labels of the moment only to restyle them,
    // and the picture is the same.
    axes.attr("tick_params")(py::arg("labelsize") = 13);
    replay_unchanged_axes(axes);
    return figure;
}

// rcParams against the copy a figure was made under, entry by stored entry:
// the mapping's own comparison validates and looks up every one of its
// hundreds of entries through Python, a tenth of a save that draws nothing
// new. Stored entries equal means the values read through it are equal too.
bool same_style(py::handle kept, py::handle style) {
    if (!PyDict_Check(kept.ptr()) || !PyDict_Check(style.ptr())) return equals(kept, style);
    py::object same = py::reinterpret_steal<py::object>(PyDict_Type.tp_richcompare(kept.ptr(), style.ptr(), Py_EQ));
    if (!same) throw py::error_already_set();
    return same.ptr() == Py_True;
}

// A figure for one save: a kept one when the style is still the one it was
// made under, else a new one. A new figure makes its axes and every tick
// anew, about half of a save, and on a kept one the picture comes out the
// same to the byte.
py::tuple borrow_figure(const Hooks& h) {
    py::object style = h.g["matplotlib"].attr("rcParams");
    // No Python code runs between the test and the pop: no other thread can
    // take the last figure in between.
    while (py::len(h.figures) > 0) {
        py::tuple kept = h.figures.attr("pop")();
        if (same_style(kept[1], style)) return kept;
    }
    return py::make_tuple(new_figure(h), style.attr("copy")());
}

// The invisible line, then the curve once there is a solution (a figure
// another callback drew on may hold a curve already); the axes' limits
// follow the data as they would on a new figure.
void draw_curve(const Hooks& h, py::handle self, py::handle figure) {
    py::object axes = figure.attr("axes")[py::int_(0)];
    py::object lines = axes.attr("lines");
    py::object time_limit = self.attr("time_limit");
    py::object xs = builtin("range")(1, time_limit + py::int_(2));
    bool feasible = truthy(self.attr("feasible_found"));
    // Invisible: it only stretches the axes over the whole time limit and
    // the first best value (0 before any solution).
    py::object level = feasible ? py::object(self.attr("obj_values")[py::int_(0)]) : py::object(py::int_(0));
    py::list points;
    for (std::size_t i = 0, n = py::len(xs); i < n; ++i) points.append(level);
    lines[py::int_(0)].attr("set_data")(xs, points);
    if (!feasible && py::len(lines) > 1) lines[py::int_(1)].attr("remove")();
    if (feasible) {
        if (py::len(lines) < 2)
            axes.attr("plot")(self.attr("times"), self.attr("obj_values"), py::arg("color") = "#DF6F65",
                              py::arg("linewidth") = 3);
        else
            lines[py::int_(1)].attr("set_data")(self.attr("times"), self.attr("obj_values"));
    }
    axes.attr("relim")();
    axes.attr("autoscale_view")();
}

void draw_and_publish(const Hooks& h, py::handle self) {
    h.g["matplotlib"].attr("use")("Agg");
    py::tuple borrowed = borrow_figure(h);
    py::object figure = borrowed[0];
    draw_curve(h, self, figure);

    py::object open = builtin("open");
    with_context_as(open(self.attr("svg_file_path_temp"), "w", py::arg("encoding") = "utf-8"), [&](py::handle file) {
        return figure.attr("savefig")(file, py::arg("format") = "svg");
    });
    // Only once drawn: a save cut short may have left its figure half drawn.
    h.figures.attr("append")(borrowed);
    with_context_as(open(self.attr("info_dict_file_path_temp"), "wb"), [&](py::handle file) {
        return h.g["pickle"].attr("dump")(self.attr("info_dict"), file);
    });
    py::object os = h.g["os"];
    os.attr("replace")(self.attr("svg_file_path_temp"), self.attr("svg_file_path"));
    os.attr("replace")(self.attr("info_dict_file_path_temp"), self.attr("info_dict_file_path"));
}

std::atomic<bool> restore_notice_shown{false};

// The caller's backend comes back whatever happened.
void restore_backend(const Hooks& h, py::handle backend) {
    py::object matplotlib = h.g["matplotlib"];
    py::object current = matplotlib.attr("get_backend")();
    if (equals(current.attr("lower")(), backend.attr("lower")())) return;
    try {
        matplotlib.attr("use")(backend);
    } catch (py::error_already_set&) {
        if (restore_notice_shown.exchange(true)) return;
        py::object stderr_stream = py::module_::import("sys").attr("stderr");
        h.g.lookup("print")(cat("Could not restore the plotting backend '", backend, "'."),
                            py::arg("file") = stderr_stream);
    }
}

void save(const Hooks& h, py::handle self) {
    auto body = [&]() -> py::object {
        py::object backend = h.g["matplotlib"].attr("get_backend")();
        try {
            draw_and_publish(h, self);
        } catch (...) {
            restore_backend(h, backend);
            throw;
        }
        restore_backend(h, backend);
        return py::none();
    };
    auto report = [&](const py::error_already_set& caught) {
        py::object stderr_stream = py::module_::import("sys").attr("stderr");
        h.g.lookup("print")(traceback_text_with_caller(caught), py::arg("end") = "", py::arg("file") = stderr_stream);
    };
    try {
        run_guarded(body, report);
    } catch (py::error_already_set&) {
        // Reported above: a failed save never stops the solve.
    }
}

}  // namespace

void define_live_callback(py::module_& m, const HooksPtr& hooks) {
    py::object cls = make_class(m, "LiveCallback");
    add_model_repr(cls, {shown_attribute("time_limit"), shown_attribute("maximize"), shown_attribute("best_obj"),
                         shown_size("samples", "obj_values")});
    cls.attr("__doc__") =
        "Gurobi callback that follows a running MIP solve for the graphical front end.\n"
        "\n"
        "About every 0.3 seconds it samples the best objective value; at most once a second it publishes the\n"
        "curve as GUI/Temp/progress.svg and the status dict as GUI/Temp/progress.pkl beside the module. When\n"
        "GUI/Temp/interrupt.txt appears, it sets interrupted and asks Gurobi to stop. Hand it to\n"
        "solve_pyomo_model as live_callback; afterwards read interrupted, times, obj_values, best_obj and\n"
        "feasible_found.\n"
        "\n"
        "Args:\n"
        "    time_limit (int or float): the solve's time limit in seconds (stored as an int).\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "\n"
        "Attributes:\n"
        "    time_limit (int): the solve's time limit in seconds.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    best_obj (float or None): the best objective value so far.\n"
        "    times (list): the seconds of the samples.\n"
        "    obj_values (list): the best objective value at each sample.\n"
        "    feasible_found (bool): whether a feasible solution was found.\n"
        "    last_log_time (float): when the last sample was taken.\n"
        "    last_save_time (float): when the files were last published.\n"
        "    start_time (float): when the callback was made.\n"
        "    interrupted (bool): whether the front end asked the solve to stop.\n"
        "    current_dir (str): the module's folder.\n"
        "    info_dict_file_path_temp (str): where the status dict is written first.\n"
        "    svg_file_path_temp (str): where the curve is written first.\n"
        "    info_dict_file_path (str): the published status dict.\n"
        "    svg_file_path (str): the published curve.\n"
        "    interrupt_flag_path (str): the file whose appearance stops the solve.\n"
        "    info_dict (dict): the status last published.";
    add_method(cls, "__init__",
               [hooks](py::object self, py::object time_limit, py::object maximize) {
                   construct(*hooks, self, time_limit, maximize);
               },
               py::arg("time_limit"), py::arg("maximize"),
                   "Prepares the progress folder (made private, 0o700) and removes a stale stop file.\n"
                   "\n"
                   "Args:\n"
                   "    time_limit (int or float): the solve's time limit in seconds, truncated to an int.\n"
                   "    maximize (bool): whether the objective is maximised.\n"
                   "\n"
                   "Raises:\n"
                   "    OSError: the folder cannot be made or the stop file cannot be removed.");
    // Gurobi calls it at each of its callback points, tens of thousands of
    // times a solve: pybind11's dispatch would cost more than the call does.
    add_direct_method(cls, "__call__", {"model", "where"},
                      "The Gurobi callback: samples and publishes progress; acts only when where is GRB.Callback.MIP.\n"
                      "\n"
                      "Args:\n"
                      "    model (gurobipy.Model): the model under solution, as Gurobi hands it to callbacks.\n"
                      "    where (int): Gurobi's callback code.\n"
                      "\n"
                      "Returns:\n"
                      "    None. A GurobiError while sampling prints \"Error retrieving values during callback.\" and the\n"
                      "        solve goes on.",
                      [hooks](py::handle self, const py::handle* arguments) {
                          step(*hooks, self, arguments[0], arguments[1]);
                          return py::none();
                      });
    add_method(cls, "save", [hooks](py::object self) { save(*hooks, self); },
        "Draws the curve and writes progress.svg and progress.pkl, each through a temporary file and a move.\n"
        "\n"
        "Returns:\n"
        "    None. Never raises: a failure prints its traceback on standard error and the solve goes on.");
}

}  // namespace tovarin::gurobi_hooks
