// ProposalNet's model text (scrambled JSON, the network as a weights field)
// and its checkpoint file model.sug.
#include "bind/checkpoint.hpp"
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/guard.hpp"
#include "bind/log_folder.hpp"
#include "bind/model_text.hpp"
#include "bind/persistence.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

constexpr const char* kCheckpointFile = "model.sug";
constexpr const char* kNetwork = "_ProposalNet__model";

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

// The steps of load_from_string; the guard around them reports failures.
// Nothing is rolled back: what is set before a failure stays set.
void load_text(py::handle self, const ModuleGlobals& g, py::handle model) {
    py::object stored = open_model_text(self, g, model, {"nHiddens", "batchSize", "lr"},
                                        {"input_dim", "output_dim"});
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
                        [g](py::handle self, py::handle model) { load_text(self, g, model); }, true});
}

}  // namespace tovarin::proposal
