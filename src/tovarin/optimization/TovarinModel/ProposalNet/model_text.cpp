// ProposalNet's model text (scrambled JSON, the network as a weights field)
// and its checkpoint file model.sug.
#include "bind/store/checkpoint.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/learn/model_settings.hpp"
#include "bind/store/model_text.hpp"
#include "bind/store/persistence.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

constexpr const char* kCheckpointFile = "model.sug";

// The keys after "model", in their order.
constexpr const char* kSettingKeys[] = {"nHiddens", "batchSize", "lr", "log_dir", "input_dim", "output_dim"};

py::object to_string(py::handle self, const ModuleGlobals& g) {
    py::dict text;
    py::object network = self.attr(kNetwork);
    if (!network.is_none()) text["model"] = weights_field(g, network);
    for (const char* key : kSettingKeys) text[key] = self.attr(key);
    return write_model_text(g, text);
}

py::object field(py::handle stored, const char* key) { return stored[py::str(key)]; }

// What the text gives for sizes and settings passes the constructor's
// checks, or lies in its range, before a network is made from it.
void check_text(py::handle stored) {
    auto at = [&](const char* key) { return py::object(stored[py::str(key)]); };
    check_text_field(is_width_list(at("nHiddens")), "nHiddens");
    check_text_field(size_in_range(at("batchSize"), 2), "batchSize");
    check_text_field(learning_rate_in_range(at("lr")), "lr");
    check_text_field(size_in_range(at("input_dim"), -1), "input_dim");
    // Two candidates per solution element: twice the width stays a size.
    // A trained network (input_dim -1 means none) has outputs.
    const long least_outputs = equals(at("input_dim"), py::int_(-1)) ? -1 : 1;
    check_text_field(size_in_range(at("output_dim"), least_outputs) &&
                         compare(at("output_dim"), py::int_(kLargestTextSize / 2), Py_LE),
                     "output_dim");
}

// The steps of load_from_string on the stage's stand-in; the guard around
// them reports failures, and the object takes the result only when all pass.
void load_text(Stage& stage, const ModuleGlobals& g, py::handle model) {
    py::handle self = stage.object();
    py::object stored = open_model_text(stage, g, model, {"nHiddens", "batchSize", "lr"},
                                        {"input_dim", "output_dim"});
    check_text(stored);
    py::object input_dim = self.attr("input_dim");
    if (!compare(input_dim, py::int_(-1), Py_NE)) {
        py::setattr(self, kNetwork, py::none());
        return;
    }
    // Two candidates per solution element.
    py::object outputs = py::int_(2) * self.attr("output_dim");
    py::object network = g["Proposal_Net"](self.attr("nHiddens"), input_dim, outputs);
    py::setattr(self, kNetwork, network);
    load_weights_field(g, network, field(stored, "model"), self.attr("device"));
}

}  // namespace

void define_model_text(py::handle cls, const ModuleGlobals& g) {
    define_persistence(cls, g,
                       {kCheckpointFile, [g](py::handle self) { return to_string(self, g); },
                        [g](Stage& stage, py::handle model) { load_text(stage, g, model); }, true});
}

}  // namespace tovarin::proposal
