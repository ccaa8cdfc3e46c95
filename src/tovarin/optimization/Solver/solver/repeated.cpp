// The solvers that return one solution per solve gather several by solving
// again and again, each time after a cut that forbids the last assignment,
// with shorter time limits as the solutions come in.
#include "bind/python/checks.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <optional>
#include <string>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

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

// The private folder a Couenne solve runs in: its program starts there and
// reads the option file written there, so the working folder is never
// written and two solves never share an option file. Removed at the end of
// the call, however it ends.
class RunFolder {
public:
    explicit RunFolder(py::handle opt) {
        folder_ = py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "tovarin-couenne-");
        py::setattr(opt, kOptionsFolder, folder_);
        py::object make_command = py::getattr(opt, "create_command_line", py::none());
        if (make_command.is_none()) return;
        py::object folder = folder_;
        py::setattr(opt, "create_command_line",
                    py::cpp_function([make_command, folder](py::object executable, py::object problem_files) {
                        py::object command = make_command(executable, problem_files);
                        command[py::str("cwd")] = folder;
                        return command;
                    }));
    }

    void remove() const {
        py::module_::import("shutil").attr("rmtree")(folder_, py::arg("ignore_errors") = true);
    }

private:
    py::object folder_;
};

enum class Step { go_on, stop };

struct Iterations {
    const ModuleGlobals& g;
    py::handle p, c, pyomo_model, solver, get_x, solver_params, start_time, opt;
    py::object pool = py::none();
    py::list int_vars = py::list();
    py::object current_time_limit = py::none();
    py::list solutions = py::list();
    bool optimal = false;
    // The termination condition of the last solve, and why the solves found
    // nothing, when they did not.
    std::string last_condition;
    std::string no_solution;

    void set_time_limit() const { g["_set_time_limit"](opt, solver, current_time_limit); }

    // Read afresh at each use, as get_x may change solver_params.
    py::object time_limit() const { return solver_params[py::str("time_limit")]; }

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
        if (traceback_text(caught).find("NoFeasible") != std::string::npos) {
            // HiGHS answers a model it cannot take as if nothing were feasible.
            if (std::optional<std::string> what = what_cannot_take(g, solver, pyomo_model))
                refuse_model(g, solver, pyomo_model, *what);
            no_solution = no_feasible_reason();
            return Step::stop;
        }
        std::string message = text(caught.value());
        g["warning"](1, cat("The ", solver, " solver failed (", type_name(caught.value()), ": ",
                            message.substr(0, message.find('\n')), "); the solutions found before are kept."));
        return Step::stop;
    }

    // HiGHS's own word for what it found, where the solver object has one.
    std::string no_feasible_reason() const {
        py::object highs = py::getattr(opt, "_solver_model", py::none());
        if (!highs.is_none() && py::hasattr(highs, "modelStatusToString") && py::hasattr(highs, "getModelStatus"))
            return cat("model status: ", highs.attr("modelStatusToString")(highs.attr("getModelStatus")()));
        return "no feasible solution";
    }

    Step solve() {
        return catching(
            [&] {
                py::object results = opt.attr("solve")(pyomo_model, py::arg("tee") = false);
                py::object status = results.attr("solver");
                py::object condition = status.attr("termination_condition");
                last_condition = cat("termination condition: ", condition);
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
        if (solve() == Step::stop) return Step::stop;
        py::object objective = first_active_objective(g, pyomo_model);
        // A solve that loaded no values has no objective value either.
        std::optional<py::object> obj_val = catching(
            [&]() -> std::optional<py::object> { return g["pyo"].attr("value")(objective.attr("expr")); },
            [](const py::error_already_set&) -> std::optional<py::object> { return std::nullopt; });
        if (!obj_val) {
            no_solution = last_condition;
            return Step::stop;
        }
        py::tuple read = read_solution(g, solver, get_x, py::make_tuple(p, c, pyomo_model));
        py::object x = read[0];
        if (x.is_none() || py::len(x.attr("keys")()) == 0) return Step::go_on;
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
            // was found, but for those already reported, which leave.
            Step step = catching([&] { return iterate(); },
                                 [](const py::error_already_set& caught) {
                                     if (is_forwarding(caught)) raise_forwarding();
                                     return Step::stop;
                                 });
            if (step == Step::stop) break;
        }
    }
};

}  // namespace

py::object snapped(py::handle value, py::handle solver_params) {
    py::object tolerance = py::int_(10) * solver_params.attr("get")("FeasibilityTol", 1e-06);
    py::object whole = builtin("round")(value);
    py::object distance = builtin("abs")(py::reinterpret_borrow<py::object>(value) - whole);
    if (compare(distance, tolerance, Py_LE)) return whole;
    return py::reinterpret_borrow<py::object>(value);
}

py::object first_active_objective(const ModuleGlobals& g, py::handle pyomo_model) {
    py::object objectives =
        pyomo_model.attr("component_data_objects")(g["pyo"].attr("Objective"), py::arg("active") = true);
    return builtin("next")(builtin("iter")(objectives));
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
                           py::handle opt, py::handle time_limit) {
    Iterations run{g, p, c, pyomo_model, solver, get_x, solver_params, start_time, opt};
    run.pool = py::int_(solver_params.attr("get")("PoolSolutions", 1));
    const bool several = compare(run.pool, py::int_(1), Py_GT);
    // Only the no-good cuts between solutions read the integer variables: a
    // single solve walks no variable list.
    if (several) run.int_vars = cut_variables(g, pyomo_model);
    py::object limit = py::reinterpret_borrow<py::object>(time_limit);
    run.current_time_limit = several ? limit / py::int_(2) : limit;

    std::optional<RunFolder> run_folder;
    if (equals(solver, py::str("couenne"))) run_folder.emplace(opt);
    try {
        run.run();
    } catch (...) {
        if (run_folder) run_folder->remove();
        throw;
    }
    if (run_folder) run_folder->remove();
    if (run.solutions.empty() && !run.no_solution.empty()) tell_no_solution(g, solver, run.no_solution);
    return py::make_tuple(run.optimal, run.solutions, seconds_since(g, start_time));
}

}  // namespace tovarin::solver
