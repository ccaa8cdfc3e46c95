// tovarin.optimization.BlankModel: the Pyomo model kind for a problem given
// by its decision variables alone. Its model holds the bare variables and a
// constant objective; a fine-tuning step adds auxiliary binaries and a
// learned objective, and the read-back completes their bits through the
// fine-tuned core model.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/BlankModel/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(BlankModel, m) {
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_as(m, "pyomo.environ", "pyo");
    import_as(m, "gurobipy", "gurobipy");
    import_names(m, "tovarin.utils.utils", {"assert_error", "info", "error", "error_log"});
    import_names(m, "tovarin.optimization.Bounds", {"DecisionVars"});
    import_names(m, "tovarin.optimization.TovarinModel.CoreModel", {"Model"});

    ModuleGlobals g(m);
    py::object cls = make_class(m, "BlankModel");
    cls.attr("__doc__") =
        "The Pyomo model kind of bare decision variables: a model with the variables\n"
        "and a constant objective, whose solutions are read back through a fine-tuned\n"
        "core Model.\n\n"
        "BlankModel(maximize, python_objective_function, c, verbose, key). maximize\n"
        "(truth value: sense of the objective); python_objective_function (objective\n"
        "object with get_decision_vars); c (dict of constants); verbose (output\n"
        "level); key (non-empty str, account key). A key that is not a non-empty str\n"
        "shows its message and raises Exception(\"InternalErrorForwarding\").\n"
        "\n"
        "Attributes:\n"
        "    maximize: the sense of the objective.\n"
        "    python_objective_function: the objective object.\n"
        "    c (dict): the constants.\n"
        "    verbose: the output level.\n"
        "\n"
        "Args:\n"
        "    maximize (bool): the sense of the objective (its truth value counts).\n"
        "    python_objective_function (object): the objective object; its\n"
        "        get_decision_vars gives the decision variables.\n"
        "    c (dict): the constants.\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key, not empty.";
    add_model_repr(cls, {shown_attribute("maximize")});
    tovarin::blank_model::define_shell(cls, g);
    tovarin::blank_model::define_pyomo_model(cls, g);
    tovarin::blank_model::define_readback(cls, g);
}
