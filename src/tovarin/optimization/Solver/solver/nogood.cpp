// The no-good cut: after a solution, the integer variables must move by at
// least one in total, so the next solve cannot return the same assignment.
//
// Binaries take the classic term (v where v* = 0, 1 - v where v* = 1), which
// is |v - v*| exactly. A bounded general integer gets a deviation d with a
// binary direction z and M = 2(u - l):
//     d <= v - v* + M(1 - z),   d <= v* - v + M z,
// so d can reach |v - v*| and no more. Deviations bounded only from below
// would hold for every assignment, the last one included, and cut nothing.
// An integer without finite bounds admits no exact linear cut at all.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

constexpr const char* kCutPrefix = "_nogood";
constexpr const char* kDirectionPrefix = "___z_";

// A direction variable of an earlier cut: a top-level "___z_<k>".
bool is_cut_direction(py::handle var, py::handle pyomo_model) {
    py::object component = var.attr("parent_component")();
    std::string name = text(component.attr("local_name"));
    std::string prefix = kDirectionPrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return component.attr("parent_block")().is(pyomo_model);
}

bool finite(py::handle bound) {
    return !bound.is_none() && std::isfinite(PyFloat_AsDouble(py::float_(py::reinterpret_borrow<py::object>(bound)).ptr()));
}

// The number of constraint components whose name starts with "_nogood":
// the next cut's number.
py::int_ next_cut_number(const ModuleGlobals& g, py::handle pyomo_model) {
    long count = 0;
    for (py::handle component : pyomo_model.attr("component_objects")(g["pyo"].attr("Constraint"))) {
        if (py::bool_(component.attr("name").attr("startswith")(kCutPrefix))) ++count;
    }
    return py::int_(count);
}

}  // namespace

py::list cut_variables(const ModuleGlobals& g, py::handle pyomo_model) {
    py::list out;
    for (py::handle var : pyomo_model.attr("component_data_objects")(g["pyo"].attr("Var"))) {
        if (py::bool_(var.attr("is_integer")()) && !py::bool_(var.attr("is_fixed")()) &&
            !is_cut_direction(var, pyomo_model))
            out.append(var);
    }
    return out;
}

bool add_nogood_cut(const ModuleGlobals& g, py::handle pyomo_model, py::handle int_vars) {
    std::size_t n = py::len(int_vars);
    if (n == 0) return false;  // nothing to tell two solutions apart by
    for (py::handle var : int_vars) {
        if (!finite(var.attr("lb")) || !finite(var.attr("ub"))) {
            g["warning"](1, cat("No-good cuts need finite bounds on every integer variable, but '", var.attr("name"),
                                "' is unbounded; returning the solutions found so far."));
            return false;
        }
    }
    py::object pyo = g["pyo"];
    py::object round = builtin("round");
    std::vector<py::object> targets;
    std::vector<bool> binary;
    py::list general;
    for (py::handle var : int_vars) {
        targets.push_back(py::int_(round(pyo.attr("value")(var))));
        bool is_binary = compare(var.attr("lb"), py::int_(0), Py_GE) && compare(var.attr("ub"), py::int_(1), Py_LE);
        if (!is_binary) general.append(py::int_(binary.size()));
        binary.push_back(is_binary);
    }

    py::int_ k = next_cut_number(g, pyomo_model);
    py::object cut = pyo.attr("ConstraintList")();
    pyomo_model.attr("add_component")(cat("_nogood_", k), cut);
    py::object deviation = pyo.attr("Var")(builtin("range")(n), py::arg("within") = pyo.attr("NonNegativeReals"));
    pyomo_model.attr("add_component")(cat("___d_", k), deviation);
    py::object direction;
    if (py::len(general) > 0) {
        direction = pyo.attr("Var")(general, py::arg("domain") = pyo.attr("Binary"));
        pyomo_model.attr("add_component")(cat(kDirectionPrefix, k), direction);
    }

    py::object one = py::int_(1);
    py::object total = py::int_(0);
    for (std::size_t i = 0; i < n; ++i) {
        py::object var = int_vars[py::int_(i)];
        const py::object& target = targets[i];
        if (binary[i]) {
            total = total + (equals(target, py::int_(0)) ? var : one - var);
            continue;
        }
        py::object d = deviation[py::int_(i)];
        py::object z = direction[py::int_(i)];
        py::object big_m = py::int_(2) * (var.attr("ub") - var.attr("lb"));
        cut.attr("add")(comparison(d, var - target + big_m * (one - z), Py_LE));
        cut.attr("add")(comparison(d, target - var + big_m * z, Py_LE));
        total = total + d;
    }
    cut.attr("add")(comparison(total, one, Py_GE));
    return true;
}

}  // namespace tovarin::solver
