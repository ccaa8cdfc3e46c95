// tovarin.optimization.Finetuning.Tovarin: a core surrogate model trained on
// chosen solutions whose clause weights correct a user's Pyomo objective,
// blended with it by a weight chosen on validation data.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/Finetuning/Tovarin/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// The body runs when the module is loaded, so an import that fails here stops the load before the
// class exists. The imports come first because they set the names on m, and the class is then
// built and filled on that same module.
TOVARIN_MODULE(Tovarin, m) {
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_as(m, "json", "json");
    import_as(m, "traceback", "traceback");
    import_as(m, "os", "os");
    import_names(m, "tovarin.optimization.TovarinModel.CoreModel", {"Model"});
    import_names(m, "tovarin.utils.utils", {"error", "assert_error", "info", "error_log", "warning"});
    import_as(m, "pyomo.environ", "pyo");
    import_names(m, "pyomo.environ", {"Var", "Objective", "ConstraintList", "Binary"});
    import_names(m, "scipy.optimize", {"minimize_scalar"});

    // Built after the imports, and handed to the three define calls below, so that the methods
    // they attach share one view of this module's names.
    ModuleGlobals g(m);
    py::object cls = make_class(m, "FinetuningModelTovarin");
    // With alpha 0.75, an objective of 8 and a clause term of 2, the blend described here is 0.75
    // * 8 + 0.25 * 2 = 6.5 when maximising and 0.75 * 8 - 0.25 * 2 = 5.5 when minimising. At alpha
    // 1 the clause term drops out.
    cls.attr("__doc__") =
        "A model kind's Pyomo objective blended with learned clause weights: alpha\n"
        "times the objective plus (or minus, when minimising) 1 - alpha times the\n"
        "learned clause-weight term.\n\n"
        "FinetuningModelTovarin(python_objective_function, c, maximize, verbose, key,\n"
        "mainModelType, params={}). python_objective_function (objective object with\n"
        "get_decision_vars); c (dict of constants); maximize (truth value); verbose\n"
        "(output level); key (str, account key); mainModelType (int, the kind of main\n"
        "model being fine-tuned); params (dict of core Model settings, default empty;\n"
        "num_reasoning_cycles is always 2, train_val_split 0.85 and buffer 0.05\n"
        "unless given). The core Model it builds reports its own failures (\"Init\n"
        "failed. Please contact\" and the support address) and raises\n"
        "Exception(\"InternalErrorForwarding\").\n"
        "\n"
        "Attributes:\n"
        "    python_objective_function: the objective object.\n"
        "    c (dict): the constants.\n"
        "    maximize: the sense of the objective.\n"
        "    verbose: the output level.\n"
        "    key (str): the account key.\n"
        "    mainModelType (int): the kind of main model being fine-tuned.\n"
        "    alpha (float): the blend weight of the objective.\n"
        "    finetunedModel (tovarin.optimization.TovarinModel.CoreModel.Model): the core model of the clause\n"
        "        weights.\n"
        "\n"
        "Args:\n"
        "    python_objective_function (object): the objective object, with get_decision_vars.\n"
        "    c (dict): the constants.\n"
        "    maximize (bool): whether the objective is maximised (its truth value counts).\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key.\n"
        "    mainModelType (int): the kind of main model being fine-tuned.\n"
        "    params (dict, default {}): the core Model's settings; num_reasoning_cycles is always 2,\n"
        "        train_val_split 0.85 and buffer 0.05 unless given.";
    // The names in quotes are looked up as attributes of the instance, so renaming mainModelType,
    // alpha or finetunedModel in the methods means renaming them here too. The trained entry is
    // derived from finetunedModel rather than read from an attribute of its own.
    add_model_repr(cls, {shown_attribute("mainModelType"), shown_attribute("alpha"), shown_held("trained", "finetunedModel", py::bool_(false))});
    // The three calls fill the same class object. They take it as a plain handle that owns
    // nothing, so cls must stay alive until the last one returns.
    tovarin::blended::define_model(cls, g);
    tovarin::blended::define_clause_term(cls, g);
    tovarin::blended::define_blend_weight(cls, g);
}
