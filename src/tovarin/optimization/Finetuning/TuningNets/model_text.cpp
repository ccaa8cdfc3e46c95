// Finetuning's model text (scrambled JSON, the network as a weights field)
// and its checkpoint file model.tov.
#include "bind/store/checkpoint.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/learn/model_settings.hpp"
#include "bind/store/model_text.hpp"
#include "bind/store/persistence.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

constexpr const char* kCheckpointFile = "model.tov";

// The members after "model", in their order.
constexpr const char* kSettingKeys[] = {"num_categories", "offset",     "output_dim_encoded", "num_reasoning_cycles",
                                        "nHiddens",       "batchSize",  "lr",                 "output_type",
                                        "log_dir",        "is_const",   "input_dim",          "output_dim"};

// A model never trained or loaded has no text: nothing could rebuild it.
py::object to_string(py::handle self, const ModuleGlobals& g) {
    py::object network = self.attr(kNetwork);
    if (network.is_none())
        raise(PyExc_RuntimeError, "The preference model has no network yet: train it or load a model text first.");
    py::dict text;
    text["model"] = weights_field(g, network);
    for (const char* key : kSettingKeys) text[key] = self.attr(key);
    return write_model_text(g, text);
}

// What the text gives passes the constructor's checks (sizes also a range)
// before any power, clause table or network is made from it.
void check_text(py::handle stored) {
    auto at = [&](const char* key) { return py::object(stored[py::str(key)]); };
    check_text_field(size_in_range(at("num_reasoning_cycles"), 1), "num_reasoning_cycles");
    check_text_field(is_width_list(at("nHiddens")), "nHiddens");
    check_text_field(size_in_range(at("batchSize"), 2), "batchSize");
    check_text_field(learning_rate_in_range(at("lr")), "lr");
    check_text_field(PyBool_Check(at("is_const").ptr()), "is_const");
    check_text_field(size_in_range(at("input_dim"), -1), "input_dim");
    check_text_field(size_in_range(at("output_dim"), -1), "output_dim");
    check_text_field(size_in_range(at("num_categories"), 1), "num_categories");
    check_text_field(is_number(at("offset")), "offset");
    check_text_field(size_in_range(at("output_dim_encoded"), 0), "output_dim_encoded");
    check_text_clauses(at("output_dim_encoded"), at("num_reasoning_cycles"));
}

// The steps of load_from_string on the stage's stand-in; the guard around
// them reports failures, and the object takes the result only when all pass.
// The text, not the constructor, decides the network's kind and k.
void load_text(Stage& stage, const ModuleGlobals& g, py::handle model) {
    py::handle self = stage.object();
    py::object stored =
        open_model_text(stage, g, model, {"num_reasoning_cycles", "nHiddens", "batchSize", "lr", "output_type"},
                        {"input_dim", "output_dim"});
    check_text(stored);
    restore_fields(self, stored, {"num_categories", "offset", "output_dim_encoded", "is_const"});
    py::setattr(self, "numClauses", clause_count(self, g));
    build_network(self, g);
    load_weights_field(g, self.attr(kNetwork), stored[py::str("model")], self.attr("device"));
    py::setattr(self, "Q", g["get_Q"](self.attr("output_dim_encoded"), self.attr("num_reasoning_cycles")));
}

}  // namespace

void define_model_text(py::handle cls, const ModuleGlobals& g) {
    define_persistence(cls, g,
                       {kCheckpointFile, [g](py::handle self) { return to_string(self, g); },
                        [g](Stage& stage, py::handle model) { load_text(stage, g, model); }, true});
}

}  // namespace tovarin::tuning
