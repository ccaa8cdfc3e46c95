// Convergence plots: several optimisation models run at several time limits,
// drawn as the running best objective over the solving time, as the gap to
// the best value any of them found (log scale), or both.
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// The better of two values by Python's max or min.
py::object better(bool maximize, py::handle a, py::handle b) { return builtin(maximize ? "max" : "min")(a, b); }

// One model's runs: the running best in the order of the time limits, then
// sorted stably by time alone.
py::tuple model_series(const ModuleGlobals& g, py::handle model, bool maximize, py::handle objective_function,
                       py::handle p, py::handle time_limits) {
    // The two lists grow in step: entry i of both belongs to the same run, and a run without a
    // solution adds to neither.
    py::list obj_values;
    py::list solving_times;
    // The limits are walked anew for each model, so time_limits has to be something that can be
    // iterated repeatedly, such as a list.
    for (py::handle t : py::iter(time_limits)) {
        py::object data = model.attr("optimize")(p, py::arg("num_solutions") = 1, py::arg("time_limit") = t);
        py::object sols = data.attr("get_list_of_x")();
        // Falls back to the time limit only when the attribute is absent; a solving_time that
        // exists is taken as it is.
        py::object solving_time = py::getattr(data, "solving_time", t);
        if (py::len(sols) == 0) continue;
        py::object x_solution = sols[py::int_(0)];
        py::object val = objective_function(p, data.attr("get_c")(), x_solution);
        // Each value is replaced by the best so far, so when maximising, runs scoring 3, 5, 4 are
        // recorded as 3, 5, 5. Only the last entry is needed, as it already carries the best of
        // all earlier runs.
        if (!obj_values.empty()) val = better(maximize, val, obj_values[obj_values.size() - 1]);
        obj_values.append(val);
        solving_times.append(solving_time);
    }
    py::list times;
    py::list values;
    if (!solving_times.empty()) {
        py::list paired = builtin("list")(builtin("zip")(solving_times, obj_values));
        // Sorting on the time alone keeps runs of equal time in the order they were made. Without
        // the key, such ties would be settled by comparing the objective values.
        paired.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
        for (py::handle pair : paired) {
            times.append(pair[py::int_(0)]);
            values.append(pair[py::int_(1)]);
        }
    }
    // Both lists are empty when no run found a solution; the drawing code recognises such a model
    // by its empty list of times.
    return py::make_tuple(times, values);
}

py::object generate_convergence_data(const ModuleGlobals& g, py::object list_of_models, py::object maximize,
                                     py::object objective_function, py::object p, py::object time_limits) {
    // Behaves like a Python assert statement: with the interpreter's -O switch sys.flags.optimize
    // is above 0 and the check is left out.
    bool asserts = compare(py::module_::import("sys").attr("flags").attr("optimize"), py::int_(0), Py_EQ);
    // Only a real bool passes; 1 or a numpy bool is refused. With assertions off, truthy below
    // decides what such a value means.
    if (asserts && !PyBool_Check(maximize.ptr())) {
        // Sets the exception without a message, as a bare assert does.
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    bool maximising = truthy(maximize);
    py::list times_per_model;
    py::list values_per_model;
    for (py::handle model : py::iter(list_of_models)) {
        py::tuple series = model_series(g, model, maximising, objective_function, p, time_limits);
        times_per_model.append(series[0]);
        values_per_model.append(series[1]);
    }
    py::dict data;
    data["solving_times_per_model"] = times_per_model;
    data["obj_values_per_model"] = values_per_model;
    // The caller's own object is stored, not the C++ bool derived from it, so with assertions off
    // a value that is no bool shows up here unchanged.
    data["maximize"] = maximize;
    g.lookup("print")(data);
    return std::move(data);
}

// Colours are handed out by model position and start over after four, so the fifth model looks
// like the first.
const char* const kPalette[] = {"#F3722C", "#00B4D8", "#81C784", "#F9C74F"};

// The panels run from top to bottom: with two of them, index 0 is the objective and index 1 the
// gap; a single panel is at index 0 whatever it shows.
struct Figure {
    py::object fig;
    py::list axes;
};

// What plot_convergence derives from the data before drawing.
struct Derived {
    // The lists named per model, and model_bests, follow the order of the models in the data.
    // Times and values may be the very lists of the caller's dict, so drawing must only read them.
    py::list times_per_model;
    py::list values_per_model;
    bool maximize = false;
    // Counts the names and not the data's models; it sets the number of colours and how far
    // reach_markers looks.
    std::size_t n_models = 0;
    // These lists are built fresh in derive, so lift_zero_gaps may change them in place without
    // touching the caller's data.
    py::list gaps_per_model;
    // Holds None for a model without values, which tells the drawing code to leave out its dotted
    // line and its reach marker.
    py::list model_bests;
    // Times of all models in one flat list: empty means there is nothing to draw, and otherwise
    // its least and greatest entries span the dotted lines.
    py::list all_times;
};

Derived derive(py::handle plot_data, py::handle model_names) {
    Derived d;
    d.times_per_model = py::list(plot_data[py::str("solving_times_per_model")]);
    d.values_per_model = py::list(plot_data[py::str("obj_values_per_model")]);
    d.maximize = truthy(plot_data[py::str("maximize")]);
    d.n_models = py::len(model_names);
    py::list all_values;
    for (py::handle values : d.values_per_model)
        for (py::handle v : values) all_values.append(v);
    py::object global_best = py::none();
    // The best is taken over the values of all models together, so every gap is measured from the
    // same reference.
    if (!all_values.empty()) global_best = builtin(d.maximize ? "max" : "min")(all_values);
    if (global_best.is_none()) {
        for (std::size_t i = 0; i < d.n_models; ++i) d.gaps_per_model.append(py::list());
    } else {
        for (py::handle values : d.values_per_model) {
            py::list gaps;
            for (py::handle v : values) {
                py::object value = py::reinterpret_borrow<py::object>(v);
                // The order of subtraction follows the direction, so a gap is 0 at the best and
                // grows as values get worse: maximising with best 10, a value of 7 gives 3;
                // minimising with best 2, a value of 7 gives 5.
                gaps.append(d.maximize ? global_best - value : value - global_best);
            }
            d.gaps_per_model.append(gaps);
        }
    }
    for (py::handle values : d.values_per_model)
        d.model_bests.append(py::len(values) > 0 ? builtin(d.maximize ? "max" : "min")(values) : py::none());
    for (py::handle times : d.times_per_model)
        for (py::handle t : times) d.all_times.append(t);
    return d;
}

// Gaps of 0 or less become half the smallest positive gap (1e-12 when there
// is none), in place: runs that reach the best stay visible on a log scale.
void lift_zero_gaps(py::list& gaps_per_model) {
    // Positive gaps are pooled over all models, so they share one floor. Gaps [4, 1, 0] and [2,
    // 0.5] have 0.5 as the smallest positive one, so the 0 becomes 0.25, just below every real
    // gap.
    py::list positive;
    for (py::handle gaps : gaps_per_model)
        for (py::handle gap : gaps)
            if (compare(gap, py::int_(0), Py_GT)) positive.append(gap);
    // Both branches are wrapped in py::object because the conditional needs one common type. The
    // division is Python's true division, so a smallest integer gap of 1 gives 0.5 and not 0.
    py::object eps = positive.empty() ? py::object(py::float_(1e-12))
                                      : py::object(builtin("min")(positive) / py::int_(2));
    for (py::handle gaps : gaps_per_model) {
        // Borrowing yields a second reference to the same list, not a copy, so the assignments
        // below reach gaps_per_model.
        py::list list = py::reinterpret_borrow<py::list>(gaps);
        for (std::size_t j = 0; j < list.size(); ++j)
            if (compare(list[j], py::int_(0), Py_LE)) list[j] = eps;
    }
}

void no_solutions_note(py::handle ax, std::size_t i, py::handle name, py::handle color) {
    // With transAxes the position is a fraction of the panel, independent of the data's range.
    // Each model has a line of its own by its index: model 0 at 0.95, model 3 at 0.80.
    py::object y = py::float_(0.95) - py::float_(0.05) * py::int_(i);
    ax.attr("text")(0.05, y, py::reinterpret_borrow<py::object>(name) + py::str(": no solutions"),
                    py::arg("transform") = ax.attr("transAxes"), py::arg("fontsize") = 8, py::arg("color") = color);
}

void objective_panel(const Derived& d, py::handle ax, py::handle model_names, const py::list& colors,
                     const std::string& mode) {
    // min and max raise on an empty list, so this panel may only be drawn when some model has a
    // time; plot_convergence returns before this point otherwise.
    py::object lowest = builtin("min")(d.all_times);
    py::object highest = builtin("max")(d.all_times);
    for (std::size_t i = 0; i < d.times_per_model.size(); ++i) {
        py::object times = d.times_per_model[i];
        py::object name = model_names[py::int_(i)];
        py::object color = colors[i];
        if (py::len(times) == 0) {
            no_solutions_note(ax, i, name, color);
            // The index still advances over a model without runs, so the others keep the colour
            // and name that belong to their position.
            continue;
        }
        ax.attr("plot")(times, d.values_per_model[i], py::arg("marker") = "o", py::arg("label") = name,
                        py::arg("color") = color);
        // The dotted line marks the model's best across the time range of all models, so that it
        // can be compared with curves that end earlier or later.
        py::object best = d.model_bests[i];
        if (!best.is_none())
            ax.attr("hlines")(best, lowest, highest, py::arg("colors") = color, py::arg("linestyles") = "dotted",
                              py::arg("alpha") = 0.5);
    }
    ax.attr("set_ylabel")("Objective value");
    ax.attr("set_title")("Objective vs Time");
    ax.attr("grid")(true, py::arg("linestyle") = ":", py::arg("alpha") = 0.3);
    // A log axis cannot show values of 0 or less, so objectives of that kind do not appear
    // properly in this mode.
    if (mode == "log_raw") ax.attr("set_yscale")("log");
}

void gap_panel(const Derived& d, py::handle ax, py::handle model_names, const py::list& colors,
               const std::string& mode) {
    for (std::size_t i = 0; i < d.times_per_model.size(); ++i) {
        py::object times = d.times_per_model[i];
        py::object name = model_names[py::int_(i)];
        py::object color = colors[i];
        if (py::len(times) == 0) {
            // In the "both" mode objective_panel has already written the note on the upper panel,
            // so it is added here only when the gap panel stands alone.
            if (mode == "log_gap") no_solutions_note(ax, i, name, color);
            continue;
        }
        ax.attr("plot")(times, d.gaps_per_model[i], py::arg("marker") = "o", py::arg("label") = name,
                        py::arg("color") = color);
    }
    // This scale is the reason lift_zero_gaps must run before the panel is drawn: a gap of exactly
    // 0 has no place on it.
    ax.attr("set_yscale")("log");
    // The label spells out the same subtraction that derive used for this direction.
    const char* gap_label = d.maximize ? "Best Known - Objective" : "Objective - Best Known";
    ax.attr("set_ylabel")(cat("Gap to Best (log scale)\n(", gap_label, ")"));
    ax.attr("set_title")("Convergence (Log-Gap)");
    ax.attr("grid")(true, py::arg("which") = "both", py::arg("linestyle") = ":", py::arg("alpha") = 0.3);
}

// When the first model reaches each other model's best.
void reach_markers(const Derived& d, py::handle ax, py::handle model_names) {
    // A marker compares the first model with another one, so there must be at least two names and
    // at least one successful run of the first model.
    if (d.n_models <= 1 || py::len(d.times_per_model[0]) == 0) return;
    py::object m0_times = d.times_per_model[0];
    py::object m0_vals = d.values_per_model[0];
    py::object first_name = model_names[py::int_(0)];
    for (std::size_t i = 1; i < d.n_models; ++i) {
        py::object target_best = d.model_bests[i];
        if (target_best.is_none()) continue;
        // An optional rather than a plain index, because 0 is a valid result: the first run may
        // already reach the target.
        std::optional<std::size_t> reach_index;
        std::size_t j = 0;
        for (py::handle v : m0_vals) {
            // Equality counts as reaching. When maximising, first-model values [3, 5, 8] at times
            // [1, 2, 4] meet another model's best of 5 at index 1, so the line stands at time 2.
            if (compare(v, target_best, d.maximize ? Py_GE : Py_LE)) {
                reach_index = j;
                break;
            }
            ++j;
        }
        // A first model that never gets as far as the other's best simply has no line for it.
        if (!reach_index) continue;
        py::object reach_time = m0_times[py::int_(*reach_index)];
        // The time is cut to three significant digits: models A and B with a time of 12.345 give
        // "A reaches max(B) @ 12.3s". The names are joined with Python's +, so they have to be
        // str.
        py::object label = first_name + py::str(cat(" reaches ", d.maximize ? "max" : "min", "(")) +
                           model_names[py::int_(i)] + py::str(") @ ") + builtin("format")(reach_time, ".3g") +
                           py::str("s");
        ax.attr("axvline")(reach_time, py::arg("color") = "gray", py::arg("linestyle") = "--",
                           py::arg("alpha") = 0.7, py::arg("label") = label);
    }
}

py::object plot_convergence(const ModuleGlobals& g, py::object plot_data, py::object model_names, py::object show,
                            py::object mode_object) {
    Derived d = derive(plot_data, model_names);
    py::object plt = g["plt"];
    // Without a single time there is no range to draw over, so an empty titled panel is returned
    // early. The second item is then the axes object itself and not a list.
    if (d.all_times.empty()) {
        py::tuple made = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(8, 5));
        py::object ax = made[1];
        ax.attr("set_title")("No successful solutions for any model");
        ax.attr("set_xlabel")("Solving time");
        ax.attr("set_ylabel")("Objective value");
        if (truthy(show)) g["plt"].attr("show")();
        return py::make_tuple(made[0], ax);
    }
    // A mode that is no str is replaced by a text equal to none of the mode names. Like an unknown
    // name, it raises nothing: the figure has one panel, on which neither objective nor gaps are
    // drawn.
    std::string mode = is_str(mode_object) ? mode_object.cast<std::string>() : std::string("\x01");
    Figure figure;
    if (mode == "both") {
        py::dict grid;
        py::list ratios;
        ratios.append(2);
        ratios.append(3);
        grid["height_ratios"] = ratios;
        // The shared x axis keeps both panels on the same time scale, and the ratios give the gap
        // panel three fifths of the panel height.
        py::tuple made = plt.attr("subplots")(2, 1, py::arg("figsize") = py::make_tuple(8, 8),
                                              py::arg("sharex") = true, py::arg("gridspec_kw") = grid);
        figure.fig = made[0];
        for (py::handle ax : made[1]) figure.axes.append(ax);
    } else {
        py::tuple made = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(8, 5));
        figure.fig = made[0];
        figure.axes.append(made[1]);
    }
    py::list colors;
    for (std::size_t i = 0; i < d.n_models; ++i) colors.append(kPalette[i % 4]);
    // More models in the data than names: drawing ends in an IndexError, as
    // the colour list has one entry per name.
    bool gap_mode = mode == "log_gap" || mode == "both";
    // Runs after derive and before gap_panel, and only when gaps are shown; the objective values
    // stay as they are.
    if (gap_mode) lift_zero_gaps(d.gaps_per_model);
    if (mode == "raw" || mode == "log_raw" || mode == "both")
        objective_panel(d, figure.axes[0], model_names, colors, mode);
    // The gap panel is the lower one of two, or the only one.
    if (gap_mode) gap_panel(d, figure.axes[mode == "both" ? 1 : 0], model_names, colors, mode);
    // Markers go on the first panel alone, so in the "both" mode they appear over the objective
    // curves.
    reach_markers(d, figure.axes[0], model_names);
    for (py::handle ax : figure.axes) {
        py::tuple handles_labels = ax.attr("get_legend_handles_labels")();
        // Asking matplotlib for a legend without labelled artists draws a warning, so a panel with
        // nothing labelled gets none. This comes after the markers because their labels belong in
        // the legend too.
        if (py::len(handles_labels[1]) > 0) ax.attr("legend")();
    }
    // Only the bottom panel names the time axis, which in the "both" mode is shared with the one
    // above.
    figure.axes[figure.axes.size() - 1].attr("set_xlabel")("Solving time (seconds)");
    figure.fig.attr("tight_layout")();
    // Showing comes last, since with an interactive backend the call may block until the window is
    // closed, and later changes would not be seen.
    if (truthy(show)) g["plt"].attr("show")();
    return py::make_tuple(figure.fig, figure.axes);
}

}  // namespace

TOVARIN_MODULE(Plot, m) {
    m.doc() = "Convergence plots: how fast several optimisation models converge on one problem instance.";

    // Has to come before any plotting call, since plot_convergence fetches pyplot under the name
    // plt from the module's globals.
    import_as(m, "matplotlib.pyplot", "plt");
    ModuleGlobals g(m);
    m.def(
        "generate_convergence_data",
        [g](py::object list_of_models, py::object maximize, py::object objective_function, py::object p,
            py::object time_limits) {
            return generate_convergence_data(g, list_of_models, maximize, objective_function, p, time_limits);
        },
        py::arg("list_of_models"), py::arg("maximize"), py::arg("objective_function"), py::arg("p"),
        py::arg("time_limits"),
        "Runs every model once per time limit and records the running best objective against the solving time.\n"
        "\n"
        "Each run is optimize(p, num_solutions=1, time_limit=t) of the model; its first solution is scored with\n"
        "objective_function(p, result.get_c(), x). A run without a solution leaves no trace; a result without\n"
        "solving_time counts as taking t. The data dict is printed on standard output and returned.\n"
        "\n"
        "Args:\n"
        "    list_of_models (iterable): user-front models (tovarin.optimization.Model.Model or alike).\n"
        "    maximize (bool): whether a larger objective value is better.\n"
        "    objective_function (callable): objective_function(p, c, x) -> number.\n"
        "    p (dict or pandas.Series): the problem instance.\n"
        "    time_limits (iterable of float): the time limits of the runs, in seconds.\n"
        "\n"
        "Returns:\n"
        "    dict: \"solving_times_per_model\" (one ascending list of times per model), \"obj_values_per_model\" (the\n"
        "        running best values aligned with those times) and \"maximize\".\n"
        "\n"
        "Raises:\n"
        "    AssertionError: maximize is not a bool (unless assertions are switched off).\n"
        "    Errors of the models, of their results and of objective_function pass through unchanged.");
    m.def(
        "plot_convergence",
        [g](py::object plot_data, py::object model_names, py::object show, py::object mode) {
            return plot_convergence(g, plot_data, model_names, show, mode);
        },
        py::arg("plot_data"), py::arg("model_names"), py::kw_only(), py::arg("show") = true,
        py::arg("mode") = "log_gap",
        "Draws convergence data: the objective over time, the log-scale gap to the best known value, or both.\n"
        "\n"
        "When the first model reaches another model's best, a dashed vertical line marks the time. The figure is\n"
        "neither saved nor closed.\n"
        "\n"
        "Args:\n"
        "    plot_data (dict): what generate_convergence_data returns.\n"
        "    model_names (list of str): one display name per model, in the data's order.\n"
        "    show (bool, keyword only, default True): show the figure through matplotlib.pyplot.show.\n"
        "    mode (str, keyword only, default \"log_gap\"): \"raw\" (objective, linear), \"log_raw\" (objective, log\n"
        "        scale), \"log_gap\" (gap to the best, log scale) or \"both\" (objective above, gap below).\n"
        "\n"
        "Returns:\n"
        "    tuple[matplotlib.figure.Figure, Any]: (fig, axes), axes being a list of the one or two panels; with no\n"
        "        solution at all, (fig, ax) with the single panel titled \"No successful solutions for any model\".\n"
        "\n"
        "Raises:\n"
        "    KeyError: plot_data lacks one of its three keys.\n"
        "    IndexError: model_names holds fewer names than the data has models.");
    m.def(
        "plot",
        [g](py::object list_of_models, py::object model_names, py::object maximize, py::object objective_function,
            py::object p, py::object time_limits, py::object show, py::object mode) {
            // Both steps are fetched by name through g when plot is called, not bound as C++
            // calls. All runs finish, and their data is printed, before any drawing starts.
            py::object data = g["generate_convergence_data"](list_of_models, maximize, objective_function, p,
                                                              time_limits);
            return g["plot_convergence"](data, model_names, py::arg("show") = show, py::arg("mode") = mode);
        },
        py::arg("list_of_models"), py::arg("model_names"), py::arg("maximize"), py::arg("objective_function"),
        py::arg("p"), py::arg("time_limits"), py::kw_only(), py::arg("show") = true, py::arg("mode") = "log_gap",
            "Runs the models (generate_convergence_data) and draws the result (plot_convergence).\n"
            "\n"
            "Args:\n"
            "    list_of_models (iterable): user-front models.\n"
            "    model_names (list of str): one display name per model.\n"
            "    maximize (bool): whether a larger objective value is better.\n"
            "    objective_function (callable): objective_function(p, c, x) -> number.\n"
            "    p (dict or pandas.Series): the problem instance.\n"
            "    time_limits (iterable of float): the time limits of the runs, in seconds.\n"
            "    show (bool, keyword only, default True): show the figure.\n"
            "    mode (str, keyword only, default \"log_gap\"): \"raw\", \"log_raw\", \"log_gap\" or \"both\".\n"
            "\n"
            "Returns:\n"
            "    tuple[matplotlib.figure.Figure, Any]: (fig, axes) as plot_convergence returns it.\n"
            "\n"
            "Raises:\n"
            "    As generate_convergence_data and plot_convergence.");
}
