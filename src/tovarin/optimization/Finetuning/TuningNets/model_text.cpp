// Finetuning's model text (scrambled JSON, the network as a weights field)
// and its checkpoint file model.tov.
#include "bind/checkpoint.hpp"
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/guard.hpp"
#include "bind/log_folder.hpp"
#include "bind/model_text.hpp"
#include "bind/persistence.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

constexpr const char* kCheckpointFile = "model.tov";
constexpr const char* kNetwork = "_Finetuning__model";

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

// The steps of load_from_string; the guard around them reports failures.
// Nothing is rolled back: what is set before a failure stays set, and the
// text, not the constructor, decides the network's kind and k.
void load_text(py::handle self, const ModuleGlobals& g, py::handle model) {
    py::object stored =
        open_model_text(self, g, model, {"num_reasoning_cycles", "nHiddens", "batchSize", "lr", "output_type"},
                        {"input_dim", "output_dim"});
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
                        [g](py::handle self, py::handle model) { load_text(self, g, model); }, true});
}

}  // namespace tovarin::tuning
