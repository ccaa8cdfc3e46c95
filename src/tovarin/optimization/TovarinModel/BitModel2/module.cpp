// tovarin.optimization.TovarinModel.BitModel2: the clause-weight model, which
// learns one weight per clause of k literals over the encoded solution bits
// and hands predicted weights to the weighted-clause search.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// The strings used with ModuleGlobals elsewhere, such as "Thinker", "inspect" and "get_Q", refer
// to the names bound here. Removing or renaming an import therefore compiles without complaint and
// fails only when the code that looks it up runs.
TOVARIN_MODULE(BitModel2, m) {
    import_as(m, "torch", "torch");
    import_as(m, "numpy", "np");
    import_names(m, "torch.optim", {"Adam"});
    // The result is not bound to a name. The import is there to load the submodule, since
    // importing scipy alone need not do so, and it then becomes reachable as scipy.special through
    // the global bound next.
    py::module_::import("scipy.special");
    import_as(m, "scipy", "scipy");
    import_as(m, "time", "time");
    import_names(m, "torch.utils.data", {"DataLoader", "TensorDataset"});
    // Loads the Architectures extension module, which defines both clause networks, so that module
    // must be importable before this one.
    import_names(m, "tovarin.optimization.TovarinModel.Architectures", {"Net_FF_binary", "Net_FF_binary_large"});
    // set_empty_state calls this class once for each new model, so every model has its own search
    // object.
    import_names(m, "tovarin.utils.InferenceEngine", {"Thinker"});
    import_names(m, "tovarin.optimization.TovarinModel.Saving", {"SavingJob"});
    // Each of these is bound under its own name, unlike numpy, which is bound as np.
    for (const char* name : {"io", "base64", "json", "pickle", "os", "copy", "traceback"}) import_as(m, name, name);
    import_names(m, "tovarin.utils.utils", {"error", "get_value"});
    // inspect serves check_objective_signature, which reads the objective's parameter names
    // through it.
    for (const char* name : {"tempfile", "string", "random", "types", "inspect"}) import_as(m, name, name);
    // get_Q and helper_function1 are called by load_text to rebuild the clause tables.
    // assert_error, error and the others are bound the same way, as globals of this module.
    import_names(m, "tovarin.utils.utils",
                 {"assert_error", "info", "warning", "log", "error_log", "helper_function1", "helper_function2",
                  "get_Q", "get_onehot_encoding", "find_max_reasoning_cycles", "xor_encrypt", "xor_decrypt"});

    // One handle over this module's globals is passed to all the define functions below. The
    // method lambdas copy it, so it may go out of scope when this block ends.
    ModuleGlobals g(m);
    // The model is made with make_class and not make_module_class, so it holds its network in an
    // attribute and is not built as a torch module itself.
    py::object cls = make_class(m, "BitModel2");
    // The defaults quoted in this text repeat the fallbacks in read_settings, once in the summary
    // and once under Args. A changed default has to be edited in all three places, as nothing ties
    // them together.
    cls.attr("__doc__") =
        "The clause-weight model: learns from (instance, good solution) pairs a\n"
        "weight for every clause of num_reasoning_cycles literals over the solution's\n"
        "bits, and searches solutions with those weights.\n\n"
        "BitModel2(params, key, verbose). params (dict; keys with defaults: nEpochs\n"
        "100, num_reasoning_cycles 2, nHiddens [128, 128, 128], batchSize 500, lr\n"
        "0.0013, output_type \"binary\" or \"categorical\", time_limit 0.03, val_freq 20,\n"
        "obj_function None, intraBatchOptimization True, filterSize 3, buffer 0.01,\n"
        "use_alternative_architecture False, numKernels 5, custom_neural_module None,\n"
        "num_predictions 1, offset 0); key (str, account key for failure records);\n"
        "verbose (output level). Makes its checkpoint folder log_dir in the temporary\n"
        "folder. A bad setting shows its message and raises\n"
        "Exception(\"InternalErrorForwarding\").\n"
        "\n"
        "Attributes:\n"
        "    key (str): the account key.\n"
        "    verbose: the output level.\n"
        "    device: the torch device the network runs on.\n"
        "    input_dim (int): the instance width; -1 until training.\n"
        "    output_dim (int): the solution width; -1 until training.\n"
        "    nEpochs (int): training epochs.\n"
        "    num_reasoning_cycles (int): literals per clause.\n"
        "    nHiddens (list): the hidden widths.\n"
        "    batchSize (int): rows per batch.\n"
        "    lr (float): the learning rate.\n"
        "    output_type (str): \"binary\" or \"categorical\".\n"
        "    log_dir (str): the checkpoint folder.\n"
        "    time_limit (float): seconds of each solution search.\n"
        "    val_freq (int): epochs between validations.\n"
        "    obj_function: the objective callable used in validation, or None.\n"
        "    intraBatchOptimization (bool): whether solutions are searched within a batch.\n"
        "    filterSize (int): the setting filterSize.\n"
        "    buffer (float): the setting buffer.\n"
        "    use_alternative_architecture (bool): whether the wide network is used.\n"
        "    numKernels (int): output heads of the wide network.\n"
        "    custom_neural_module: the user's torch module for the hidden part, or None.\n"
        "    use_custom_neural_module (bool): whether custom_neural_module is used.\n"
        "    num_predictions (int): solutions searched per prediction.\n"
        "    offset (int): the setting offset.\n"
        "    num_categories (int): categories per element of a categorical output.\n"
        "    output_dim_encoded (int): encoded solution bits.\n"
        "    numClauses (int): the number of clauses.\n"
        "    alpha: the setting alpha.\n"
        "    Q: the clauses' literals once the network is made; None before.\n"
        "    saved_weights: the weights of the last prediction; None before.\n"
        "    all_clauses: every clause once the network is made; None before.\n"
        "    thinker (tovarin.utils.InferenceEngine.Thinker): the clause-weight search.\n"
        "\n"
        "Args:\n"
        "    params (dict): the settings; keys with defaults: nEpochs 100, num_reasoning_cycles 2, nHiddens [128,\n"
        "        128, 128], batchSize 500, lr 0.0013, output_type \"binary\" or \"categorical\", time_limit 0.03,\n"
        "        val_freq 20, obj_function None, intraBatchOptimization True, filterSize 3, buffer 0.01,\n"
        "        use_alternative_architecture False, numKernels 5, custom_neural_module None, num_predictions 1,\n"
        "        offset 0.\n"
        "    key (str): the account key, for failure records.\n"
        "    verbose (int): the output level, 0, 1 or 2.";
    // _BitModel2__model is the form Python gives to an attribute written as __model inside a class
    // named BitModel2. The string depends on the class name, so renaming the class would call for
    // a new string here.
    add_model_repr(cls, {shown_attribute("output_type"), shown_attribute("num_reasoning_cycles"), shown_when_set("trained", "_BitModel2__model")});
    // This and the calls below all extend the same class object, so the methods reach each other
    // only through attributes of self. Construction supplies __init__, which gives those
    // attributes their first values.
    tovarin::bitmodel::define_construction(cls, g);
    tovarin::bitmodel::define_model_text(cls, g);
    tovarin::bitmodel::define_setup(cls, g);
    tovarin::bitmodel::define_training(cls, g);
    tovarin::bitmodel::define_prediction(cls, g);
}
