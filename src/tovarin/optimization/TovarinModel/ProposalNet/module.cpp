// tovarin.optimization.TovarinModel.ProposalNet: the proposal model, which
// learns two candidate values per flat solution element, so that solutions
// of any element type reduce to one bit per element.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// Fills the Python module in three stages: the imports, the class object with its docstring, and
// the methods attached to that class one group at a time. The methods share state through
// attributes of the Python object and reach their libraries by name through a ModuleGlobals built
// on this module. The class must exist before any group can be attached to it.
TOVARIN_MODULE(ProposalNet, m) {
    import_names(m, "tovarin.utils.utils", {"xor_encrypt", "xor_decrypt", "assert_error", "info", "log", "error_log"});
    import_as(m, "torch", "torch");
    // The alias matters: the methods ask for g["np"], not g["numpy"]. The same holds for the other
    // names they look up, such as torch, time, copy, Adam, DataLoader and Proposal_Net, so
    // renaming one here breaks the method that asks for it.
    import_as(m, "numpy", "np");
    import_names(m, "torch.optim", {"Adam"});
    import_as(m, "time", "time");
    import_names(m, "torch.utils.data", {"DataLoader", "TensorDataset"});
    import_names(m, "tovarin.optimization.TovarinModel.Architectures", {"Proposal_Net"});
    for (const char* name : {"io", "os", "base64", "copy", "traceback"}) import_as(m, name, name);
    import_names(m, "tovarin.utils.utils", {"error"});
    for (const char* name : {"tempfile", "string", "random", "pickle", "json"}) import_as(m, name, name);

    // A local of this initialiser: the define functions receive it by reference, and a method that
    // needs it later must capture a copy.
    ModuleGlobals g(m);
    py::object cls = make_class(m, "ProposalNet");
    cls.attr("__doc__") =
        "The proposal model: learns two candidate values per solution element, so\n"
        "that integer, continuous and categorical solutions reduce to one bit per\n"
        "element for the clause-weight model.\n\n"
        "ProposalNet(params, key, verbose). params (dict of training settings:\n"
        "nEpochs, nHiddens, batchSize, lr and the like, each with a default); key\n"
        "(str, account key for failure records); verbose (output level). Makes its\n"
        "checkpoint folder log_dir in the temporary folder. A bad setting shows its\n"
        "message and raises Exception(\"InternalErrorForwarding\").\n"
        "\n"
        "Attributes:\n"
        "    key (str): the account key.\n"
        "    verbose: the output level.\n"
        "    device: the torch device the network runs on.\n"
        "    input_dim (int): the instance width; -1 until training.\n"
        "    output_dim (int): the solution width; -1 until training.\n"
        "    nEpochs (int): training epochs.\n"
        "    nHiddens (list): the hidden widths.\n"
        "    batchSize (int): rows per batch.\n"
        "    lr (float): the learning rate.\n"
        "    val_freq (int): epochs between validations.\n"
        "    log_dir (str): the checkpoint folder.\n"
        "\n"
        "Args:\n"
        "    params (dict): the training settings, each with a default: nEpochs 100, nHiddens [128, 128, 128],\n"
        "        batchSize 500, lr 0.0013, val_freq 20.\n"
        "    key (str): the account key, for failure records.\n"
        "    verbose (int): the output level, 0, 1 or 2.";
    // The last name must stay equal to kNetwork in parts.hpp. It is the form Python gives to a
    // private attribute __model inside a class called ProposalNet, and the constructor sets it to
    // None until there is a network.
    add_model_repr(cls, {shown_attribute("input_dim"), shown_attribute("output_dim"), shown_when_set("trained", "_ProposalNet__model")});
    // Each call adds its methods to the same cls; none of them creates an object, so no setting is
    // read and no folder is made at import.
    tovarin::proposal::define_construction(cls, g);
    tovarin::proposal::define_model_text(cls, g);
    tovarin::proposal::define_training(cls, g);
    tovarin::proposal::define_binary_data(cls, g);
    tovarin::proposal::define_prediction(cls, g);
}
