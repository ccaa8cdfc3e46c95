// Gurobi through Pyomo's persistent interface: one optimisation, several
// solutions from Gurobi's solution pool.
#include "bind/python/calls.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <csignal>
#include <optional>
#include <string>
#include <utility>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// solver_params keys handed to Gurobi, in this order, under Gurobi's names.
constexpr std::pair<const char*, const char*> kGurobiOptions[] = {
    {"PoolSearchMode", "PoolSearchMode"}, {"PoolSolutions", "PoolSolutions"}, {"time_limit", "TimeLimit"},
    {"FeasibilityTol", "FeasibilityTol"}, {"OutputFlag", "OutputFlag"},
};

constexpr const char* kGurobi = "gurobi";

// Runs a step of Gurobi's on the model; a refusal of the model is reported
// with what Gurobi cannot take and the solvers that can.
template <typename Step>
auto refusing(const ModuleGlobals& g, py::handle pyomo_model, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set& caught) {
        std::optional<std::string> refusal = refusal_text(caught);
        if (!refusal) throw;
        std::optional<std::string> what = what_cannot_take(g, py::str(kGurobi), pyomo_model);
        refuse_model(g, py::str(kGurobi), pyomo_model, what ? *what : cat("this model (", *refusal, ")"));
    }
}

// Gurobi failing to run at all fails the solve as a failing solver fails
// the other roads: one line, and no solution.
struct SolveFailed {
    std::string message;
};

// Whether `caught` says that Gurobi could not run: an error of Gurobi's own
// (its licence refusal of the model is reported before, as a refusal),
// memory it could not get, or a thread that could not start.
bool cannot_run(const ModuleGlobals& g, const py::error_already_set& caught) {
    if (caught.matches(PyExc_MemoryError) || caught.matches(g["gurobipy"].attr("GurobiError"))) return true;
    return caught.matches(PyExc_RuntimeError) && first_line(caught.value()) == "can't start new thread";
}

template <typename Step>
auto running(const ModuleGlobals& g, py::handle pyomo_model, Step&& step) -> decltype(step()) {
    try {
        return refusing(g, pyomo_model, std::forward<Step>(step));
    } catch (py::error_already_set& caught) {
        if (!cannot_run(g, caught)) throw;
        throw SolveFailed{cat("The gurobi solver failed (", type_name(caught.value()), ": ",
                              first_line(caught.value()), "); no solution is returned.")};
    }
}

// `work`, which optimises (and first sets the parameters Gurobi logs), on a
// thread of the front's; a handler's exception stops it through Gurobi's own
// terminate, safe from any thread, which ends the optimisation as its time
// limit would, the pool found so far kept.
py::object optimized(const ModuleGlobals& g, py::handle pyomo_model, py::handle gurobi_model, const Work& work) {
    py::object stop = gurobi_model.attr("terminate");
    return running(g, pyomo_model, [&] { return run_handed_over(g, work, [&stop] { stop(); }); });
}

// An unbounded model: the points Gurobi holds then are no solutions.
bool unbounded(const ModuleGlobals& g, py::handle status) {
    py::object GRB = g["GRB"];
    return equals(status, GRB.attr("UNBOUNDED")) || equals(status, GRB.attr("INF_OR_UNBD"));
}

// Gurobi's settings for this solve: those the model carries for itself,
// then the front's keys in their fixed order under Gurobi's names (the
// checked time limit and pool size in place of the given ones), then
// Gurobi's own parameter names given in solver_params. Nothing goes to
// Gurobi's default environment.
void set_options(const ModuleGlobals& g, py::handle opt, py::handle pyomo_model, py::handle solver_params,
                 py::handle time_limit, py::handle pool) {
    py::object options = opt.attr("options");
    py::object carried = attribute_if_any(pyomo_model, "gurobi_params");
    if (carried && is_dict(carried)) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(carried))
            if (is_gurobi_parameter(g, key)) options[key] = value;
    }
    for (const auto& [key, name] : kGurobiOptions) {
        if (!solver_params.contains(key)) continue;
        if (equals(py::str(key), py::str("time_limit"))) {
            options[name] = time_limit;
        } else if (equals(py::str(key), py::str("PoolSolutions"))) {
            options[name] = pool;
        } else {
            options[name] = solver_params[py::str(key)];
        }
    }
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(solver_params)) {
        if (!is_gurobi_parameter(g, key)) continue;
        if (equals(key, py::str("TimeLimit"))) {
            if (!time_limit_accepted(g, value)) raise_forwarding();
            options[key] = *plain_time_limit(value);
        } else if (equals(key, py::str("PoolSolutions"))) {
            options[key] = pool;
        } else {
            options[key] = value;
        }
    }
}

// Hands this solve's options to the gurobipy model, each refusal reported
// in one line that names the parameter.
void apply_options(const ModuleGlobals& g, py::handle opt, py::handle gurobi_model) {
    for (py::handle item : opt.attr("options").attr("items")()) {
        py::tuple pair = unpack_pair(item);
        set_gurobi_parameter(g, gurobi_model, pair[0], pair[1]);
    }
}

// The solutions read back from Gurobi, and how many of them get_x left out.
struct PoolRead {
    py::list solutions;
    long skipped = 0;

    void record(py::handle read, py::object obj_val) {
        if (read[py::int_(0)].is_none()) {
            ++skipped;
            return;
        }
        solutions.append(py::make_tuple(read[py::int_(0)], read[py::int_(1)], obj_val));
    }

    // The run's answer: "optimal" only with a solution to show for it, and
    // one line when get_x gave nothing for every solution found.
    py::tuple answer(const ModuleGlobals& g, bool optimal, py::handle solving_time) const {
        const bool found = !solutions.empty();
        if (!found && skipped > 0) tell_nothing_read(g, py::str(kGurobi), skipped);
        return py::make_tuple(optimal && found, solutions, solving_time);
    }
};

// Gurobi drives the optimisation and calls the callback itself; pool values
// are Gurobi's, as floats.
py::tuple solve_with_callback(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                              py::handle get_x, py::handle opt, py::handle gurobi_model, py::handle cb,
                              py::handle start_time, py::handle pool) {
    optimized(g, pyomo_model, gurobi_model, [&] {
        apply_options(g, opt, gurobi_model);
        // gurobipy gives up the GIL for the solve and takes it back itself.
        return call_parking_at_exit(gurobi_model.attr("optimize"), py::make_tuple(cb));
    });
    py::object GRB = g["GRB"];
    bool optimal = truthy(comparison(gurobi_model.attr("Status"), GRB.attr("OPTIMAL"), Py_EQ));
    py::object solving_time = seconds_since(g, start_time);
    py::object sol_count = gurobi_model.attr("SolCount");
    PoolRead read;
    if (equals(sol_count, py::int_(0)) || unbounded(g, gurobi_model.attr("Status"))) {
        tell_no_solution(g, py::str(kGurobi),
                         termination_text(py::str(gurobi_condition(g, gurobi_model.attr("Status")))));
        return read.answer(g, optimal, solving_time);
    }
    py::object max_sols = builtin("min")(sol_count, pool);
    for (py::handle i : builtin("range")(max_sols)) {
        gurobi_model.attr("setParam")(GRB.attr("Param").attr("SolutionNumber"), i);
        py::object obj_val = equals(i, py::int_(0)) ? gurobi_model.attr("ObjVal")
                                                    : gurobi_model.attr("getAttr")(GRB.attr("Attr").attr("PoolObjVal"));
        read.record(read_solution(g, py::str(kGurobi), get_x, py::make_tuple(p, c, gurobi_model, opt)),
                    py::float_(obj_val));
    }
    return read.answer(g, optimal, solving_time);
}

// Pyomo drives the solve; values are snapped to whole numbers where they
// are within the tolerance of one.
py::tuple solve_plain(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model, py::handle get_x,
                      py::handle solver_params, py::handle opt, py::handle gurobi_model, py::handle start_time,
                      py::handle pool) {
    // Pyomo hands the options to Gurobi itself, as they come; set here
    // first, a refusal is named. Pyomo's solve keeps Gurobi's console quiet
    // (no tee), and so does this. Pyomo's solve optimises within it, and
    // reads the solution back.
    py::object results = optimized(g, pyomo_model, gurobi_model, [&] {
        gurobi_model.attr("setParam")("LogToConsole", 0);
        apply_options(g, opt, gurobi_model);
        return call_parking_at_exit(opt.attr("solve"), py::tuple(), py::dict(py::arg("tee") = false));
    });
    py::object solving_time = seconds_since(g, start_time);
    py::object status = results.attr("solver");
    bool optimal = truthy(comparison(status.attr("status"), g["SolverStatus"].attr("ok"), Py_EQ)) &&
                   truthy(comparison(status.attr("termination_condition"), g["TerminationCondition"].attr("optimal"),
                                     Py_EQ));
    py::object sol_count = opt.attr("get_model_attr")("SolCount");
    PoolRead read;
    if (equals(sol_count, py::int_(0)) || unbounded(g, opt.attr("get_model_attr")("Status"))) {
        tell_no_solution(g, py::str(kGurobi), termination_text(status.attr("termination_condition")));
        return read.answer(g, optimal, solving_time);
    }
    auto record = [&](py::handle obj_val) {
        py::tuple solution = read_solution(g, py::str(kGurobi), get_x, py::make_tuple(p, c, gurobi_model, opt));
        read.record(solution, snapped(obj_val, solver_params));
    };
    if (compare(sol_count, py::int_(1), Py_GT)) {
        py::object max_sols = builtin("min")(py::int_(gurobi_model.attr("SolCount")), pool);
        for (py::handle i : builtin("range")(max_sols)) {
            gurobi_model.attr("Params").attr("SolutionNumber") = i;
            record(gurobi_model.attr("PoolObjVal"));
        }
    } else {
        // A model without objective asks only for a feasible point, valued
        // 0 as Gurobi values it.
        py::object objective = active_objective(g, pyomo_model);
        record(objective.is_none() ? py::object(py::int_(0)) : g["pyo"].attr("value")(objective));
    }
    return read.answer(g, optimal, solving_time);
}

}  // namespace

py::tuple solve_with_gurobi(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                            py::handle get_x, py::handle solver_params, py::handle live_callback,
                            py::handle analyzer_callback, py::handle start_time, py::handle time_limit,
                            py::handle pool) {
    QuietGurobi gurobi(g);
    const py::object& opt = gurobi.opt();
    if (!gurobi.available())
        g["error"]("Solver 'gurobi' is not available.", py::arg("raise_exception") = false,
                   py::arg("terminate") = true);
    if (!has_variables(g, pyomo_model)) return nothing_to_solve(g, py::str(kGurobi), start_time);
    try {
        // Loading the model sets parameters, which Gurobi logs.
        running(g, pyomo_model, [&] {
            return run_handed_over(g, opt.attr("set_instance"), py::make_tuple(pyomo_model), py::dict(),
                                   nothing_to_stop);
        });
        py::object gurobi_model = required_foreign_name(g, opt, kGurobiModel);
        quieten_pyomo(g);
        set_options(g, opt, pyomo_model, solver_params, time_limit, pool);
        if (truthy(analyzer_callback) || truthy(live_callback)) {
            py::handle cb = truthy(analyzer_callback) ? analyzer_callback : live_callback;
            return solve_with_callback(g, p, c, pyomo_model, get_x, opt, gurobi_model, cb, start_time, pool);
        }
        return solve_plain(g, p, c, pyomo_model, get_x, solver_params, opt, gurobi_model, start_time, pool);
    } catch (const SolveFailed& failed) {
        g["warning"](1, failed.message);
        return py::make_tuple(false, py::list(), seconds_since(g, start_time));
    }
}

// An environment of the solver object's own, started with its console log
// off: gurobipy's default one prints its licence line as it starts.
QuietGurobi::QuietGurobi(const ModuleGlobals& g) {
    py::tuple made = run_handed_over(
        g,
        [&g] {
            py::object opt = g["pyo"].attr("SolverFactory")("gurobi_persistent", py::arg("manage_env") = true);
            opt.attr("options")["LogToConsole"] = 0;
            py::object started = opt.attr("available")(py::arg("exception_flag") = false);
            return py::object(py::make_tuple(opt, started));
        },
        nothing_to_stop);
    opt_ = made[0];
    available_ = truthy(made[1]);
}

// Nothing of the solve is read after it.
QuietGurobi::~QuietGurobi() {
    try {
        opt_.attr("close")();
    } catch (py::error_already_set& failed) {
        // Closing frees memory only; a failure leaves it to the collector.
        // A Ctrl-C's KeyboardInterrupt that rose in its Python code is the
        // interpreter's again, to rise at its next look, past the call.
        if (failed.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterruptEx(SIGINT);
    }
}

}  // namespace tovarin::solver
