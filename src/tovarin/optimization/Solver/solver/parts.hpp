// tovarin.optimization.Solver.solver: the catalogue of solvers, their
// programs and time limits (catalogue.cpp), what solver_params may hold
// (params.cpp), the refusals of models a solver cannot take and the reading
// of solutions (outcomes.cpp), the Gurobi route (gurobi.cpp) and the
// repeated solves of the other solvers (repeated.cpp, nogood.cpp).
#pragma once
#include "bind/python/globals.hpp"

#include <optional>
#include <string>

namespace tovarin::solver {
namespace py = pybind11;
using bind::ModuleGlobals;

// The option file Couenne reads from the folder it runs in.
inline constexpr const char* kCouenneOptions = "couenne.opt";
// The attribute of a Couenne solver object naming the private folder that
// its program runs in and its option file is written to.
inline constexpr const char* kOptionsFolder = "options_folder";

// The names solve_pyomo_model serves, in the order its messages list them.
inline constexpr const char* kServedSolvers[] = {"gurobi", "highs", "scip", "couenne", "bonmin", "ipopt"};

// The solver object for one of "couenne", "bonmin", "ipopt", "highs" and
// "scip", checked for availability (a failed check is reported and raises).
py::object make_solver(const ModuleGlobals& g, py::handle solver);
// Whether the named solver can run here; asks quietly, never raises.
bool installed(const ModuleGlobals& g, const char* solver);

// The time limit as a plain int or float when it is a finite number greater
// than 0 (numpy's included), at most the largest limit every solver takes.
std::optional<py::object> plain_time_limit(py::handle time_limit);
// Whether `time_limit` passes plain_time_limit; reports the refusal through
// error() and answers false otherwise.
bool time_limit_accepted(const ModuleGlobals& g, py::handle time_limit);

// Refuses solver_params that is not a dict, and warns once about the keys
// that no solver reads.
void check_solver_params(const ModuleGlobals& g, py::handle solver_params);
// The checked time limit of solver_params as plain_time_limit gives it;
// None when it is absent and not `required`. A missing or bad limit is
// reported and raises.
py::object checked_time_limit(const ModuleGlobals& g, py::handle solver_params, bool required);
// Whether `key` names one of Gurobi's own parameters.
bool is_gurobi_parameter(const ModuleGlobals& g, py::handle key);

// get_x(*arguments) as the pair (x, x_complete). A failure of the caller's
// get_x is shown once with its own traceback and leaves as the reported
// sentinel; an interrupt and the sentinel itself pass unchanged.
py::tuple read_solution(const ModuleGlobals& g, py::handle solver, py::handle get_x, const py::tuple& arguments);
// The one line of a solve that ended without a solution, at level 1.
void tell_no_solution(const ModuleGlobals& g, py::handle solver, const std::string& reason);
// What `solver` cannot take in this model, judged by its structure alone
// (products, nonlinear expressions, integer variables).
std::optional<std::string> what_cannot_take(const ModuleGlobals& g, py::handle solver, py::handle pyomo_model);
// The text of the solver's refusal when `caught` is one: an incompatible
// model, an expression it does not know, a model beyond its licence.
std::optional<std::string> refusal_text(const py::error_already_set& caught);
// Reports that `solver` cannot take `what`, with the installed solvers that
// can take the model, and raises the reported sentinel.
[[noreturn]] void refuse_model(const ModuleGlobals& g, py::handle solver, py::handle pyomo_model,
                               const std::string& what);

// The Gurobi route of solve_pyomo_model; `time_limit` is the checked limit
// or None.
py::tuple solve_with_gurobi(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                            py::handle get_x, py::handle solver_params, py::handle live_callback,
                            py::handle analyzer_callback, py::handle start_time, py::handle time_limit);

// The repeated solves of the other solvers with `opt` from make_solver and
// the checked time limit.
py::tuple solve_repeatedly(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                           py::handle solver, py::handle get_x, py::handle solver_params, py::handle start_time,
                           py::handle opt, py::handle time_limit);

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
