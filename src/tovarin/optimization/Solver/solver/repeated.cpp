// The solvers that return one solution per solve gather several by solving
// again and again, each time after a cut that forbids the last assignment,
// with shorter time limits as the solutions come in.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <optional>
#include <string>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// The kit's run_answered for a body of any result: a KeyboardInterrupt
// leaves as a fresh one and exceptions outside Exception (SystemExit, ...)
// pass unchanged; any other reaches on_exception, whose value is the result.
template <typename Body, typename OnException>
auto catching(Body&& body, OnException&& on_exception) -> decltype(body()) {
    std::optional<decltype(body())> result;
    run_answered(
        [&] {
            result.emplace(body());
            return py::object();
        },
        [&](py::error_already_set& caught) {
            if (caught.matches(PyExc_KeyboardInterrupt)) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw py::error_already_set();
            }
            if (!caught.matches(PyExc_Exception)) throw std::move(caught);
            result.emplace(on_exception(caught));
            return py::object();
        });
    return std::move(*result);
}

enum class Step { go_on, stop };

struct Iterations {
    const ModuleGlobals& g;
    py::handle p, c, pyomo_model, solver, get_x, solver_params, start_time, opt;
    // The limit checked when the call began.
    py::object checked_limit = py::none();
    py::object pool = py::none();
    py::list int_vars = py::list();
    py::object current_time_limit = py::none();
    py::list solutions = py::list();
    bool optimal = false;
    // The termination condition of the last solve, as Pyomo gives it and as
    // the no-solution line names it, and why the solves found nothing, when
    // they did not.
    py::object last_termination = py::none();
    std::string last_condition;
    std::string no_solution;
    // Solutions left out because get_x gave no solution dict for them.
    long skipped = 0;

    void set_time_limit() const { g["_set_time_limit"](opt, solver, current_time_limit); }

    // Read afresh at each use, as get_x may change solver_params, and held
    // to the rule of the checked limit (a huge one clamped as at the start);
    // a value that no longer passes leaves the checked one in force.
    py::object time_limit() const {
        std::optional<py::object> given = plain_time_limit(solver_params.attr("get")("time_limit", checked_limit));
        return given ? *given : checked_limit;
    }

    bool is_one_of(py::handle condition, std::initializer_list<const char*> names) const {
        py::object conditions = g["TerminationCondition"];
        for (const char* name : names) {
            if (py::bool_(comparison(condition, conditions.attr(name), Py_EQ))) return true;
        }
        return false;
    }

    // The solve's own failure: a refusal of the model is reported and
    // raises; "no feasible solution" ends the solves; anything else ends
    // them with one line naming it.
    Step solve_failed(const py::error_already_set& caught) {
        if (std::optional<std::string> refusal = refusal_text(caught)) {
            std::optional<std::string> what = what_cannot_take(g, solver, pyomo_model);
            refuse_model(g, solver, pyomo_model, what ? *what : cat("this model (", *refusal, ")"));
        }
        // A solver program stopped at its time bound ran out of time.
        if (caught.matches(PyExc_TimeoutError)) {
            last_condition = termination_text(py::str("maxTimeLimit"));
            no_solution = last_condition;
            return Step::stop;
        }
        if (traceback_text(caught).find("NoFeasible") != std::string::npos) {
            // HiGHS answers a model it cannot take as if nothing were feasible.
            if (std::optional<std::string> what = what_cannot_take(g, solver, pyomo_model))
                refuse_model(g, solver, pyomo_model, *what);
            std::optional<std::string> condition = condition_without_solution(g, opt);
            if (!condition) return nothing_to_decide();
            last_condition = termination_text(py::str(*condition));
            no_solution = last_condition;
            return Step::stop;
        }
        std::string message = text(caught.value());
        const char* kept = solutions.empty() ? "no solution is returned." : "the solutions found before are kept.";
        g["warning"](1, cat("The ", solver, " solver failed (", type_name(caught.value()), ": ",
                            message.substr(0, message.find('\n')), "); ", kept));
        return Step::stop;
    }

    // A solver given no variable in any constraint or objective (HiGHS then
    // reports an empty model and loads nothing): every point within the
    // bounds is an optimal solution.
    Step nothing_to_decide() {
        last_termination = g["TerminationCondition"].attr("optimal");
        last_condition = termination_text(last_termination);
        optimal = true;
        return Step::go_on;
    }

    // Whether the last solve ended with a point of the model: the only test
    // for a model without objective, whose value shows nothing.
    bool found_a_point() const {
        return is_one_of(last_termination, {"optimal", "globallyOptimal", "locallyOptimal", "feasible"});
    }

    // The objective value the last solve loaded; nothing when it loaded no
    // values. A model without objective asks only for feasible points, and
    // is valued 0 as the solvers value it.
    std::optional<py::object> objective_value() const {
        py::object objective = active_objective(g, pyomo_model);
        if (objective.is_none()) return found_a_point() ? std::optional<py::object>(py::int_(0)) : std::nullopt;
        return catching(
            [&]() -> std::optional<py::object> { return g["pyo"].attr("value")(objective.attr("expr")); },
            [](const py::error_already_set&) -> std::optional<py::object> { return std::nullopt; });
    }

    py::object solved() {
        // The solver gives up the GIL and takes it back in code not ours.
        return call_parking_at_exit(opt.attr("solve"), py::make_tuple(pyomo_model), py::dict(py::arg("tee") = false));
    }

    Step solve_once() {
        return catching(
            [&] {
                py::object results = solved();
                py::object status = results.attr("solver");
                py::object condition = status.attr("termination_condition");
                last_termination = condition;
                last_condition = termination_text(condition);
                if (py::bool_(comparison(status.attr("status"), g["SolverStatus"].attr("ok"), Py_EQ)) &&
                    is_one_of(condition, {"optimal"}))
                    optimal = true;
                // An unbounded model has no solution to return either.
                if (is_one_of(condition, {"infeasible", "infeasibleOrUnbounded", "unbounded"})) {
                    no_solution = last_condition;
                    return Step::stop;
                }
                return Step::go_on;
            },
            [&](const py::error_already_set& caught) { return solve_failed(caught); });
    }

    Step iterate() {
        quieten_pyomo(g);
        py::object current_time = seconds_since(g, start_time);
        py::object budget = time_limit() * py::float_(1.25);
        if (compare(current_time + current_time_limit, budget, Py_GT)) {
            if (last_condition.empty()) no_solution = "no time was left for a solve";
            return Step::stop;
        }
        if (solve_once() == Step::stop) return Step::stop;
        std::optional<py::object> obj_val = objective_value();
        if (!obj_val) {
            no_solution = last_condition;
            return Step::stop;
        }
        settle_unset_variables(g, pyomo_model);
        py::tuple read = read_solution(g, solver, get_x, py::make_tuple(p, c, pyomo_model));
        py::object x = read[0];
        if (x.is_none() || py::len(x.attr("keys")()) == 0) {
            ++skipped;
            return Step::go_on;
        }
        solutions.append(py::make_tuple(x, read[1], snapped(*obj_val, solver_params)));
        if (compare(pool, py::int_(1), Py_GT)) {
            if (!add_nogood_cut(g, pyomo_model, int_vars)) return Step::stop;
            py::object floor = time_limit() / (pool * py::int_(2));
            current_time_limit = builtin("max")(current_time_limit / py::int_(2), floor);
            set_time_limit();
        }
        return Step::go_on;
    }

    void run() {
        set_time_limit();
        for (py::handle pool_nr : builtin("range")(pool)) {
            (void)pool_nr;
            // Failures outside the solve end the solves quietly and keep what
            // was found, but for those already reported, which leave with
            // what was shown as their notes.
            Step step = catching([&] { return iterate(); },
                                 [](const py::error_already_set& caught) {
                                     if (is_forwarding(caught)) forward_sentinel(caught);
                                     return Step::stop;
                                 });
            if (step == Step::stop) break;
        }
    }
};

// Whether the solver reads its options from a file in the folder it runs in.
// Of the COIN-OR programs, which share a road, only Couenne does, so it is
// told by name.
bool reads_option_file(py::handle solver) {
    switch (road_of(solver).value()) {
    case Road::coin_program:
        return equals(solver, py::str("couenne"));
    case Road::gurobi_pool:
    case Road::highs:
    case Road::scip:
        break;
    }
    return false;
}

}  // namespace

py::object snapped(py::handle value, py::handle solver_params) {
    py::object tolerance = py::int_(10) * solver_params.attr("get")("FeasibilityTol", 1e-06);
    py::object whole = builtin("round")(value);
    py::object distance = builtin("abs")(py::reinterpret_borrow<py::object>(value) - whole);
    if (compare(distance, tolerance, Py_LE)) return whole;
    return py::reinterpret_borrow<py::object>(value);
}

py::object active_objective(const ModuleGlobals& g, py::handle pyomo_model) {
    py::object objectives =
        pyomo_model.attr("component_data_objects")(g["pyo"].attr("Objective"), py::arg("active") = true);
    py::object none = py::none();
    return builtin("next")(builtin("iter")(objectives), none);
}

void quieten_pyomo(const ModuleGlobals& g) {
    py::object logging = g["logging"];
    logging.attr("getLogger")("pyomo").attr("setLevel")(logging.attr("CRITICAL"));
}

py::object seconds_since(const ModuleGlobals& g, py::handle start_time) {
    return g["time"].attr("perf_counter")() - py::reinterpret_borrow<py::object>(start_time);
}

py::tuple solve_repeatedly(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                           py::handle solver, py::handle get_x, py::handle solver_params, py::handle start_time,
                           py::handle opt, py::handle time_limit, py::handle pool) {
    Iterations run{g, p, c, pyomo_model, solver, get_x, solver_params, start_time, opt};
    run.checked_limit = py::reinterpret_borrow<py::object>(time_limit);
    run.pool = py::reinterpret_borrow<py::object>(pool);
    const bool several = compare(run.pool, py::int_(1), Py_GT);
    // Only the no-good cuts between solutions read the integer variables: a
    // single solve walks no variable list.
    if (several) run.int_vars = cut_variables(g, pyomo_model);
    py::object limit = py::reinterpret_borrow<py::object>(time_limit);
    run.current_time_limit = several ? limit / py::int_(2) : limit;

    std::optional<RunFolder> run_folder;
    const bool holds_options = reads_option_file(solver);
    if (holds_options || runs_a_program(opt))
        run_folder.emplace(g, opt, holds_options, py::float_(limit).cast<double>());
    try {
        run.run();
    } catch (...) {
        if (run_folder) run_folder->remove();
        throw;
    }
    if (run_folder) run_folder->remove();
    const bool found = !run.solutions.empty();
    if (!found && run.skipped > 0) {
        tell_nothing_read(g, solver, run.skipped);
    } else if (!found && !run.no_solution.empty()) {
        tell_no_solution(g, solver, run.no_solution);
    }
    // "optimal" answers for the solutions returned: with none, it is false.
    return py::make_tuple(run.optimal && found, run.solutions, seconds_since(g, start_time));
}

}  // namespace tovarin::solver
