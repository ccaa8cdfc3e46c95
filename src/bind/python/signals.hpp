// Ctrl-C inside native loops. The interpreter runs signal handlers only
// between bytecodes; a loop that makes no Python call for a while asks for
// them itself, so that KeyboardInterrupt ends it as it would a Python loop.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// Runs the pending signal handlers; the exception one raised (the
// KeyboardInterrupt of Ctrl-C) is thrown on.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace tovarin::bind
