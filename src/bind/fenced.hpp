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

}  // namespace tovarin::bind
