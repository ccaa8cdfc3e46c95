// Interface: the end user's facade over one user-front model. file.cpp holds
// the state, its text and the interface file; operations.cpp the working
// operations.
#pragma once
#include "bind/python/globals.hpp"

#include <functional>

namespace tovarin::interface {
namespace py = pybind11;

// The attribute that holds the account key (the private `__key`).
inline constexpr const char* kKeyField = "_Interface__key";
inline constexpr const char* kNoModel = "No model available to adjust. Load a model first.";

// utils.error, read on the utility module at each use (tests patch it there).
py::object utility_error(const bind::ModuleGlobals& g);

void define_file(py::handle cls, const bind::ModuleGlobals& g);
void define_operations(py::handle cls, const bind::ModuleGlobals& g);

}  // namespace tovarin::interface
