// BitModel2, the clause-weight model: each file attaches one group of its
// methods, in the order of the class.
#pragma once
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"

namespace tovarin::bitmodel {
namespace py = pybind11;

// The private attribute that holds the model's network.
inline constexpr const char* kNetwork = "_BitModel2__model";

// Whether the model predicts one bit per element ("binary") rather than one
// of num_categories ("categorical").
inline bool binary_output(py::handle self) { return bind::equals(self.attr("output_type"), py::str("binary")); }

void define_construction(py::handle cls, const bind::ModuleGlobals& g);
void define_model_text(py::handle cls, const bind::ModuleGlobals& g);
void define_setup(py::handle cls, const bind::ModuleGlobals& g);
void define_training(py::handle cls, const bind::ModuleGlobals& g);
void define_prediction(py::handle cls, const bind::ModuleGlobals& g);

// 2**k with the interpreter's (or numpy's) arithmetic.
py::object two_to_the(py::handle k);
// 2**k - 1.0: the weight of a false clause in the training targets.
py::object false_clause_weight(py::handle k);

// 2**k * int(scipy.special.binom(n, k)), on the interpreter's numbers so
// that the writer and the reader of a model text agree.
py::object clause_count(const bind::ModuleGlobals& g, py::handle n, py::handle k);

// A new network for the model's settings, stored as its private network:
// Net_FF_binary_large when use_alternative_architecture is true, else
// Net_FF_binary. A list nHiddens is first replaced by a copy of its own, since
// the wide network raises the last width in place and the caller's list
// belongs to the user. The network never shares the user's module object.
void build_network(py::handle self, const bind::ModuleGlobals& g);

}  // namespace tovarin::bitmodel
