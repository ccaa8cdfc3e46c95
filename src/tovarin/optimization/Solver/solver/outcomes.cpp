// How a solve says what went wrong: the caller's get_x failing on a
// solution or giving none, a model the chosen solver cannot take, and a
// solve that ended without any solution, named by its termination condition
// as Pyomo names it whichever solver ran.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <vector>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// What a model asks of a solver.
struct ModelTraits {
    bool integers = false;
    bool nonlinear = false;
    bool quadratic_objective = false;
    bool quadratic_constraints = false;
};

// The polynomial degree of an expression or a plain number; -1 when it is
// not a polynomial.
int degree_of(py::handle expression) {
    py::object degree =
        py::module_::import("pyomo.core.expr.numvalue").attr("polynomial_degree")(expression);
    return degree.is_none() ? -1 : degree.cast<int>();
}

ModelTraits traits_of(const ModuleGlobals& g, py::handle pyomo_model) {
    py::object pyo = g["pyo"];
    ModelTraits traits;
    for (py::handle objective : pyomo_model.attr("component_data_objects")(pyo.attr("Objective"),
                                                                            py::arg("active") = true)) {
        const int degree = degree_of(objective.attr("expr"));
        traits.nonlinear = traits.nonlinear || degree < 0;
        traits.quadratic_objective = traits.quadratic_objective || degree == 2;
    }
    for (py::handle constraint : pyomo_model.attr("component_data_objects")(pyo.attr("Constraint"),
                                                                             py::arg("active") = true)) {
        const int degree = degree_of(constraint.attr("body"));
        traits.nonlinear = traits.nonlinear || degree < 0;
        traits.quadratic_constraints = traits.quadratic_constraints || degree == 2;
    }
    for (py::handle var : pyomo_model.attr("component_data_objects")(pyo.attr("Var"))) {
        if (py::bool_(var.attr("is_integer")()) && !py::bool_(var.attr("is_fixed")())) {
            traits.integers = true;
            break;
        }
    }
    return traits;
}

// What the solver cannot take of a model with these traits. HiGHS solves
// linear models with or without integers and convex quadratic objectives
// over continuous variables; Gurobi, through Pyomo, everything up to
// quadratic; SCIP, Couenne and Bonmin all. Ipopt shares the road of Couenne
// and Bonmin but not their branch and bound, so it alone is told by name: it
// takes no integer variables.
std::optional<std::string> cannot_take(Road road, std::string_view solver, const ModelTraits& traits) {
    switch (road) {
    case Road::highs:
        if (traits.nonlinear) return "nonlinear expressions";
        if (traits.quadratic_constraints) return "quadratic constraints";
        if (traits.quadratic_objective && traits.integers)
            return "products of variables in a model with integer variables";
        break;
    case Road::gurobi_pool:
        if (traits.nonlinear) return "nonlinear expressions";
        break;
    case Road::coin_program:
        if (solver == "ipopt" && traits.integers) return "integer variables";
        break;
    case Road::scip:
        break;
    }
    return std::nullopt;
}

// How a refusal names an installed solver that can take the model: what
// Gurobi takes, its licence may still hold to a size.
std::string shown_alternative(const ServedSolver& served) {
    switch (served.road) {
    case Road::gurobi_pool:
        return cat(served.name, " (within its licence's limits)");
    case Road::coin_program:
    case Road::highs:
    case Road::scip:
        break;
    }
    return served.name;
}

// "; of the installed solvers, a, b and c can." or "; none of the
// installed solvers can."
std::string installed_alternatives(const ModuleGlobals& g, std::string_view refusing, const ModelTraits& traits) {
    std::vector<std::string> names;
    for (const ServedSolver& served : kServedSolvers) {
        if (refusing == served.name || cannot_take(served.road, served.name, traits) || !installed(g, served))
            continue;
        names.push_back(shown_alternative(served));
    }
    if (names.empty()) return "; none of the installed solvers can.";
    std::string out = "; of the installed solvers, ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out + " can.";
}

// Whether `caught` is how the Pyomo interface of `road` refuses a model it
// cannot take.
bool refused_on(Road road, const py::error_already_set& caught) {
    py::handle value = caught.value();
    const std::string kind = py::type::handle_of(value).attr("__name__").cast<std::string>();
    switch (road) {
    case Road::gurobi_pool:
        // gurobi_persistent's own error at an expression beyond quadratic,
        // and gurobipy's at a model beyond the size its licence allows.
        return kind == "DegreeError" ||
               (kind == "GurobiError" && equals(attribute_or(value, "errno", py::none()), py::int_(10010)));
    case Road::highs:
        // pyomo.contrib.solver.solvers.highs, at what HiGHS cannot hold.
        return kind == "IncompatibleModelError";
    case Road::scip:
        // The expression walk of scip_direct (its library in process).
        return caught.matches(PyExc_NotImplementedError) &&
               text(value).rfind("unrecognized expression type", 0) == 0;
    case Road::coin_program:
        break;
    }
    // The COIN-OR programs are handed every model as an NL file: they raise
    // nothing of their own at one they cannot take.
    return false;
}

// repr(value) cut short as reprlib cuts it, on one line.
std::string short_repr(py::handle value) {
    return first_line(py::module_::import("reprlib").attr("repr")(value));
}

std::string without_final_newline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Lets an interrupt, an exit request and the reported sentinel (with its
// notes) leave as they came; reports anything else with `message` and its
// traceback.
[[noreturn]] void report_read_failure(const ModuleGlobals& g, py::error_already_set& caught,
                                      const std::string& message) {
    if (!caught.matches(PyExc_Exception)) throw std::move(caught);
    if (is_forwarding(caught)) forward_sentinel(caught);
    g.error(message);
    raise_forwarding();
}

// Pyomo's termination condition for each HiGHS model status, as Pyomo's
// HiGHS interface and its legacy results give it.
constexpr std::pair<const char*, const char*> kHighsConditions[] = {
    {"kOptimal", "optimal"},
    {"kInfeasible", "infeasible"},
    {"kUnboundedOrInfeasible", "infeasibleOrUnbounded"},
    {"kUnbounded", "unbounded"},
    {"kTimeLimit", "maxTimeLimit"},
    {"kIterationLimit", "maxIterations"},
    {"kSolutionLimit", "maxIterations"},
    {"kObjectiveBound", "minFunctionValue"},
    {"kObjectiveTarget", "minFunctionValue"},
    {"kLoadError", "error"},
    {"kModelError", "error"},
    {"kPresolveError", "error"},
    {"kSolveError", "error"},
    {"kPostsolveError", "error"},
};

// The same for Gurobi's status codes, as Pyomo's Gurobi interfaces give them.
constexpr std::pair<const char*, const char*> kGurobiConditions[] = {
    {"OPTIMAL", "optimal"},
    {"INFEASIBLE", "infeasible"},
    {"INF_OR_UNBD", "infeasibleOrUnbounded"},
    {"UNBOUNDED", "unbounded"},
    {"CUTOFF", "minFunctionValue"},
    {"ITERATION_LIMIT", "maxIterations"},
    {"NODE_LIMIT", "maxEvaluations"},
    {"TIME_LIMIT", "maxTimeLimit"},
    {"SOLUTION_LIMIT", "unknown"},
    {"SUBOPTIMAL", "other"},
    {"USER_OBJ_LIMIT", "other"},
};

// The name of a HiGHS model status (kInfeasible, ...), if `opt` holds HiGHS.
std::optional<std::string> highs_status(const ModuleGlobals& g, py::handle opt) {
    std::optional<py::object> highs = held_foreign_name(g, opt, kHighsModel);
    if (!highs || highs->is_none() || !has_attribute(*highs, "getModelStatus")) return std::nullopt;
    return text(highs->attr("getModelStatus")().attr("name"));
}

// The condition Pyomo gives SCIP's status, if `opt` holds SCIP.
std::optional<std::string> scip_condition(const ModuleGlobals& g, py::handle opt) {
    std::optional<py::object> scip = held_foreign_name(g, opt, kScipModel);
    if (!scip || scip->is_none() || !has_attribute(*scip, "getStatus") || !foreign_name(g, kScipConditions) ||
        !has_attribute(opt, "_get_tc_map"))
        return std::nullopt;
    py::object results = py::module_::import("pyomo.contrib.solver.common.results");
    py::object condition = opt.attr("_get_tc_map")().attr("get")(scip->attr("getStatus")());
    py::object legacy = results.attr("legacy_termination_condition_map").attr("get")(condition);
    if (legacy.is_none()) return std::nullopt;
    return text(legacy);
}

}  // namespace

std::string first_line(py::handle value) {
    std::string all = text(value);
    return all.substr(0, all.find('\n'));
}

std::string termination_text(py::handle condition) { return cat("termination condition: ", condition); }

void tell_nothing_read(const ModuleGlobals& g, py::handle solver, long skipped) {
    g["warning"](1, cat("The ", solver, " solver found ", std::to_string(skipped),
                        skipped == 1 ? " solution" : " solutions",
                        ", but get_x gave no solution dict for any of them (None or an empty dict)."));
}

std::string gurobi_condition(const ModuleGlobals& g, py::handle status) {
    py::object statuses = g["GRB"];
    for (const auto& [name, condition] : kGurobiConditions)
        if (has_attribute(statuses, name) && equals(statuses.attr(name), status)) return condition;
    return "error";
}

std::optional<std::string> condition_without_solution(const ModuleGlobals& g, py::handle opt) {
    if (std::optional<std::string> status = highs_status(g, opt)) {
        if (*status == "kModelEmpty") return std::nullopt;
        for (const auto& [name, condition] : kHighsConditions)
            if (*status == name) return condition;
        return "unknown";
    }
    if (std::optional<std::string> condition = scip_condition(g, opt)) return condition;
    return "noSolution";
}

py::tuple read_solution(const ModuleGlobals& g, py::handle solver, py::handle get_x, const py::tuple& arguments) {
    py::object result;
    try {
        // The caller's own code, which may wait or give up the GIL.
        result = call_parking_at_exit(get_x, arguments);
    } catch (py::error_already_set& caught) {
        report_read_failure(g, caught,
                            cat("get_x failed on a solution of the ", solver, " solver:\n",
                                without_final_newline(traceback_text(caught))));
    }
    py::tuple pair;
    try {
        pair = unpack_pair(result);
    } catch (py::error_already_set& caught) {
        report_read_failure(g, caught,
                            cat("get_x must return the pair (x, x_complete), but its result on a solution of the ",
                                solver, " solver gives: ", text(caught.value())));
    }
    py::object x = pair[0];
    if (!x.is_none() && !is_dict(x)) {
        g.error(cat("get_x must return the pair (x, x_complete) with x a dict or None, but on a solution of the ",
                    solver, " solver it returned ", short_repr(result), ", whose x is of type ", type_text(x), "."));
        raise_forwarding();
    }
    return pair;
}

void tell_no_solution(const ModuleGlobals& g, py::handle solver, const std::string& reason) {
    g["warning"](1, cat("The ", solver, " solver found no solution (", reason, ")."));
}

std::optional<std::string> what_cannot_take(const ModuleGlobals& g, py::handle solver, py::handle pyomo_model) {
    const Road road = road_of(solver).value();
    const std::string name = text(solver);
    // A solver that takes every model needs no look at this one.
    if (!cannot_take(road, name, ModelTraits{true, true, true, true})) return std::nullopt;
    return cannot_take(road, name, traits_of(g, pyomo_model));
}

// Any road's refusal counts, whichever solver ran: the Gurobi route asks
// without naming its road.
std::optional<std::string> refusal_text(const py::error_already_set& caught) {
    for (const ServedSolver& served : kServedSolvers) {
        if (!refused_on(served.road, caught)) continue;
        const std::string said = first_line(caught.value());
        // Gurobi leaves the text of its licence's refusal empty where it
        // optimises on a thread other than the main one, as the front does.
        if (!said.empty() || served.road != Road::gurobi_pool) return said;
        return cat("a model larger than the size-limited licence allows, ", type_name(caught.value()), " ",
                   attribute_or(caught.value(), "errno", py::none()));
    }
    return std::nullopt;
}

void refuse_model(const ModuleGlobals& g, py::handle solver, py::handle pyomo_model, const std::string& what) {
    ModelTraits traits = traits_of(g, pyomo_model);
    g.error(cat("The ", solver, " solver cannot take ", what, installed_alternatives(g, text(solver), traits)));
    raise_forwarding();
}

}  // namespace tovarin::solver
