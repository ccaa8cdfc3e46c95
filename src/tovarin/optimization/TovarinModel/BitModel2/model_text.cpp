// BitModel2's model text (scrambled JSON with the network and the user's
// module as base64 blobs) and its checkpoint file model.tov.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/context.hpp"
#include "bind/guard.hpp"
#include "bind/log_folder.hpp"
#include "bind/model_text.hpp"
#include "bind/readers.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

constexpr const char* kCheckpointFile = "model.tov";
constexpr int kPickleProtocol = 4;

// Keys 2 to 20 of the text, in their order.
constexpr const char* kSettingKeys[] = {
    "num_categories", "offset",       "output_dim_encoded",           "num_reasoning_cycles",
    "nHiddens",       "batchSize",    "lr",                           "output_type",
    "log_dir",        "time_limit",   "intraBatchOptimization",       "filterSize",
    "buffer",         "use_alternative_architecture", "numKernels",  "input_dim",
    "output_dim",     "use_custom_neural_module",     "num_predictions"};

py::object network(py::handle self) { return self.attr("_BitModel2__model"); }

py::object checkpoint_path(py::handle self, const ModuleGlobals& g) {
    return g["os"].attr("path").attr("join")(self.attr("log_dir"), kCheckpointFile);
}

py::object open_file(py::handle path, const char* mode) {
    return py::module_::import("builtins").attr("open")(path, mode);
}

py::object to_string(py::handle self, const ModuleGlobals& g) {
    py::object state = network(self).attr("state_dict")();
    py::dict text;
    text["model"] = encode_blob(g, torch_bytes(g, state));
    for (const char* key : kSettingKeys) text[key] = plain_json_value(self.attr(key));
    if (py::bool_(self.attr("use_custom_neural_module")))
        text["custom_neural_module"] = encode_blob(g, pickle_bytes(g, self.attr("custom_neural_module")));
    return scramble_model_text(g, g["json"].attr("dumps")(text));
}

void save(py::handle self, const ModuleGlobals& g) {
    py::object text = self.attr("to_string")();
    py::object file = open_file(checkpoint_path(self, g), "wb");
    with_context(file, [&] {
        g["pickle"].attr("dump")(text, file, py::arg("protocol") = kPickleProtocol);
        return py::none();
    });
    g.info(self.attr("verbose"), "Model saved.");
}

void restore(py::handle self, py::handle stored, std::initializer_list<const char*> names) {
    for (const char* name : names) py::setattr(self, name, stored[py::str(name)]);
}

// The steps of load_from_string; the guard around them reports failures.
void load_text(py::handle self, const ModuleGlobals& g, py::handle model) {
    g.check(is_str(model), cat("'model' must be a string, but got type ", type_text(model)));
    py::object stored = g["json"].attr("loads")(unscramble_model_text(g, model));
    restore(self, stored, {"num_reasoning_cycles", "nHiddens", "batchSize", "lr", "output_type"});
    // Only a checkpoint folder of our own making, in today's temporary folder.
    if (auto folder = stored_log_dir(g, stored[py::str("log_dir")])) py::setattr(self, "log_dir", *folder);
    restore(self, stored,
            {"time_limit", "intraBatchOptimization", "filterSize", "buffer", "use_alternative_architecture",
             "numKernels", "input_dim", "output_dim", "use_custom_neural_module", "num_predictions"});
    py::object log_dir = self.attr("log_dir");
    if (!log_dir.is_none()) ensure_log_dir(g, log_dir);
    py::object module = py::none();
    if (py::bool_(self.attr("use_custom_neural_module")))
        module = load_module_pickle(g, decode_blob(g, stored[py::str("custom_neural_module")]));
    py::setattr(self, "custom_neural_module", module);
    restore(self, stored, {"num_categories", "offset", "output_dim_encoded"});
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    py::setattr(self, "numClauses", clause_count(g, n, k));
    build_network(self, g);
    py::object state = load_weights(g, decode_blob(g, stored[py::str("model")]));
    network(self).attr("load_state_dict")(state);
    network(self).attr("to")(self.attr("device"));
    py::setattr(self, "alpha", false_clause_weight(k));
    py::setattr(self, "Q", g["get_Q"](n, k));
    py::setattr(self, "all_clauses", g["helper_function1"](n, k));
}

void load(py::handle self, const ModuleGlobals& g) {
    py::object file = open_file(checkpoint_path(self, g), "rb");
    py::object text = with_context(file, [&] { return load_plain_pickle(g, file); });
    self.attr("load_from_string")(text);
}

}  // namespace

void define_model_text(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "to_string", [g](py::object self) { return to_string(self, g); });
    add_method(cls, "save", [g](py::object self) { save(self, g); });
    add_method(cls, "load_from_string",
               [g](py::object self, py::object model) {
                   return guarded(g, self, "Loading failed. Please contact ", [&] {
                       load_text(self, g, model);
                       return py::none();
                   });
               },
               py::arg("model"));
    add_method(cls, "load", [g](py::object self) {
        return guarded(g, self, "Loading failed. Please contact ", [&] {
            load(self, g);
            return py::none();
        });
    });
}

}  // namespace tovarin::bitmodel
