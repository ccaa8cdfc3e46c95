// The solver front: turns a Pyomo model into solutions with Gurobi (its
// solution pool) or with HiGHS, SCIP, Couenne, Bonmin or Ipopt (solved again
// and again, each time after a cut that forbids the last assignment).
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

namespace py = pybind11;
using namespace tovarin;
using bind::ModuleGlobals;

namespace {

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

bool is_served(py::handle solver) {
    for (const char* name : solver::kServedSolvers)
        if (bind::equals(solver, py::str(name))) return true;
    return false;
}

std::string served_names() {
    std::string out;
    for (const char* name : solver::kServedSolvers) out += bind::cat(out.empty() ? "" : ", ", "'", name, "'");
    return out;
}

py::object solve_pyomo_model(const ModuleGlobals& g, py::object p, py::object c, py::object pyomo_model,
                             py::object solver, py::object get_x, py::object solver_params, py::object live_callback,
                             py::object analyzer_callback) {
    py::object start_time = g["time"].attr("perf_counter")();
    if (bind::is_str(pyomo_model)) {
        g["warning"](1, bind::cat("return value must be a pyomo model, but got type ", bind::type_text(pyomo_model)));
        return py::make_tuple(false, py::list(), 0.1);
    }
    if (!is_served(solver)) {
        g.error(bind::cat("Solver ", solver, " not available. The solvers are ", served_names(), "."));
        return py::none();  // only when error() was replaced by one that returns
    }
    solver::check_solver_params(g, solver_params);
    const bool gurobi = bind::equals(solver, py::str("gurobi"));
    py::object time_limit = solver::checked_time_limit(g, solver_params, !gurobi);
    py::object pool = solver::checked_pool_size(g, solver_params);
    if (gurobi)
        return solver::solve_with_gurobi(g, p, c, pyomo_model, get_x, solver_params, live_callback,
                                         analyzer_callback, start_time, time_limit, pool);
    // Pyomo's own report of a program it cannot find would come before ours.
    solver::quieten_pyomo(g);
    py::object opt = solver::make_solver(g, solver);
    if (!solver::has_variables(g, pyomo_model)) return solver::nothing_to_solve(g, solver, start_time);
    return solver::solve_repeatedly(g, p, c, pyomo_model, solver, get_x, solver_params, start_time, opt, time_limit,
                                    pool);
}

}  // namespace

TOVARIN_MODULE(solver, m) {
    m.doc() = "Solver front: the solvers allowed on each system, their programs and time limits, and "
              "solve_pyomo_model, which turns a Pyomo model into several solutions.";

    for (const char* name : {"time", "os", "platform", "stat"}) bind::import_as(m, name, name);
    bind::import_names(m, "pathlib", {"Path"});
    bind::import_as(m, "logging", "logging");
    bind::import_as(m, "traceback", "traceback");
    bind::import_as(m, "pyomo.environ", "pyo");
    bind::import_names(m, "pyomo.opt", {"SolverFactory", "SolverStatus", "TerminationCondition"});
    bind::import_as(m, "gurobipy", "gurobipy");
    bind::import_names(m, "gurobipy", {"GRB"});
    bind::import_names(m, "tovarin.utils.utils", {"error", "warning"});

    py::dict by_os;
    by_os["Windows"] = names({"gurobi", "scip", "tovarin", "highs", "couenne", "bonmin", "ipopt"});
    by_os["Linux"] = names({"gurobi", "scip", "tovarin", "highs", "couenne", "bonmin", "ipopt"});
    by_os["Darwin"] = names({"gurobi", "scip", "tovarin", "highs"});
    m.attr("_SOLVERS_BY_OS") = by_os;

    ModuleGlobals g(m);
    solver::define_catalogue(m, g);
    m.def(
        "solve_pyomo_model",
        [g](py::object p, py::object c, py::object pyomo_model, py::object solver, py::object get_x,
            py::object solver_params, py::object live_callback, py::object analyzer_callback) {
            return solve_pyomo_model(g, p, c, pyomo_model, solver, get_x, solver_params, live_callback,
                                     analyzer_callback);
        },
        py::arg("p"), py::arg("c"), py::arg("pyomo_model"), py::arg("solver"), py::arg("get_x"),
        py::arg("solver_params"), py::arg("live_callback") = py::none(), py::arg("analyzer_callback") = py::none(),
        "Solves a Pyomo model and reads several solutions back.\n\n"
        "p (dict or pandas Series, the instance) and c (dict of constants), handed on\n"
        "to get_x; pyomo_model (ConcreteModel with one active objective); solver\n"
        "(str: \"gurobi\", \"scip\", \"highs\", \"couenne\", \"bonmin\" or \"ipopt\", see\n"
        "get_allowed_solvers); get_x (callable get_x(p, c, model, opt=None) -> (x,\n"
        "x_complete), as the model kinds' get_x: on Gurobi it gets the gurobipy Model\n"
        "and the persistent solver object, otherwise the solved Pyomo model);\n"
        "solver_params (dict: PoolSolutions, PoolSearchMode, time_limit and Gurobi\n"
        "options); live_callback, analyzer_callback (Gurobi callbacks, default None).\n\n"
        "Gurobi gives several solutions from its solution pool; the other solvers\n"
        "solve again after a no-good cut on the last solution. Returns (optimal,\n"
        "solutions, solving_time): whether a solve proved optimality, the list of (x,\n"
        "x_complete, obj_val) in the order found, and the seconds taken. An unknown\n"
        "solver name shows \"Solver <name> not available.\" and raises\n"
        "Exception(\"InternalErrorForwarding\"); an unavailable Gurobi ends the\n"
        "process; a model the solver cannot take and a failing get_x are shown and\n"
        "raise the same way; a bad PoolSolutions (not int() of 1 or more) or a value\n"
        "Gurobi refuses for a parameter is shown in one line and raises. A solve that\n"
        "finds nothing, or whose solutions get_x all leaves out, returns (False, [],\n"
        "t) and says why in one line, naming the termination condition; so does a\n"
        "model without variables. Variables in no constraint or objective read back\n"
        "at the value nearest 0 within their bounds; a model without objective gives\n"
        "feasible points valued 0.");
}
