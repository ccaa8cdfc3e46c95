// A user's source text that was captured from files runs with its functions
// and classes placed at the files and lines where the user wrote them, so
// that a failure inside them points there and not at "<string>".
#pragma once
#include "bind/pch.hpp"

namespace tovarin::functions {
namespace py = pybind11;

// exec(code, scope), statement by statement: each top-level def or class
// whose name origins holds is compiled at that file, its lines moved to
// start at that line (an entry that is no pair of a str and an int >= 1 is
// passed over); every other statement stays "<string>". With origins None,
// not a dict or empty this is exec(code, scope) itself. __future__ imports carry
// over to the statements after them, as in one compile.
void exec_at_origins(py::handle code, py::dict scope, py::handle origins);

}  // namespace tovarin::functions
