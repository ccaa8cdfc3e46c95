// tovarin.optimization.Solver.solver: the catalogue of solvers, their
// programs and time limits (catalogue.cpp), the Gurobi route (gurobi.cpp) and
// the repeated solves of the other solvers (repeated.cpp, nogood.cpp).
#pragma once
#include "bind/globals.hpp"

namespace tovarin::solver {
namespace py = pybind11;
using bind::ModuleGlobals;

// The option file Couenne and Bonmin read from the working folder.
inline constexpr const char* kCouenneOptions = "couenne.opt";

// The solver object for one of "couenne", "bonmin", "ipopt", "highs" and
// "scip", checked for availability (a failed check is reported and raises).
py::object make_solver(const ModuleGlobals& g, py::handle solver);

// Whether `time_limit` is a positive finite int or float; reports the
// refusal through error() and answers false otherwise.
bool time_limit_accepted(const ModuleGlobals& g, py::handle time_limit);

// The Gurobi route of solve_pyomo_model.
py::tuple solve_with_gurobi(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                            py::handle get_x, py::handle solver_params, py::handle live_callback,
                            py::handle analyzer_callback, py::handle start_time);

// The repeated solves of the other solvers with `opt` from make_solver.
py::tuple solve_repeatedly(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                           py::handle solver, py::handle get_x, py::handle solver_params, py::handle start_time,
                           py::handle opt);

// The solver's objective value as a whole number when it lies within ten
// times the feasibility tolerance of one.
py::object snapped(py::handle value, py::handle solver_params);
// The first active objective of the model: StopIteration when it has none.
py::object first_active_objective(const ModuleGlobals& g, py::handle pyomo_model);
// The "pyomo" logger quietened for the rest of the process.
void quieten_pyomo(const ModuleGlobals& g);
// Seconds since `start_time` on the module's clock.
py::object seconds_since(const ModuleGlobals& g, py::handle start_time);

// The integer variables a no-good cut ranges over, in the model's order.
py::list cut_variables(const ModuleGlobals& g, py::handle pyomo_model);
// Adds to the model a cut that forbids the current values of `int_vars`;
// false when no such cut can be built and the solves must end.
bool add_nogood_cut(const ModuleGlobals& g, py::handle pyomo_model, py::handle int_vars);

void define_catalogue(py::module_& m, const ModuleGlobals& g);

}  // namespace tovarin::solver
