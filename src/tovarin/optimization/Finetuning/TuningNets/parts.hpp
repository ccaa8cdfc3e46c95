// The preference networks: Learnable, Constant and the preference model
// Finetuning. Each file attaches one group of Finetuning's methods, in the
// order of the class.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::tuning {
namespace py = pybind11;

void define_networks(py::module_& m, const bind::ModuleGlobals& g);

void define_construction(py::handle cls, const bind::ModuleGlobals& g);
void define_model_text(py::handle cls, const bind::ModuleGlobals& g);
void define_clause_set(py::handle cls, const bind::ModuleGlobals& g);

// 2**int(k) * int(scipy.special.binom(n, k)) as an int, for n = the model's
// output_dim_encoded and k = its num_reasoning_cycles.
py::object clause_count(py::handle self, const bind::ModuleGlobals& g);

// A new network of the kind is_const names, built on the CPU through the
// module's own Constant or Learnable, and made the model's network once
// built; a failed build leaves the old one in place.
void build_network(py::handle self, const bind::ModuleGlobals& g);

}  // namespace tovarin::tuning
