// The four persistence methods every network model has: to_string, save,
// load_from_string and load. Each model gives only what differs: its text
// fields, how it rebuilds itself from them and its checkpoint file.
#pragma once
#include "bind/python/globals.hpp"
#include "bind/store/staging.hpp"

#include <functional>
#include <initializer_list>

namespace tovarin::bind {
namespace py = pybind11;

struct PersistenceSteps {
    // Name of the checkpoint file in the model's log_dir.
    const char* checkpoint_file;
    // The model's scrambled text.
    std::function<py::object(py::handle self)> to_string;
    // Rebuilds the model from a text on the stage's stand-in of the model;
    // runs under the loading guard, and the model takes the result only when
    // every step has succeeded.
    std::function<void(Stage& stage, py::handle model)> load_text;
    // Whether load accepts only a text from the checkpoint; otherwise the
    // object goes to load_from_string as it is, whose type check reports it.
    bool checkpoint_holds_text_only;
};

// Registers to_string, save, load_from_string and load, in this order.
// save writes the current text to the checkpoint and says "Model saved.";
// load_from_string and load run under the loading guard; a load that fails
// changes nothing of the object.
void define_persistence(py::handle cls, const ModuleGlobals& g, PersistenceSteps steps);

// The opening steps of every network model's load_from_string, on the
// stage's stand-in: the type check of `model`, its unscrambled fields (a
// JSON object), the settings named before the folder, the stored log_dir
// (only one of our own making, in today's temporary folder), the settings
// named after it, then the folder made when missing (and removed again when
// a later step fails). Returns the fields for the model's own remaining
// steps.
py::object open_model_text(Stage& stage, const ModuleGlobals& g, py::handle model,
                           std::initializer_list<const char*> before_folder,
                           std::initializer_list<const char*> after_folder);

// setattr(self, name, stored[name]) for each name, in order.
void restore_fields(py::handle self, py::handle stored, std::initializer_list<const char*> names);

}  // namespace tovarin::bind
