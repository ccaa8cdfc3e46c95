// DataBridgeModel.get_pyomo_model: the clause weights the core model
// predicts for one instance, written as a binary quadratic Pyomo model to
// maximise (minus the weight of the false clauses over present elements).
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "bind/store/staging.hpp"
#include "tovarin/optimization/DataBridge/clause_objective.hpp"
#include "tovarin/optimization/DataBridge/parts.hpp"

namespace tovarin::data_bridge {
using namespace tovarin::bind;

namespace {

py::object build(py::handle self, const ModuleGlobals& g, py::handle p) {
    // One state of the core model throughout, whatever another thread loads.
    py::object core = consistent_view(self.attr("mainTovarinModel"));
    py::object cycles = core.attr("tovarinModel").attr("num_reasoning_cycles");
    g.check(equals(cycles, py::int_(2)), cat("'num_reasoning_cycles' == 2, but got ", cycles));
    py::object m = g["ConcreteModel"]();
    py::object objective = self.attr("python_objective_function");
    py::object c = self.attr("c");
    py::object weights = core.attr("predict")(objective, p, c, py::arg("just_weights") = true);
    py::object Q = core.attr("tovarinModel").attr("Q");
    py::object linearizer = core.attr("dataset_linearizer");
    py::object x_mask = linearizer.attr("get_x_mask")(p, c, objective);
    const std::int64_t n = static_cast<std::int64_t>(py::len(linearizer.attr("get_variable_types")()));
    py::handle range(reinterpret_cast<PyObject*>(&PyRange_Type));
    py::setattr(m, "binary_aux", g["Var"](range(n), py::arg("domain") = g["Binary"]));
    py::object expression = clause_objective_expression(g, Q, weights, x_mask, n, m.attr("binary_aux"));
    py::setattr(m, "objective", g["Objective"](py::arg("expr") = expression, py::arg("sense") = g["maximize"]));
    // Gurobi's pool search stalls on these small binary quadratic models,
    // with their many tied weights, once its presolve linearises the
    // products; the quadratic form itself gives the best few at once. The
    // solver front sets this on the model's own Gurobi solve.
    py::dict gurobi_params;
    gurobi_params["PreQLinearize"] = 0;
    py::setattr(m, "gurobi_params", gurobi_params);
    return m;
}

}  // namespace

void define_pyomo_model(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "get_pyomo_model",
        [g](py::object self, py::object p, py::object /*c*/, py::object /*pyomo_params*/) {
            // The constants given at construction hold; c and pyomo_params
            // are taken for the common signature only.
            p = series_as_dict(g, p);
            return guarded(g, self.attr(kKeyField), pyomo_model_failure(), pyomo_model_options(),
                           [&] { return build(self, g, p); });
        },
        py::arg("p"), py::arg("c"), py::arg("pyomo_params"),
        "Writes the clause weights predicted for one instance as a binary Pyomo model.\n\n"
        "Add constraints on binary_aux before solving. The model's attribute gurobi_params holds the Gurobi\n"
        "settings the solver front applies to its solve. Ctrl-C prints \"Keyboard interrupt.\" and ends the\n"
        "process.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (object): accepted, not read: the constants given at construction are used.\n"
        "    pyomo_params (object): accepted, not read.\n\n"
        "Returns:\n"
        "    pyomo.environ.ConcreteModel: one binary variable per flat solution element, binary_aux[i]\n"
        "        (Dataset_Linearizer's flat layout), and the objective \"objective\" to maximise.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"The model is not trained yet: train it, or load\n"
        "        a trained model's text, first.\" for a model never trained nor loaded (no failure record); for any\n"
        "        other failure, after showing \"Creating a Pyomo model failed. Please contact\" and the support\n"
        "        address and filing a failure record under the key.");
}

}  // namespace tovarin::data_bridge
