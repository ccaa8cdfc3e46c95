// Code blocks in the answers of the language-model service.
#pragma once
#include "bind/pch.hpp"

#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

// The text between the first ``` fence of `answer` and the next one, without
// the opening fence's line (which may name a language, as in ```json); nothing
// when the answer holds no complete fenced block or is not a str.
std::optional<py::str> first_fenced_block(py::handle answer);

// The code of an answer, read leniently: the lines between the first line
// that starts with ``` and the next line that is ``` once stripped (to the
// end when none follows); the whole answer when no line starts with ```.
// Blank lines at either edge are dropped, a carriage return before each line
// break too. The answer must be a str.
py::str fenced_code(py::handle answer);

}  // namespace tovarin::bind
