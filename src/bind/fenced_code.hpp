// The code in a language model's answer.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// The lines between the first line that starts with ``` and the next line
// that is ``` once stripped (to the end when none follows); the whole answer
// when no line starts with ```. Blank lines at either edge are dropped, a
// carriage return before each line break too. The answer must be a str.
py::str fenced_code(py::handle answer);

}  // namespace tovarin::bind
