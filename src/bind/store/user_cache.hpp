// Where a module writes at run time beside its own file. A system-wide or
// read-only install cannot be written, so the files go below the user's
// cache folder instead, under the same names.
#pragma once
#include "bind/python/globals.hpp"

#include <initializer_list>

namespace tovarin::bind {
namespace py = pybind11;

struct WritableFolder {
    py::object path;   // a str
    bool in_package;   // beside the module, or below the user's cache folder
};

// The folder `below` (path components) beside the module's __file__, when
// it exists and can be written or can be made in a writable folder; else
// the same path below $XDG_CACHE_HOME/tovarin (an absolute setting only),
// else ~/.cache/tovarin, after the module's package path without its first
// part: module tovarin.optimization.Solver.X writing MAC/scip/docs uses
// ~/.cache/tovarin/optimization/Solver/MAC/scip/docs. The module's
// __file__ and __name__ are read when called; nothing is created here.
WritableFolder writable_folder(const ModuleGlobals& g, std::initializer_list<const char*> below);

}  // namespace tovarin::bind
