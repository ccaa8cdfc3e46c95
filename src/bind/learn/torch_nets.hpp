// Room bind/learn: the shared steps of the learned models. Torch network
// pieces, the constructors' settings, training to the best epoch and the
// clause-weight prediction steps.
//
// Pieces every torch network of the system shares: the class itself, the
// hidden-width checks, the re-drawn hidden weights and the numpy seed a
// clause network leaves behind. Torch and numpy are reached through the
// calling module's own globals nn and np, looked up when used.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// A subclass of torch.nn.Module made from C++ functions, bound in the module.
py::object make_module_class(py::module_& m, const ModuleGlobals& g, const char* name);

// An int (bool included) or numpy integer above 0; the type is tested
// before anything is compared.
bool is_positive_integer(py::handle h);

// The checks of a plain hidden stack, in order, each through the module's
// assert_error: nHiddens a list of 1 to 8 integers, all above 0 (a type pass
// over the widths before the value pass), and input_dim an integer above 0.
void check_hidden_widths(const ModuleGlobals& g, py::handle nHiddens, py::handle input_dim);

// Kaiming-uniform weights for ReLU on every module of self.layers, in order.
void reinitialise_hidden_weights(const ModuleGlobals& g, py::handle self);

// numpy's global generator, seeded through numpy itself.
void seed_numpy(const ModuleGlobals& g, py::handle seed);

// The number of elements in the network's parameters that require a gradient.
py::object trainable_parameter_count(py::handle network);
// The seed a clause network leaves behind: int(numClauses * 7.3345), the
// float product truncated toward zero as the interpreter does.
void seed_numpy_for_clauses(const ModuleGlobals& g, py::handle numClauses);

}  // namespace tovarin::bind
