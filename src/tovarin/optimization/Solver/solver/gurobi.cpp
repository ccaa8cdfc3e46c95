// Gurobi through Pyomo's persistent interface: one optimisation, several
// solutions from Gurobi's solution pool.
#include "bind/python/checks.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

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

bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// int(solver_params.get("PoolSolutions", 1))
py::object pool_size(py::handle solver_params) {
    return py::int_(solver_params.attr("get")("PoolSolutions", 1));
}

py::object smaller(py::handle a, py::handle b) { return py::module_::import("builtins").attr("min")(a, b); }

py::object count_up_to(py::handle n) { return py::module_::import("builtins").attr("range")(n); }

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

// The name Gurobi gives its status code, e.g. "INFEASIBLE".
std::string status_name(const ModuleGlobals& g, py::handle status) {
    py::object statuses = g["GRB"].attr("Status");
    for (py::handle name : py::module_::import("builtins").attr("dir")(statuses)) {
        if (text(name).rfind("_", 0) == 0) continue;
        if (equals(statuses.attr(name), status)) return text(name);
    }
    return text(status);
}

// An unbounded model: the points Gurobi holds then are no solutions.
bool unbounded(const ModuleGlobals& g, py::handle status) {
    py::object GRB = g["GRB"];
    return equals(status, GRB.attr("UNBOUNDED")) || equals(status, GRB.attr("INF_OR_UNBD"));
}

// Gurobi's settings for this solve: those the model carries for itself,
// then the front's keys in their fixed order under Gurobi's names, then
// Gurobi's own parameter names given in solver_params. Nothing goes to
// Gurobi's default environment.
void set_options(const ModuleGlobals& g, py::handle opt, py::handle pyomo_model, py::handle solver_params,
                 py::handle time_limit) {
    py::object options = opt.attr("options");
    py::object carried = py::getattr(pyomo_model, "gurobi_params", py::none());
    if (is_dict(carried)) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(carried))
            if (is_gurobi_parameter(g, key)) options[key] = value;
    }
    for (const auto& [key, name] : kGurobiOptions) {
        if (!solver_params.contains(key)) continue;
        options[name] = equals(py::str(key), py::str("time_limit")) ? py::reinterpret_borrow<py::object>(time_limit)
                                                                   : py::object(solver_params[py::str(key)]);
    }
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(solver_params)) {
        if (!is_gurobi_parameter(g, key)) continue;
        if (equals(key, py::str("TimeLimit"))) {
            if (!time_limit_accepted(g, value)) raise_forwarding();
            options[key] = *plain_time_limit(value);
        } else {
            options[key] = value;
        }
    }
}

// Gurobi drives the optimisation and calls the callback itself; pool values
// are Gurobi's, as floats.
py::tuple solve_with_callback(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                              py::handle get_x, py::handle solver_params, py::handle opt, py::handle cb,
                              py::handle start_time) {
    py::object gurobi_model = opt.attr("_solver_model");
    for (py::handle item : opt.attr("options").attr("items")()) {
        py::tuple pair = unpack_pair(item);
        gurobi_model.attr("setParam")(pair[0], pair[1]);
    }
    refusing(g, pyomo_model, [&] { return gurobi_model.attr("optimize")(cb); });
    py::object GRB = g["GRB"];
    bool optimal = truthy(comparison(gurobi_model.attr("Status"), GRB.attr("OPTIMAL"), Py_EQ));
    py::object solving_time = seconds_since(g, start_time);
    py::object sol_count = gurobi_model.attr("SolCount");
    py::list solutions;
    if (equals(sol_count, py::int_(0)) || unbounded(g, gurobi_model.attr("Status"))) {
        tell_no_solution(g, py::str(kGurobi), cat("Gurobi status: ", status_name(g, gurobi_model.attr("Status"))));
        return py::make_tuple(optimal, solutions, solving_time);
    }
    py::object max_sols = smaller(sol_count, pool_size(solver_params));
    for (py::handle i : count_up_to(max_sols)) {
        gurobi_model.attr("setParam")(GRB.attr("Param").attr("SolutionNumber"), i);
        py::object obj_val = equals(i, py::int_(0)) ? gurobi_model.attr("ObjVal")
                                                    : gurobi_model.attr("getAttr")(GRB.attr("Attr").attr("PoolObjVal"));
        py::tuple read = read_solution(g, py::str(kGurobi), get_x, py::make_tuple(p, c, gurobi_model, opt));
        if (!read[0].is_none()) solutions.append(py::make_tuple(read[0], read[1], py::float_(obj_val)));
    }
    return py::make_tuple(optimal, solutions, solving_time);
}

// Pyomo drives the solve; values are snapped to whole numbers where they
// are within the tolerance of one.
py::tuple solve_plain(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model, py::handle get_x,
                      py::handle solver_params, py::handle opt, py::handle start_time) {
    py::object results = refusing(g, pyomo_model, [&] { return opt.attr("solve")(py::arg("tee") = false); });
    py::object solving_time = seconds_since(g, start_time);
    py::object status = results.attr("solver");
    bool optimal = truthy(comparison(status.attr("status"), g["SolverStatus"].attr("ok"), Py_EQ)) &&
                   truthy(comparison(status.attr("termination_condition"), g["TerminationCondition"].attr("optimal"),
                                     Py_EQ));
    py::object sol_count = opt.attr("get_model_attr")("SolCount");
    py::list solutions;
    if (equals(sol_count, py::int_(0)) || unbounded(g, opt.attr("get_model_attr")("Status"))) {
        tell_no_solution(g, py::str(kGurobi), cat("termination condition: ", status.attr("termination_condition")));
        return py::make_tuple(optimal, solutions, solving_time);
    }
    py::object gurobi_model = opt.attr("_solver_model");
    auto record = [&](py::handle obj_val) {
        py::tuple read = read_solution(g, py::str(kGurobi), get_x, py::make_tuple(p, c, gurobi_model, opt));
        py::object value = snapped(obj_val, solver_params);
        if (!read[0].is_none()) solutions.append(py::make_tuple(read[0], read[1], value));
    };
    if (compare(sol_count, py::int_(1), Py_GT)) {
        py::object max_sols = smaller(py::int_(gurobi_model.attr("SolCount")), pool_size(solver_params));
        for (py::handle i : count_up_to(max_sols)) {
            gurobi_model.attr("Params").attr("SolutionNumber") = i;
            record(gurobi_model.attr("PoolObjVal"));
        }
    } else {
        record(g["pyo"].attr("value")(first_active_objective(g, pyomo_model)));
    }
    return py::make_tuple(optimal, solutions, solving_time);
}

}  // namespace

py::tuple solve_with_gurobi(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                            py::handle get_x, py::handle solver_params, py::handle live_callback,
                            py::handle analyzer_callback, py::handle start_time, py::handle time_limit) {
    py::object opt = g["pyo"].attr("SolverFactory")("gurobi_persistent");
    if (!truthy(opt.attr("available")()))
        g["error"]("Solver 'gurobi' is not available.", py::arg("raise_exception") = false,
                   py::arg("terminate") = true);
    refusing(g, pyomo_model, [&] { return opt.attr("set_instance")(pyomo_model); });
    quieten_pyomo(g);
    set_options(g, opt, pyomo_model, solver_params, time_limit);
    if (truthy(analyzer_callback) || truthy(live_callback)) {
        py::handle cb = truthy(analyzer_callback) ? analyzer_callback : live_callback;
        return solve_with_callback(g, p, c, pyomo_model, get_x, solver_params, opt, cb, start_time);
    }
    return solve_plain(g, p, c, pyomo_model, get_x, solver_params, opt, start_time);
}

}  // namespace tovarin::solver
