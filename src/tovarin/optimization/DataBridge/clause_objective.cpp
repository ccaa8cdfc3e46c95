#include "tovarin/optimization/DataBridge/clause_objective.hpp"

#include "bind/python/arrays.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/clause_objective.hpp"

#include <utility>
#include <vector>

namespace tovarin::data_bridge {
using namespace tovarin::bind;

namespace {

core::ClauseObjective gathered(const ModuleGlobals& g, py::handle Q, py::handle weights, py::handle x_mask,
                               std::int64_t n) {
    ContiguousArray<std::int64_t> table = contiguous<std::int64_t>(Q);
    if (table.ndim() != 2 || table.shape(1) != 2)
        raise(PyExc_ValueError,
              cat("the clause table must hold two literals per row, but got shape ", table.attr("shape")));
    ContiguousArray<double> w = contiguous<double>(weights);
    if (w.ndim() != 1)
        raise(PyExc_ValueError, cat("the clause weights must be one-dimensional, but got shape ", w.attr("shape")));
    py::object present = py::module_::import("operator").attr("ne")(g["np"].attr("asarray")(x_mask), 0);
    ContiguousArray<std::uint8_t> mask = contiguous<std::uint8_t>(present);
    if (mask.ndim() != 1)
        raise(PyExc_ValueError, cat("the mask must be one-dimensional, but got shape ", mask.attr("shape")));

    const core::ClauseTable view{table.data(), table.shape(0), 2};
    // Two literals and a weight read per row of the table.
    core::ClauseObjectiveResult result = run_without_gil(3.0 * double(table.shape(0)), [&] {
        return core::clause_objective(view, w.data(), w.shape(0), mask.data(), mask.shape(0), n);
    });
    switch (result.fault) {
        case core::ClauseObjectiveFault::too_few_weights:
            raise(PyExc_IndexError, cat("the clause table has ", py::int_(table.shape(0)), " rows but only ",
                                        py::int_(w.shape(0)), " weights"));
        case core::ClauseObjectiveFault::bad_literal:
            raise(PyExc_IndexError,
                  cat("clause ", py::int_(result.clause), " holds the literal ", py::int_(result.literal),
                      ", which names no element of ", py::int_(n), " bits (mask of ", py::int_(mask.shape(0)),
                      ")"));
        case core::ClauseObjectiveFault::none: break;
    }
    return std::move(result.objective);
}

}  // namespace

py::object clause_objective_expression(const ModuleGlobals& g, py::handle Q, py::handle weights, py::handle x_mask,
                                       std::int64_t n, py::handle variables) {
    core::ClauseObjective objective = gathered(g, Q, weights, x_mask, n);
    if (objective.kept == 0) return py::int_(0);

    py::module_ nodes = py::module_::import("pyomo.core.expr.numeric_expr");
    py::object monomial = nodes.attr("MonomialTermExpression");
    py::object product = nodes.attr("ProductExpression");
    std::vector<py::object> bit(static_cast<std::size_t>(n));
    auto variable = [&](std::int64_t i) -> const py::object& {
        py::object& v = bit[static_cast<std::size_t>(i)];
        if (!v) v = variables[py::int_(i)];
        return v;
    };

    py::list linear;
    linear.append(py::float_(objective.constant));
    for (std::int64_t i = 0; i < n; ++i) {
        const double c = objective.linear[static_cast<std::size_t>(i)];
        if (c != 0.0) linear.append(monomial(py::make_tuple(py::float_(c), variable(i))));
    }
    py::object linear_part = nodes.attr("LinearExpression")(linear);

    py::list terms;
    terms.append(linear_part);
    for (std::size_t t = 0; t < objective.quadratic.size(); ++t) {
        const double c = objective.quadratic[t];
        if (c == 0.0) continue;
        py::object left = monomial(py::make_tuple(py::float_(c), variable(objective.first[t])));
        terms.append(product(py::make_tuple(left, variable(objective.second[t]))));
    }
    if (py::len(terms) == 1) return linear_part;
    return nodes.attr("SumExpression")(terms);
}

}  // namespace tovarin::data_bridge
