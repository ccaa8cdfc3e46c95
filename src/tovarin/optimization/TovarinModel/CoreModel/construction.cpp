// Model's constructor: the stored arguments, the two empty linearizers and
// the two parts built from the caller's own params dict.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/learn/model_settings.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

namespace tovarin::core_model {
using namespace tovarin::bind;

// The argument is the operation's word: "Init" gives "Init failed. Please contact " and then the
// support address. "Loading" and "Prediction" go through here too, so the reports share one
// wording.
std::string failure_message(const char* what) {
    return cat(what, " failed. Please contact ", settings::support_address);
}

// The constructor already stores a linearizer, so its presence alone proves nothing; what counts
// is whether its linearizer_X is set. Both reads default to None, so an object that lacks either
// attribute gets the same message instead of an AttributeError.
void require_trained(const ModuleGlobals& g, py::handle self) {
    py::object linearizer = py::getattr(self, "dataset_linearizer", py::none());
    if (linearizer.is_none() || py::getattr(linearizer, "linearizer_X", py::none()).is_none()) {
        // A patched error may return, so the raise after it is what keeps callers from going on
        // without a layout.
        g.error("The model is not trained yet: train it, or load a trained model's text, first.");
        raise_forwarding();
    }
}

py::object inner_model(const ModuleGlobals& g, py::handle mode, py::handle params, py::handle key, py::handle verbose,
                       py::handle maximize) {
    // (literals per clause, constant network) of the preference modes 0..3.
    static constexpr struct {
        int mode;
        int literals;
        bool is_const;
    } kPreferenceModes[] = {{0, 1, true}, {1, 2, true}, {2, 1, false}, {3, 2, false}};
    // Mode 2, for example, passes over the rows for 0 and 1 and builds a Finetuning with one
    // literal per clause and a constant network of False.
    for (const auto& entry : kPreferenceModes)
        if (equals(mode, py::int_(entry.mode)))
            return g["Finetuning"](params, key, verbose, py::int_(entry.literals), py::bool_(entry.is_const),
                                   maximize);
    // BitModel2 is not given maximize; that setting reaches only a Finetuning.
    if (equals(mode, py::int_(-1))) return g["BitModel2"](params, key, verbose);
    g.error(cat("'finetuning_mode' value of ", mode, " is not supported."));
    // A patched error may return; nothing is built then.
    return py::none();
}

// The test is on the object actually held, not on finetuning_mode, so prediction takes the branch
// that fits the inner model's call signatures.
bool has_preference_network(const ModuleGlobals& g, py::handle self) {
    return isinstance_of(self.attr("tovarinModel"), g["Finetuning"]);
}

namespace {

// Every key the model or one of its parts reads from `params`.
constexpr const char* kParamsKeys[] = {
    "batchSize",   "buffer",     "custom_neural_module", "filterSize",  "intraBatchOptimization",
    "lr",          "nEpochs",    "nHiddens",             "numKernels",  "num_predictions",
    "num_reasoning_cycles",      "obj_function",         "offset",      "output_type",
    "time_limit",  "train_val_split",                    "use_alternative_architecture", "val_freq"};

// A key no part reads is a slip the user would not see otherwise: named
// once, with the keys that count; nothing else changes.
void warn_unknown_params(const ModuleGlobals& g, py::handle params) {
    // Unknown keys are gathered first so that several slips lead to one warning.
    py::list unknown;
    for (py::handle key : params) {
        bool known = false;
        // Keys need not be strings: a key such as 5 equals none of the names and is reported like
        // a misspelt one.
        for (const char* name : kParamsKeys) known = known || equals(key, py::str(name));
        if (!known) unknown.append(key);
    }
    if (unknown.empty()) return;
    // Using repr keeps the key's type visible, 5 against '5'. The separator is left out before the
    // first name, so two keys read 'lr', 'offset'.
    auto quoted = [](py::handle names) {
        std::string out;
        for (py::handle name : names) out += cat(out.empty() ? "" : ", ", py::repr(name));
        return out;
    };
    py::list known;
    for (const char* name : kParamsKeys) known.append(py::str(name));
    g["warning"](1, cat("'params' keys that no part of the model reads are ignored: ", quoted(unknown),
                        ". Known keys: ", quoted(known), "."));
}

// The fallback applies only when the key is absent. A key present with the value None gives None,
// so train_val_split set to None is stored as None and not as 0.95.
py::object setting(py::handle params, const char* name, py::object fallback) {
    return params.attr("get")(name, fallback);
}

void construct(py::object self, const ModuleGlobals& g, py::object objective, py::object c, py::object params,
               py::object key, py::object verbose, py::object mode, py::object maximize) {
    // This comes before everything else because the next step iterates over params and setting()
    // calls get on it; a refused params leaves no field assigned.
    check_params_dict(g, params);
    warn_unknown_params(g, params);
    py::setattr(self, "python_objective_function", objective);
    py::setattr(self, "c", c);
    py::setattr(self, "key", key);
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "finetuning_mode", mode);
    py::setattr(self, "maximize", maximize);
    py::setattr(self, "train_val_split", setting(params, "train_val_split", py::float_(0.95)));
    // These are two separate objects because they hold different layouts: one over the selected
    // instance columns, the other over all of them. Prediction passes the full one to the proposal
    // network.
    py::setattr(self, "dataset_linearizer", g["Dataset_Linearizer"]());
    py::setattr(self, "dataset_linearizer_full", g["Dataset_Linearizer"]());
    // While this is false, prediction translates bits through the proposal network's candidates; a
    // loaded text brings its own value.
    py::setattr(self, "binary_only", py::bool_(false));
    py::setattr(self, "intraBatchOptimization", setting(params, "intraBatchOptimization", py::none()));
    // The same params object goes to this part and to the inner model, which is why the list of
    // known keys has to cover the settings of both.
    py::setattr(self, "proposal_net", g["ProposalNet"](params, key, verbose));
    // An unsupported mode is refused only here, after the other fields are set and the proposal
    // network is built.
    py::setattr(self, "tovarinModel", inner_model(g, mode, params, key, verbose, maximize));
}

}  // namespace

void define_construction(py::handle cls, const ModuleGlobals& g) {
    // The lambda copies g, because the ModuleGlobals it comes from is a local of the module's init
    // function and is gone by the time a model is constructed.
    add_method(
        cls, "__init__",
        [g](py::object self, py::object objective, py::object c, py::object params, py::object key,
            py::object verbose, py::object mode, py::object maximize) {
            // The key comes from the argument and not from self, since a failure in the params
            // check happens before self.key exists.
            guarded(g, key, failure_message("Init"), OnInterrupt::end_process, [&] {
                construct(self, g, objective, c, params, key, verbose, mode, maximize);
                return py::none();
            });
        },
        py::arg("python_objective_function"), py::arg("c"), py::arg("params"), py::arg("key"), py::arg("verbose"),
        py::arg("finetuning_mode") = -1, py::arg("maximize") = true,
        "Builds the two linearizers, the proposal network and the inner model of the mode.\n\n"
        "'params' keys that no part reads are warned about and ignored. Ctrl-C prints \"Keyboard Interrupt by\n"
        "user.\" and ends the process.\n\n"
        "Args:\n"
        "    python_objective_function (object or None): the objective object whose get_decision_vars(p, c)\n"
        "        declares the variables.\n"
        "    c (dict): the constants.\n"
        "    params (dict): the settings of the model and its parts.\n"
        "    key (str): the account key.\n"
        "    verbose (int): the output level.\n"
        "    finetuning_mode (int, default -1): -1 for BitModel2, 0 to 3 for Finetuning.\n"
        "    maximize (bool, default True): whether the objective is maximised.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why for a bad setting; for any other failure,\n"
        "        after showing \"Init failed. Please contact\" and the support address and filing a failure\n"
        "        record under the key.");
}

}  // namespace tovarin::core_model
