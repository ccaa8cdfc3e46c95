// BitModel2's model text (scrambled JSON with the network and the user's
// module as base64 blobs) and its checkpoint file model.tov.
#include "bind/checkpoint.hpp"
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/guard.hpp"
#include "bind/log_folder.hpp"
#include "bind/model_text.hpp"
#include "bind/persistence.hpp"
#include "bind/readers.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

constexpr const char* kCheckpointFile = "model.tov";

// Keys 2 to 20 of the text, in their order.
constexpr const char* kSettingKeys[] = {
    "num_categories", "offset",       "output_dim_encoded",           "num_reasoning_cycles",
    "nHiddens",       "batchSize",    "lr",                           "output_type",
    "log_dir",        "time_limit",   "intraBatchOptimization",       "filterSize",
    "buffer",         "use_alternative_architecture", "numKernels",  "input_dim",
    "output_dim",     "use_custom_neural_module",     "num_predictions"};

py::object network(py::handle self) { return self.attr("_BitModel2__model"); }

py::object to_string(py::handle self, const ModuleGlobals& g) {
    py::dict text;
    text["model"] = weights_field(g, network(self));
    for (const char* key : kSettingKeys) text[key] = self.attr(key);
    if (py::bool_(self.attr("use_custom_neural_module")))
        text["custom_neural_module"] = encode_blob(g, pickle_bytes(g, self.attr("custom_neural_module")));
    return write_model_text(g, text);
}

// The steps of load_from_string; the guard around them reports failures.
void load_text(py::handle self, const ModuleGlobals& g, py::handle model) {
    py::object stored =
        open_model_text(self, g, model, {"num_reasoning_cycles", "nHiddens", "batchSize", "lr", "output_type"},
                        {"time_limit", "intraBatchOptimization", "filterSize", "buffer",
                         "use_alternative_architecture", "numKernels", "input_dim", "output_dim",
                         "use_custom_neural_module", "num_predictions"});
    py::object module = py::none();
    if (py::bool_(self.attr("use_custom_neural_module")))
        module = load_module_pickle(g, decode_blob(g, stored[py::str("custom_neural_module")]));
    py::setattr(self, "custom_neural_module", module);
    restore_fields(self, stored, {"num_categories", "offset", "output_dim_encoded"});
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    py::setattr(self, "numClauses", clause_count(g, n, k));
    build_network(self, g);
    load_weights_field(g, network(self), stored[py::str("model")], self.attr("device"));
    py::setattr(self, "alpha", false_clause_weight(k));
    py::setattr(self, "Q", g["get_Q"](n, k));
    py::setattr(self, "all_clauses", g["helper_function1"](n, k));
}

}  // namespace

void define_model_text(py::handle cls, const ModuleGlobals& g) {
    define_persistence(cls, g,
                       {kCheckpointFile, [g](py::handle self) { return to_string(self, g); },
                        [g](py::handle self, py::handle model) { load_text(self, g, model); }, false});
}

}  // namespace tovarin::bitmodel
