// Model's text: scrambled JSON of seven members, the part texts nested as
// JSON strings. A load builds everything aside and replaces the fields only
// once every part has loaded, so a failed load leaves the model as it was.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/model_text.hpp"
#include "bind/store/staging.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

namespace tovarin::core_model {
using namespace tovarin::bind;

namespace {

py::object linearizer_text(py::handle linearizer) {
    if (linearizer.is_none()) return py::str("");
    return linearizer.attr("to_string")();
}

py::object to_string(py::handle self, const ModuleGlobals& g) {
    require_trained(g, self);
    py::dict fields;
    fields["dataset_linearizer"] = linearizer_text(self.attr("dataset_linearizer"));
    fields["dataset_linearizer_full"] = linearizer_text(self.attr("dataset_linearizer_full"));
    fields["finetuning_mode"] = self.attr("finetuning_mode");
    fields["binary_only"] = self.attr("binary_only");
    fields["intraBatchOptimization"] = self.attr("intraBatchOptimization");
    fields["tovarinModel"] = self.attr("tovarinModel").attr("to_string")();
    fields["proposal_net"] = self.attr("proposal_net").attr("to_string")();
    return write_model_text(g, fields);
}

// A new linearizer loaded from its member. A model without a layout can be
// neither written nor used, so an empty member is no model text.
py::object loaded_linearizer(const ModuleGlobals& g, py::handle member, const char* name) {
    if (!is_str(member) || py::len(member) == 0)
        raise(PyExc_ValueError, cat("the model text holds no layout under '", name, "'"));
    py::object linearizer = g["Dataset_Linearizer"]();
    linearizer.attr("load_from_string")(member);
    return linearizer;
}

// Reads the text and builds every part on the stand-in, field by field in
// the order they are assigned; the model takes them only when all loaded.
void read_text(Stage& stage, const ModuleGlobals& g, py::handle model) {
    py::handle staged = stage.object();
    py::object stored = read_model_text(g, model);
    require(g, stored, "model", kind::dict);
    auto member = [&](const char* name) { return py::object(stored[py::str(name)]); };
    py::object mode = member("finetuning_mode");
    py::setattr(staged, "finetuning_mode", mode);
    py::setattr(staged, "binary_only", member("binary_only"));
    py::setattr(staged, "intraBatchOptimization", member("intraBatchOptimization"));
    py::object inner =
        inner_model(g, mode, py::dict(), staged.attr("key"), staged.attr("verbose"), staged.attr("maximize"));
    inner.attr("load_from_string")(member("tovarinModel"));
    py::setattr(staged, "tovarinModel", inner);
    py::object proposal = g["ProposalNet"](py::dict(), staged.attr("key"), staged.attr("verbose"));
    proposal.attr("load_from_string")(member("proposal_net"));
    py::setattr(staged, "proposal_net", proposal);
    py::setattr(staged, "dataset_linearizer", loaded_linearizer(g, member("dataset_linearizer"), "dataset_linearizer"));
    py::setattr(staged, "dataset_linearizer_full",
                loaded_linearizer(g, member("dataset_linearizer_full"), "dataset_linearizer_full"));
}

void load_from_string(py::handle self, const ModuleGlobals& g, py::handle model) {
    require(g, model, "model", kind::string);
    guarded(g, self.attr("key"), failure_message("Loading"), OnInterrupt::end_process, [&] {
        stage_then_commit(self, [&](Stage& stage) { read_text(stage, g, model); });
        return py::none();
    });
}

}  // namespace

void define_model_text(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "to_string", [g](py::object self) { return to_string(consistent_view(self), g); },
               "The model as one scrambled text: its settings, linearizers, proposal network and inner model.\n\n"
               "Each part is nested as its own text.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.\n\n"
               "Raises:\n"
               "    Exception: the part's own exception, on a model that was never trained or loaded.");
    add_method(cls, "load_from_string", [g](py::object self, py::object model) { load_from_string(self, g, model); },
               py::arg("model"),
               "Replaces the model by the one of a to_string text; a failed load changes nothing.\n\n"
               "Ctrl-C prints \"Keyboard Interrupt by user.\" and ends the process.\n\n"
               "Args:\n"
               "    model (str): a to_string text.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when model is not a str; for any other\n"
               "        failure, after showing \"Loading failed. Please contact\" and the support address and filing a\n"
               "        failure record under the key.");
}

}  // namespace tovarin::core_model
