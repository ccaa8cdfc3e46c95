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

namespace {

// variables=: the decision variables' names, once the solutions' layout is
// known (the solution linearizer's columns).
ShownField shown_variables() {
    // Each lookup defaults to None, and asking None for the next attribute gives None again. A
    // model with no layout therefore falls through to the single test at the end, and showing an
    // untrained model does not raise.
    return {"variables", [](py::handle self) -> py::object {
                py::object layout = py::getattr(self, "dataset_linearizer", py::none());
                py::object solutions = py::getattr(layout, "linearizer_X", py::none());
                py::object names = py::getattr(solutions, "columns", py::none());
                // The null py::object is distinct from Python's None: it says there is no value to
                // hand over, whereas None would itself be a value.
                if (names.is_none()) return py::object();
                // The columns may be some other iterable, so they are turned into a plain Python
                // list for showing.
                return py::list(names);
            }};
}

}  // namespace

// The names bound here are the ones the methods later ask for as g["..."]. Those lookups sit in
// the method bodies, so a name dropped from this list would be missed when a method reaches it,
// not while the class is being put together.
TOVARIN_MODULE(CoreModel, m) {
    // This is the inner model for mode -1, built by inner_model without the maximize setting.
    import_names(m, "tovarin.optimization.TovarinModel.BitModel2", {"BitModel2"});
    // Finetuning has two uses: inner_model builds it for modes 0 to 3, and has_preference_network
    // tests the held model against it. Both must see the same class, or prediction would take the
    // wrong branch.
    import_names(m, "tovarin.optimization.Finetuning.TuningNets", {"Finetuning"});
    import_as(m, "numpy", "np");
    import_as(m, "torch", "torch");
    import_as(m, "os", "os");
    import_as(m, "traceback", "traceback");
    // The constructor makes two of these, and a load makes two more, which replace the old pair
    // only after every part has loaded.
    import_names(m, "tovarin.optimization.Bounds", {"Dataset_Linearizer"});
    import_as(m, "json", "json");
    import_as(m, "tovarin.utils.PublicTools", "PublicTools");
    // The name pd is needed by as_dict, which looks up Series there to recognise an instance or
    // solution passed as a pandas Series.
    import_as(m, "pandas", "pd");
    // The constructor builds it with the caller's params; a load builds it with an empty dict and
    // then fills it from its member of the text.
    import_names(m, "tovarin.optimization.TovarinModel.ProposalNet", {"ProposalNet"});
    // The name warning serves both the unknown params keys and the hint given when a prediction
    // fails.
    import_names(m, "tovarin.utils.utils",
                 {"error", "assert_error", "info", "warning", "error_log", "xor_encrypt", "xor_decrypt"});

    // This object is local to the init function, so method lambdas must capture it by value; a
    // captured reference would dangle once the import ends.
    ModuleGlobals g(m);
    // The class starts without the model's own methods; the define_ calls below attach them to
    // this same object, so it must exist before them.
    py::object cls = make_class(m, "Model");
    cls.attr("__doc__") =
        "The core surrogate model: the engine behind every learned model kind.\n\n"
        "Model(python_objective_function, c, params, key, verbose,\n"
        "finetuning_mode=-1, maximize=True). python_objective_function (the objective\n"
        "object whose get_decision_vars(p, c) declares the variables, or None); c\n"
        "(dict of constants); params (dict of settings: train_val_split 0.95,\n"
        "intraBatchOptimization, and the settings of ProposalNet and of the inner\n"
        "model); key (str, account key); verbose (output level); finetuning_mode (-1:\n"
        "learn from good solutions with BitModel2; 0 to 3: learn from preferences\n"
        "with Finetuning, 1 and 3 with two literals per clause, 0 and 1 with one\n"
        "weight vector for all instances); maximize (bool). It owns two\n"
        "Dataset_Linearizers, a ProposalNet and the inner model. Any other failure\n"
        "shows \"Init failed. Please contact\" and the support address,\n"
        "files a failure record under key and raises\n"
        "Exception(\"InternalErrorForwarding\"). Ctrl-C prints \"Keyboard Interrupt by\n"
        "user.\" and ends the process.\n"
        "\n"
        "Attributes:\n"
        "    python_objective_function: the objective object, or None.\n"
        "    c (dict): the constants.\n"
        "    key (str): the account key.\n"
        "    verbose: the output level.\n"
        "    finetuning_mode (int): -1, or the preference-training type 0 to 3.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    train_val_split (float): the share of rows used for training.\n"
        "    dataset_linearizer (tovarin.optimization.Bounds.Dataset_Linearizer): the layout of the selected\n"
        "        instance columns and the solutions.\n"
        "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the layout over all\n"
        "        instance columns.\n"
        "    binary_only (bool): whether every decision variable is binary.\n"
        "    intraBatchOptimization: the setting intraBatchOptimization.\n"
        "    proposal_net (tovarin.optimization.TovarinModel.ProposalNet.ProposalNet): the proposal model.\n"
        "    tovarinModel: the inner model: a BitModel2, or a Finetuning model for preferences.\n"
        "\n"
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
    // trained= as the inner model shows it: whether it holds a network.
    add_model_repr(cls, {shown_attribute("finetuning_mode"), shown_held("trained", "tovarinModel", py::bool_(false)),
                         shown_variables()});
    // This attaches __init__, which sets the fields the other groups read, among them key,
    // binary_only and the two linearizers.
    tovarin::core_model::define_construction(cls, g);
    // Loading relies on a constructed model: it takes key, verbose and maximize from the existing
    // object, because the text does not hold them.
    tovarin::core_model::define_model_text(cls, g);
    tovarin::core_model::define_training(cls, g);
    // The three methods attached here belong together: get_value calls _get_value_lin as an
    // attribute of the model, so that one must be on the class under exactly this name.
    tovarin::core_model::define_prediction(cls, g);
}
