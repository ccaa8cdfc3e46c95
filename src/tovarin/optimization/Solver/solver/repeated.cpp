// The solvers that return one solution per solve gather several by solving
// again and again, each time after a cut that forbids the last assignment,
// with shorter time limits as the solutions come in.
#include "bind/checks.hpp"
#include "bind/files.hpp"
#include "bind/guard.hpp"
#include "bind/text.hpp"
#include "bind/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <optional>
#include <string>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {


py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Runs body; any exception it raises (C++ ones as pybind11 translates them)
// reaches on_exception as the interpreter's exception, except that a
// KeyboardInterrupt leaves as a fresh one and exceptions outside Exception
// (SystemExit, ...) pass unchanged.
template <typename Body, typename OnException>
auto catching(Body&& body, OnException&& on_exception) -> decltype(body()) {
    std::optional<py::error_already_set> caught;
    try {
        return body();
    } catch (py::error_already_set& e) {
        caught.emplace(std::move(e));
    } catch (...) {
        py::detail::try_translate_exceptions();
        caught.emplace();
    }
    if (caught->matches(PyExc_KeyboardInterrupt)) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    if (!caught->matches(PyExc_Exception)) throw std::move(*caught);
    return on_exception(*caught);
}

// What was called "couenne.opt" in the working folder before the solves
// wrote their own, put back exactly when they are done.
class CouenneOptions {
public:
    explicit CouenneOptions(const ModuleGlobals& g) : os_(g["os"]) {
        py::object stat = g["stat"];
        py::object entry;
        try {
            entry = os_.attr("lstat")(kCouenneOptions);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            return;
        }
        py::object mode = entry.attr("st_mode");
        if (py::bool_(stat.attr("S_ISREG")(mode))) {
            py::object file = builtin("open")(kCouenneOptions, "rb");
            try {
                content_ = file.attr("read")();
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            permissions_ = stat.attr("S_IMODE")(mode).cast<int>();
        } else if (py::bool_(stat.attr("S_ISLNK")(mode))) {
            link_ = os_.attr("readlink")(kCouenneOptions);
        } else {
            g.error("'couenne.opt' in the working folder is neither a file nor a link; move it away to solve with "
                    "couenne.");
            refused_ = true;
        }
    }

    bool refused() const { return refused_; }

    void restore() const {
        if (content_) {
            replace_file(py::str(kCouenneOptions), *content_, py::none(), py::none(),
                         Replacing{.replace_link = true, .permissions = permissions_});
        } else if (link_) {
            replace_with_link(py::str(kCouenneOptions), *link_);
        } else if (py::bool_(os_.attr("path").attr("lexists")(kCouenneOptions)) &&
                   !py::bool_(os_.attr("path").attr("isdir")(kCouenneOptions))) {
            os_.attr("unlink")(kCouenneOptions);
        }
    }

private:
    py::object os_;
    std::optional<py::object> content_;
    std::optional<int> permissions_;
    std::optional<py::object> link_;
    bool refused_ = false;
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

    Step solve() {
        return catching(
            [&] {
                py::object results = opt.attr("solve")(pyomo_model, py::arg("tee") = false);
                py::object status = results.attr("solver");
                py::object condition = status.attr("termination_condition");
                if (py::bool_(comparison(status.attr("status"), g["SolverStatus"].attr("ok"), Py_EQ)) &&
                    is_one_of(condition, {"optimal"}))
                    optimal = true;
                return is_one_of(condition, {"infeasible", "infeasibleOrUnbounded"}) ? Step::stop : Step::go_on;
            },
            [&](const py::error_already_set& caught) {
                // No solution at all is an ordinary end, not a failure.
                if (traceback_text(caught).find("NoFeasible") == std::string::npos)
                    g["warning"](1, cat("The ", solver, " solver can't handle this kind of problem type."));
                return Step::stop;
            });
    }

    Step iterate() {
        quieten_pyomo(g);
        py::object current_time = seconds_since(g, start_time);
        py::object budget = time_limit() * py::float_(1.25);
        if (compare(current_time + current_time_limit, budget, Py_GT)) return Step::stop;
        if (solve() == Step::stop) return Step::stop;
        py::object objective = first_active_objective(g, pyomo_model);
        py::object obj_val = g["pyo"].attr("value")(objective.attr("expr"));
        py::tuple read = unpack_pair(get_x(p, c, pyomo_model));
        py::object x = read[0];
        if (x.is_none() || py::len(x.attr("keys")()) == 0) return Step::go_on;
        solutions.append(py::make_tuple(x, read[1], snapped(obj_val, solver_params)));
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
            // Failures outside the solve end the solves quietly; what was found is kept.
            Step step = catching([&] { return iterate(); }, [](const py::error_already_set&) { return Step::stop; });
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
                           py::handle opt) {
    Iterations run{g, p, c, pyomo_model, solver, get_x, solver_params, start_time, opt};
    run.pool = py::int_(solver_params.attr("get")("PoolSolutions", 1));
    run.int_vars = cut_variables(g, pyomo_model);
    py::object time_limit = solver_params[py::str("time_limit")];
    auto refused = [&] { return py::make_tuple(false, py::list(), seconds_since(g, start_time)); };
    if (!time_limit_accepted(g, time_limit)) return refused();
    run.current_time_limit = compare(run.pool, py::int_(1), Py_GT) ? time_limit / py::int_(2) : time_limit;

    std::optional<CouenneOptions> couenne_options;
    if (equals(solver, py::str("couenne"))) {
        couenne_options.emplace(g);
        if (couenne_options->refused()) return refused();
    }
    try {
        run.run();
    } catch (...) {
        if (couenne_options) couenne_options->restore();
        throw;
    }
    if (couenne_options) couenne_options->restore();
    return py::make_tuple(run.optimal, run.solutions, seconds_since(g, start_time));
}

}  // namespace tovarin::solver
