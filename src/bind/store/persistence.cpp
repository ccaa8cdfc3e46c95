#include "bind/store/persistence.hpp"

#include "bind/store/checkpoint.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/store/model_text.hpp"
#include "bind/python/text.hpp"

namespace tovarin::bind {

namespace {

void save(py::handle self, const ModuleGlobals& g, const char* file) {
    // The text is complete before the checkpoint is touched, so a model that cannot produce one
    // leaves the previous file alone.
    py::object text = self.attr("to_string")();
    write_checkpoint(g, self.attr("log_dir"), file, text);
    g.info(self.attr("verbose"), "Model saved.");
}

void load(py::handle self, const ModuleGlobals& g, const PersistenceSteps& steps) {
    py::object stored = read_checkpoint(g, self.attr("log_dir"), steps.checkpoint_file);
    if (steps.checkpoint_holds_text_only && !is_str(stored))
        raise(PyExc_TypeError, cat("the checkpoint holds ", type_text(stored), ", not a model text"));
    // Called through the Python attribute, so an override in a subclass takes part. The method
    // opens its own guard inside the one around load, which is there for failures of the reading
    // and the type check above.
    self.attr("load_from_string")(stored);
}

// The Raises section of both guarded loads, and the note on Ctrl-C that
// precedes the sections.
constexpr const char* kGuardedLoadInterrupt =
    "A failed load changes nothing of the model. Ctrl-C prints \"Keyboard Interrupt by user.\" and ends\n"
    "the process.\n\n";
constexpr const char* kGuardedLoadFailure =
    "Raises:\n"
    "    Exception: 'InternalErrorForwarding', after the failure was reported once (message, failure record\n"
    "        under the key).";

}  // namespace

// The lambdas keep copies of `g` and `steps`, as the methods live on after this call. Copying
// steps copies only the pointer checkpoint_file, so the name must last as long as the class, as a
// string literal does.
void define_persistence(py::handle cls, const ModuleGlobals& g, PersistenceSteps steps) {
    const std::string checkpoint = steps.checkpoint_file;
    const std::string save_doc = "Writes the model text, pickled, to the checkpoint file " + checkpoint +
                                 " in log_dir.\n\nSays \"Model saved.\".\n\nReturns:\n    None.";
    const std::string load_doc = "Restores the model from its checkpoint file " + checkpoint +
                                 " in log_dir, as load_from_string does.\n\n" + kGuardedLoadInterrupt +
                                 "Returns:\n    None.\n\n" + kGuardedLoadFailure;
    const std::string load_text_doc =
        std::string("Replaces the model's settings, network and clause tables by those of a to_string text.\n\n") +
        kGuardedLoadInterrupt + "Args:\n    model (str): a to_string text.\n\nReturns:\n    None.\n\n" +
        kGuardedLoadFailure;
    add_method(cls, "to_string", [steps](py::object self) { return steps.to_string(consistent_view(self)); },
               "The model as a scrambled text for load_from_string.\n\n"
               "It holds the settings, log_dir and the base64 of the network's torch state; it needs a network\n"
               "(after training or loading).\n\n"
               "Returns:\n"
               "    str: the text.");
    add_method(cls, "save", [g, steps](py::object self) { save(self, g, steps.checkpoint_file); }, save_doc.c_str());
    add_method(cls, "load_from_string",
               [g, steps](py::object self, py::object model) {
                   // The guard encloses the stage, so an exception leaves the stage first and
                   // reaches the guard after that. `model` is taken as any object so that a wrong
                   // type fails inside the guard and not in pybind11's argument conversion.
                   return guarded_loading(g, self, [&] {
                       stage_then_commit(self, [&](Stage& stage) { steps.load_text(stage, model); });
                   });
               },
               py::arg("model"), load_text_doc.c_str());
    add_method(cls, "load", [g, steps](py::object self) { return guarded_loading(g, self, [&] { load(self, g, steps); }); },
               load_doc.c_str());
}

void restore_fields(py::handle self, py::handle stored, std::initializer_list<const char*> names) {
    for (const char* name : names) py::setattr(self, name, stored[py::str(name)]);
}

py::object open_model_text(Stage& stage, const ModuleGlobals& g, py::handle model,
                           std::initializer_list<const char*> before_folder,
                           std::initializer_list<const char*> after_folder) {
    py::handle self = stage.object();
    require(g, model, "model", kind::string);
    py::object stored = read_model_text(g, model);
    if (!is_dict(stored)) raise(PyExc_TypeError, cat("a model text holds a JSON object, not ", type_text(stored)));
    restore_fields(self, stored, before_folder);
    if (auto folder = stored_log_dir(g, stored[py::str("log_dir")])) py::setattr(self, "log_dir", *folder);
    restore_fields(self, stored, after_folder);
    py::object log_dir = self.attr("log_dir");
    // log_dir is read back because a refused name leaves the earlier folder in force. Only a
    // folder created by this very call is registered for removal; one that already existed may
    // hold checkpoints and must survive a failed load.
    if (!log_dir.is_none() && ensure_log_dir(g, log_dir)) stage.remove_on_failure(log_dir);
    return stored;
}

}  // namespace tovarin::bind
