// The torch networks of the learning core. Torch is reached only through its
// Python API, by the module globals torch, nn and F, looked up when used.
#pragma once
#include "bind/python/globals.hpp"
#include "bind/learn/torch_nets.hpp"

namespace tovarin::architectures {
namespace py = pybind11;
using bind::ModuleGlobals;
using bind::make_module_class;
using bind::reinitialise_hidden_weights;
using bind::seed_numpy;

void define_clause_net(py::module_& m, const ModuleGlobals& g);
void define_wide_clause_net(py::module_& m, const ModuleGlobals& g);
void define_proposal_net(py::module_& m, const ModuleGlobals& g);

// Texts in which the two clause networks differ.
struct ClauseNetTexts {
    const char* custom_width;
    const char* clauses_prefix;
};

// Construction steps shared by both clause networks: the base module, the
// pair and numClauses as attributes, then the argument checks in order.
// Returns whether the network runs the user's module (custom mode).
bool start_clause_net(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim,
                      py::handle numClauses, py::handle custom_neural_module, const ClauseNetTexts& texts);

// Empty ModuleLists under the given attribute names, in order.
void add_module_lists(const ModuleGlobals& g, py::handle self, std::initializer_list<const char*> names);
// Appends one Linear and one BatchNorm1d per width (iterated once) to the
// network's layers and bns; returns the last width (input_dim for none).
py::object append_hidden_layers(const ModuleGlobals& g, py::handle self, py::handle widths, py::handle input_dim);
// relu(bn(linear(x))) layer pair by layer pair.
py::object run_hidden_stack(const ModuleGlobals& g, py::handle self, py::object x);
// The user's module in custom mode, else the hidden stack.
py::object run_clause_hidden_part(const ModuleGlobals& g, py::handle self, py::object x);

}  // namespace tovarin::architectures
