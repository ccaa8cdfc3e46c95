// The solver front: turns a Pyomo model into solutions with Gurobi (its
// solution pool) or with HiGHS, SCIP, Couenne, Bonmin or Ipopt (solved again
// and again, each time after a cut that forbids the last assignment).
#include "bind/checks.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

namespace py = pybind11;
using namespace tovarin;
using bind::ModuleGlobals;

namespace {

constexpr const char* kRepeatedSolvers[] = {"couenne", "bonmin", "ipopt", "highs", "scip"};

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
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
    if (bind::equals(solver, py::str("gurobi")))
        return solver::solve_with_gurobi(g, p, c, pyomo_model, get_x, solver_params, live_callback,
                                         analyzer_callback, start_time);
    bool served = false;
    for (const char* name : kRepeatedSolvers) served = served || bind::equals(solver, py::str(name));
    if (!served) {
        g.error(bind::cat("Solver ", solver, " not available."));
        return py::none();  // only when error() was replaced by one that returns
    }
    py::object opt = solver::make_solver(g, solver);
    return solver::solve_repeatedly(g, p, c, pyomo_model, solver, get_x, solver_params, start_time, opt);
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
        "solve_pyomo_model(p, c, pyomo_model, solver, get_x, solver_params, live_callback=None, "
        "analyzer_callback=None) -> (optimal, solutions, solving_time)\n\n"
        "Solves pyomo_model with the named solver and returns whether a solve proved optimality, the solutions "
        "found as (x, x_complete, obj_val) read back through get_x, and the seconds taken.");
}
