// What the process may hold only once, although every module links its own
// copy of the kit. Each copy has its own statics and made_once stores: right
// for a cache of an imported object, which any copy may hold for itself;
// wrong for an audit hook, which the interpreter keeps for good, or for a
// table that one module fills and another reads. Such a value lives in the
// interpreter's dict for extensions (PyInterpreterState_GetDict, where
// pybind11 keeps its own shared state) under "tovarin." + its name, where
// every copy of the kit finds it; Python code cannot reach it there.
#pragma once
#include "bind/pch.hpp"

#include <functional>

namespace tovarin::bind {
namespace py = pybind11;

// The process's value of that name, made by `make` at the first call of any
// module. Calls that come meanwhile, from any module and thread, wait for it
// (without the GIL). A `make` that raises stores nothing: the next call tries
// again. `make` must not ask for its own name.
py::object process_wide(const char* name, const std::function<py::object()>& make);

}  // namespace tovarin::bind
