// Model, the core surrogate model: each file attaches one group of its
// methods, in the order of the class.
#pragma once
#include "bind/python/globals.hpp"

#include <string>

namespace tovarin::core_model {
namespace py = pybind11;

void define_construction(py::handle cls, const bind::ModuleGlobals& g);
void define_model_text(py::handle cls, const bind::ModuleGlobals& g);
void define_training(py::handle cls, const bind::ModuleGlobals& g);
void define_prediction(py::handle cls, const bind::ModuleGlobals& g);

// "<what> failed. Please contact " and the support address.
std::string failure_message(const char* what);

// The inner clause-weight model of a fine-tuning mode, compared by == in the
// order 0, 1, 2, 3, -1: a Finetuning with its (literals, constant network)
// pair and `maximize`, or a BitModel2; any other mode is refused through the
// module's error.
py::object inner_model(const bind::ModuleGlobals& g, py::handle mode, py::handle params, py::handle key,
                       py::handle verbose, py::handle maximize);

// Refuses, through the module's error, a model that was never trained nor
// loaded: it has no layout to write or to value solutions with.
void require_trained(const bind::ModuleGlobals& g, py::handle self);

// Whether the inner model is a preference network (the module's Finetuning,
// looked up now).
bool has_preference_network(const bind::ModuleGlobals& g, py::handle self);

}  // namespace tovarin::core_model
