// Gurobi through Pyomo's persistent interface: one optimisation, several
// solutions from Gurobi's solution pool.
#include "bind/checks.hpp"
#include "bind/text.hpp"
#include "bind/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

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

// Gurobi drives the optimisation and calls the callback itself; pool values
// are Gurobi's, as floats.
py::tuple solve_with_callback(const ModuleGlobals& g, py::handle p, py::handle c, py::handle get_x,
                              py::handle solver_params, py::handle opt, py::handle cb, py::handle start_time) {
    py::object gurobi_model = opt.attr("_solver_model");
    for (py::handle item : opt.attr("options").attr("items")()) {
        py::tuple pair = unpack_pair(item);
        gurobi_model.attr("setParam")(pair[0], pair[1]);
    }
    gurobi_model.attr("optimize")(cb);
    py::object GRB = g["GRB"];
    bool optimal = truthy(comparison(gurobi_model.attr("Status"), GRB.attr("OPTIMAL"), Py_EQ));
    py::object solving_time = seconds_since(g, start_time);
    py::object sol_count = gurobi_model.attr("SolCount");
    py::list solutions;
    if (equals(sol_count, py::int_(0))) return py::make_tuple(optimal, solutions, solving_time);
    py::object max_sols = smaller(sol_count, pool_size(solver_params));
    for (py::handle i : count_up_to(max_sols)) {
        gurobi_model.attr("setParam")(GRB.attr("Param").attr("SolutionNumber"), i);
        py::object obj_val = equals(i, py::int_(0)) ? gurobi_model.attr("ObjVal")
                                                    : gurobi_model.attr("getAttr")(GRB.attr("Attr").attr("PoolObjVal"));
        py::tuple read = unpack_pair(get_x(p, c, gurobi_model, opt));
        if (!read[0].is_none()) solutions.append(py::make_tuple(read[0], read[1], py::float_(obj_val)));
    }
    return py::make_tuple(optimal, solutions, solving_time);
}

// Pyomo drives the solve; values are snapped to whole numbers where they
// are within the tolerance of one.
py::tuple solve_plain(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model, py::handle get_x,
                      py::handle solver_params, py::handle opt, py::handle start_time) {
    py::object results = opt.attr("solve")(py::arg("tee") = false);
    py::object solving_time = seconds_since(g, start_time);
    py::object status = results.attr("solver");
    bool optimal = truthy(comparison(status.attr("status"), g["SolverStatus"].attr("ok"), Py_EQ)) &&
                   truthy(comparison(status.attr("termination_condition"), g["TerminationCondition"].attr("optimal"),
                                     Py_EQ));
    py::object sol_count = opt.attr("get_model_attr")("SolCount");
    py::list solutions;
    if (equals(sol_count, py::int_(0))) return py::make_tuple(optimal, solutions, solving_time);
    py::object gurobi_model = opt.attr("_solver_model");
    auto record = [&](py::handle obj_val) {
        py::tuple read = unpack_pair(get_x(p, c, gurobi_model, opt));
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
                            py::handle analyzer_callback, py::handle start_time) {
    py::object opt = g["pyo"].attr("SolverFactory")("gurobi_persistent");
    if (!truthy(opt.attr("available")()))
        g["error"]("Solver 'gurobi' is not available.", py::arg("raise_exception") = false,
                   py::arg("terminate") = true);
    opt.attr("set_instance")(pyomo_model);
    quieten_pyomo(g);
    py::object options = opt.attr("options");
    for (const auto& [key, name] : kGurobiOptions) {
        if (solver_params.contains(key)) options[name] = solver_params[py::str(key)];
    }
    if (truthy(analyzer_callback) || truthy(live_callback)) {
        py::handle cb = truthy(analyzer_callback) ? analyzer_callback : live_callback;
        return solve_with_callback(g, p, c, get_x, solver_params, opt, cb, start_time);
    }
    return solve_plain(g, p, c, pyomo_model, get_x, solver_params, opt, start_time);
}

}  // namespace tovarin::solver
