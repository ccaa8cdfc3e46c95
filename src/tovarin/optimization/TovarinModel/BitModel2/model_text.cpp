// BitModel2's model text (scrambled JSON with the network and the user's
// module as base64 blobs) and its checkpoint file model.tov.
#include "bind/store/checkpoint.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/learn/model_settings.hpp"
#include "bind/store/model_text.hpp"
#include "bind/store/persistence.hpp"
#include "bind/store/readers.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

// Handed to define_persistence as the checkpoint's file name, so checkpoints saved under one name
// are not found after changing it.
constexpr const char* kCheckpointFile = "model.tov";

// Keys 2 to 20 of the text, in their order.
constexpr const char* kSettingKeys[] = {
    "num_categories", "offset",       "output_dim_encoded",           "num_reasoning_cycles",
    "nHiddens",       "batchSize",    "lr",                           "output_type",
    "log_dir",        "time_limit",   "intraBatchOptimization",       "filterSize",
    "buffer",         "use_alternative_architecture", "numKernels",  "input_dim",
    "output_dim",     "use_custom_neural_module",     "num_predictions"};

py::object network(py::handle self) { return self.attr(kNetwork); }

// Collects the weights, then the settings in the order of kSettingKeys, then the custom module if
// there is one. alpha, Q and all_clauses are left out because load_text computes them again from
// output_dim_encoded and num_reasoning_cycles.
py::object to_string(py::handle self, const ModuleGlobals& g) {
    py::dict text;
    text["model"] = weights_field(g, network(self));
    // The values are taken from the attributes as they are. A key added to the list also needs a
    // check in check_text and a place in load_text, or it is written but not restored.
    for (const char* key : kSettingKeys) text[key] = self.attr(key);
    // The module is pickled to bytes and then encoded, since JSON cannot hold raw bytes. The key
    // is absent without a custom module, so load_text looks for it only under the same flag.
    if (py::bool_(self.attr("use_custom_neural_module")))
        text["custom_neural_module"] = encode_blob(g, pickle_bytes(g, self.attr("custom_neural_module")));
    return write_model_text(g, text);
}


// What the text gives passes the constructor's checks (sizes also a range)
// before any power, clause table or network is made from it.
void check_text(py::handle stored) {
    // Reads from the stored text, not from the object, so nothing here depends on what has already
    // been restored.
    auto at = [&](const char* key) { return py::object(stored[py::str(key)]); };
    auto require = [&](const char* key, bool ok) { check_text_field(ok, key); };
    require("num_reasoning_cycles", size_in_range(at("num_reasoning_cycles"), 1));
    require("use_custom_neural_module", is_bool(at("use_custom_neural_module")));
    // The flag is read only after the line above has shown it to be a bool, because it decides
    // which form of nHiddens is accepted next.
    const bool custom = py::bool_(at("use_custom_neural_module"));
    require("nHiddens", custom ? size_in_range(at("nHiddens"), 1) : is_width_list(at("nHiddens")));
    require("batchSize", size_in_range(at("batchSize"), 2));
    require("lr", learning_rate_in_range(at("lr")));
    py::object output_type = at("output_type");
    require("output_type", is_str(output_type) && (equals(output_type, py::str("binary")) ||
                                                   equals(output_type, py::str("categorical"))));
    require("time_limit", seconds_in_range(at("time_limit")));
    require("intraBatchOptimization", is_bool(at("intraBatchOptimization")));
    require("filterSize", size_in_range(at("filterSize"), 1));
    py::object buffer = at("buffer");
    require("buffer", is_float(buffer) && compare(py::float_(0.3), buffer, Py_GE) && compare(buffer, py::int_(0), Py_GE));
    require("use_alternative_architecture", is_bool(at("use_alternative_architecture")));
    require("numKernels", size_in_range(at("numKernels"), 1));
    // Placed after the checks of nHiddens and numKernels, so both are integers of at least 1 when
    // the remainder is taken. 128 with 5 kernels leaves 3 and is refused.
    if (custom && py::bool_(at("use_alternative_architecture")))
        require("nHiddens", equals(remainder(at("nHiddens"), at("numKernels")), py::int_(0)));
    // The lower bound is -1 because that is the documented value of an instance width that
    // training has not set yet.
    require("input_dim", size_in_range(at("input_dim"), -1));
    // A text always carries a trained network: it has outputs and classes.
    require("output_dim", size_in_range(at("output_dim"), 1));
    require("num_predictions", size_in_range(at("num_predictions"), 1));
    require("num_categories", size_in_range(at("num_categories"), 1));
    require("offset", is_number(at("offset")));
    // Zero is allowed here, the same value that set_empty_state gives a new model.
    require("output_dim_encoded", size_in_range(at("output_dim_encoded"), 0));
    // Looks at the two numbers together, after each has passed alone, because together they
    // determine the clause table that load_text builds.
    check_text_clauses(at("output_dim_encoded"), at("num_reasoning_cycles"));
}

// The steps of load_from_string on the stage's stand-in; the guard around
// them reports failures, and the object takes the result only when all pass.
void load_text(Stage& stage, const ModuleGlobals& g, py::handle model) {
    py::handle self = stage.object();
    py::object stored =
        open_model_text(stage, g, model, {"num_reasoning_cycles", "nHiddens", "batchSize", "lr", "output_type"},
                        {"time_limit", "intraBatchOptimization", "filterSize", "buffer",
                         "use_alternative_architecture", "numKernels", "input_dim", "output_dim",
                         "use_custom_neural_module", "num_predictions"});
    check_text(stored);
    py::object module = py::none();
    if (py::bool_(self.attr("use_custom_neural_module")))
        module = load_module_pickle(g, decode_blob(g, stored[py::str("custom_neural_module")]));
    // Assigned in both cases, so a text without a module puts None here.
    py::setattr(self, "custom_neural_module", module);
    // These three are not among the names given to open_model_text, so they are restored
    // separately, before n and k are read below.
    restore_fields(self, stored, {"num_categories", "offset", "output_dim_encoded"});
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    // Set before the network is built because the clause networks take numClauses as the size of
    // their output.
    py::setattr(self, "numClauses", clause_count(g, n, k));
    build_network(self, g);
    // The weights can only be loaded once a network with matching layers exists, so this has to
    // follow build_network.
    load_weights_field(g, network(self), stored[py::str("model")], self.attr("device"));
    // alpha, Q and all_clauses are functions of n and k alone. Computing them here keeps them in
    // step with the restored sizes, and the text need not carry them.
    py::setattr(self, "alpha", false_clause_weight(k));
    py::setattr(self, "Q", g["get_Q"](n, k));
    py::setattr(self, "all_clauses", g["helper_function1"](n, k));
}

}  // namespace

// Supplies the two model-specific halves of persistence, writing the text and loading it into a
// stage. Both lambdas keep their own copy of g, since they outlive this call.
void define_model_text(py::handle cls, const ModuleGlobals& g) {
    define_persistence(cls, g,
                       {kCheckpointFile, [g](py::handle self) { return to_string(self, g); },
                        [g](Stage& stage, py::handle model) { load_text(stage, g, model); }, false});
}

}  // namespace tovarin::bitmodel
