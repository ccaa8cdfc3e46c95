// tovarin.optimization.DataBridge: the Pyomo model kind for problems given
// only as data. DataBridgeModel is a thin shell around one core surrogate
// model, which learns clause weights from tables of instances and chosen
// solutions; the shell writes those weights as a binary quadratic Pyomo
// model and reads solver answers back as solution dicts.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/DataBridge/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// Sets up the Python module when it is first imported. The imports come first and bind the names
// that the methods later look up as strings through ModuleGlobals, such as "pd", "Model" or
// "ConcreteModel", so a name changed here must change at its lookups too. The class is then
// created, documented and handed to three functions that attach its methods. Those methods share
// no C++ state: they meet in the Python attributes that the constructor writes on each instance.
TOVARIN_MODULE(DataBridge, m) {
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_names(m, "pyomo.environ", {"ConcreteModel", "Var", "Binary", "Objective", "maximize", "value"});
    import_names(m, "tovarin.utils.utils", {"assert_error", "info", "error", "error_log"});
    import_names(m, "tovarin.optimization.TovarinModel.CoreModel", {"Model"});
    // Bound as a whole module because get_x tests its argument against gurobipy.Model first, so
    // the name is looked up even when a plain Pyomo model is read back.
    import_as(m, "gurobipy", "gurobipy");

    // The method lambdas capture g by value, so they do not depend on this local once the module's
    // initialisation has returned.
    ModuleGlobals g(m);
    py::object cls = make_class(m, "DataBridgeModel");
    cls.attr("__doc__") =
        "The Pyomo model kind learned from data: solved instances in, a binary Pyomo\n"
        "model per new instance out.\n\n"
        "compile trains, get_pyomo_model writes a model, get_x reads its solution\n"
        "back; to add constraints, find a variable's bits in binary_aux through the\n"
        "core model's dataset_linearizer (linearizer_X.starts and lengths).\n"
        "\n"
        "Args:\n"
        "    python_objective_function (object with get_decision_vars(p, c)): the objective\n"
        "        object whose get_decision_vars(p, c) declares the variables.\n"
        "    c (dict): the constants.\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key, not empty.\n"
        "    params (dict, default {}): training settings for the core Model.\n"
        "\n"
        "Raises:\n"
        "    Exception: \"InternalErrorForwarding\", after a key that is not a non-empty\n"
        "        str has shown its message.\n"
        "\n"
        "Attributes:\n"
        "    python_objective_function (object with get_decision_vars(p, c)): the objective object.\n"
        "    c (dict): the constants.\n"
        "    verbose: the output level.\n"
        "    mainTovarinModel (tovarin.optimization.TovarinModel.CoreModel.Model): the core model that learns.\n"
        "\n"
        "Args:\n"
        "    python_objective_function (object with get_decision_vars(p, c)): the objective object whose\n"
        "        get_decision_vars(p, c) declares the variables.\n"
        "    c (dict): the constants.\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key, not empty.\n"
        "    params (dict, default {}): the training settings of the core Model.";
    // Both entries are tied to the field mainTovarinModel by its name, so renaming that field in
    // the constructor means renaming it here.
    add_model_repr(cls, {shown_held("trained", "mainTovarinModel", py::bool_(false)),
                         shown_held("variables", "mainTovarinModel")});
    // The three groups add different method names to the class, so none replaces a method of
    // another.
    tovarin::data_bridge::define_shell(cls, g);
    tovarin::data_bridge::define_pyomo_model(cls, g);
    tovarin::data_bridge::define_readback(cls, g);
}
