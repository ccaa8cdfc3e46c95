// DataBridgeModel: each file attaches one group of its methods.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::data_bridge {
namespace py = pybind11;

void define_shell(py::handle cls, const bind::ModuleGlobals& g);
void define_pyomo_model(py::handle cls, const bind::ModuleGlobals& g);
void define_readback(py::handle cls, const bind::ModuleGlobals& g);

// Where the account key lives: under the class's private name only.
inline constexpr const char* kKeyField = "_DataBridgeModel__key";

}  // namespace tovarin::data_bridge
