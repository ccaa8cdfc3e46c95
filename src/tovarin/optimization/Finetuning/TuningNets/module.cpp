// tovarin.optimization.Finetuning.TuningNets: the preference networks, which
// learn one weight per clause from solutions that users chose over others.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(TuningNets, m) {
    // The names bound here are the keys that g[...] uses in the other sources: get_Q for the
    // clause table, and further down torch, scipy, nn and F. Renaming one breaks the lookup at the
    // time of the call, not when the module is compiled.
    import_names(m, "tovarin.utils.utils",
                 {"xor_encrypt", "xor_decrypt", "assert_error", "info", "log", "error_log", "helper_function1",
                  "get_Q"});
    import_as(m, "torch", "torch");
    import_as(m, "numpy", "np");
    import_names(m, "torch.optim", {"Adam"});
    // Importing scipy alone need not load its subpackages. clause_count reaches binom through
    // scipy.special, so the subpackage is imported explicitly; the returned module is not needed,
    // as the attribute on scipy is enough.
    py::module_::import("scipy.special");
    import_as(m, "scipy", "scipy");
    import_as(m, "time", "time");
    import_names(m, "torch.utils.data", {"DataLoader", "TensorDataset"});
    import_names(m, "tovarin.optimization.Finetuning.Saving", {"SavingJob"});
    for (const char* name : {"io", "os", "base64", "traceback"}) import_as(m, name, name);
    import_names(m, "tovarin.utils.utils", {"error", "get_value"});
    for (const char* name : {"tempfile", "string", "random", "pickle", "json"}) import_as(m, name, name);
    import_as(m, "torch.nn", "nn");
    import_as(m, "torch.nn.functional", "F");

    // Made before Learnable and Constant exist, yet build_network finds both through a copy of g.
    // The lookup therefore has to read the live module and not a snapshot taken here.
    ModuleGlobals g(m);
    // Adds the two network classes under the names build_network asks for. They are fetched only
    // when a network is built, so replacing the module attribute changes what later models use.
    tovarin::tuning::define_networks(m, g);
    py::object cls = make_class(m, "Finetuning");
    // Adjacent literals join into one string, so each line needs its own \n. The defaults named in
    // this text repeat those in read_settings and the __init__ docstring; change all three
    // together.
    cls.attr("__doc__") =
        "The preference model: learns clause weights from chosen versus alternative\n"
        "solutions.\n\n"
        "Finetuning(params, key, verbose, num_reasoning_cycles, is_const, maximize).\n"
        "params (dict of training settings, each with a default); key (str, account\n"
        "key for failure records); verbose (output level); num_reasoning_cycles (int,\n"
        "literals per clause); is_const (bool: one weight vector for all instances,\n"
        "else weights per instance); maximize (bool). Makes its checkpoint folder\n"
        "log_dir in the temporary folder. A bad setting shows its message and raises\n"
        "Exception(\"InternalErrorForwarding\").\n"
        "\n"
        "Attributes:\n"
        "    key (str): the account key.\n"
        "    verbose: the output level.\n"
        "    num_reasoning_cycles (int): literals per clause.\n"
        "    is_const (bool): one weight vector for all instances.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    device: the torch device the network runs on.\n"
        "    input_dim (int): the instance width; -1 until training.\n"
        "    output_dim (int): the solution width; -1 until training.\n"
        "    nEpochs (int): training epochs.\n"
        "    nHiddens (list): the hidden widths.\n"
        "    batchSize (int): rows per batch.\n"
        "    lr (float): the learning rate.\n"
        "    val_freq (int): epochs between validations.\n"
        "    output_type (str): \"binary\" or \"categorical\".\n"
        "    log_dir (str): the checkpoint folder.\n"
        "    num_categories (int): categories per element of a categorical output.\n"
        "    offset (int): the setting offset.\n"
        "    output_dim_encoded (int): encoded solution bits.\n"
        "    numClauses (int): the number of clauses.\n"
        "    Q: the clauses' literals once the network is made; None before.\n"
        "\n"
        "Args:\n"
        "    params (dict): the training settings, each with a default: nEpochs (100), nHiddens ([32]), batchSize\n"
        "        (500), lr (0.001), val_freq (10).\n"
        "    key (str): the account key, for failure records.\n"
        "    verbose (int): the output level.\n"
        "    num_reasoning_cycles (int): the literals per clause.\n"
        "    is_const (bool): one weight vector for all instances, else weights per instance.\n"
        "    maximize (bool): whether the objective is maximised.";
    // The last entry gives the mangled form of self.__model, as Python would spell it inside class
    // Finetuning. A rename of that attribute has to be carried over to this string by hand.
    add_model_repr(cls, {shown_attribute("num_reasoning_cycles"), shown_attribute("maximize"), shown_when_set("trained", "_Finetuning__model")});
    // Each of these calls adds methods to the same class object, and the methods work together
    // only through attributes on self. The constructor sets the fields that the others start from:
    // init_model, for example, needs num_reasoning_cycles, is_const, nHiddens and device to be
    // there already.
    tovarin::tuning::define_construction(cls, g);
    tovarin::tuning::define_model_text(cls, g);
    tovarin::tuning::define_clause_set(cls, g);
    tovarin::tuning::define_training(cls, g);
    tovarin::tuning::define_prediction(cls, g);
}
