// tovarin.optimization.TovarinModel.CoreModel: the core surrogate model, the
// engine behind every learned model kind. It owns the two dataset
// linearizers, the proposal network and one inner clause-weight model, and
// trains, predicts, values and writes them as one model text.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(CoreModel, m) {
    import_names(m, "tovarin.optimization.TovarinModel.BitModel2", {"BitModel2"});
    import_names(m, "tovarin.optimization.Finetuning.TuningNets", {"Finetuning"});
    import_as(m, "numpy", "np");
    import_as(m, "torch", "torch");
    import_as(m, "os", "os");
    import_as(m, "traceback", "traceback");
    import_names(m, "tovarin.optimization.Bounds", {"Dataset_Linearizer"});
    import_as(m, "json", "json");
    import_as(m, "tovarin.utils.PublicTools", "PublicTools");
    import_as(m, "pandas", "pd");
    import_names(m, "tovarin.optimization.TovarinModel.ProposalNet", {"ProposalNet"});
    import_names(m, "tovarin.utils.utils",
                 {"error", "assert_error", "info", "warning", "error_log", "xor_encrypt", "xor_decrypt"});

    ModuleGlobals g(m);
    py::object cls = make_class(m, "Model");
    cls.attr("__doc__") =
        "The core surrogate model: the engine behind every learned model kind.\n\n"
        "It owns two Dataset_Linearizers, a ProposalNet and the inner model.\n\n"
        "Args:\n"
        "    python_objective_function (object or None): the objective object whose get_decision_vars(p, c)\n"
        "        declares the variables.\n"
        "    c (dict): the constants.\n"
        "    params (dict): the settings: train_val_split 0.95, intraBatchOptimization, and the settings of\n"
        "        ProposalNet and of the inner model.\n"
        "    key (str): the account key.\n"
        "    verbose (int): the output level.\n"
        "    finetuning_mode (int, default -1): -1 learns from good solutions with BitModel2; 0 to 3 learn from\n"
        "        preferences with Finetuning, 1 and 3 with two literals per clause, 0 and 1 with one weight vector\n"
        "        for all instances.\n"
        "    maximize (bool, default True): whether the objective is maximised.";
    add_model_repr(cls, {shown_attribute("finetuning_mode"), shown_core_trained(), shown_core_variables()});
    tovarin::core_model::define_construction(cls, g);
    tovarin::core_model::define_model_text(cls, g);
    tovarin::core_model::define_training(cls, g);
    tovarin::core_model::define_prediction(cls, g);
}
