#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// The caught exception's traceback with the calling Python frame in front.
// A C++ function has no frame of its own, so a failure raised by the C API
// inside it (len() of a 0-d array, say) would otherwise carry no traceback
// at all, and a report could not say where it happened.
py::object traceback_with_caller(const py::error_already_set& caught);

}  // namespace tovarin::bind

namespace tovarin::bind {

// "".join(traceback.format_exception(type, value, tb)) with tb from
// traceback_with_caller: the text keeps its "Traceback (most recent call
// last):" header also when a C function raised.
std::string traceback_text_with_caller(const py::error_already_set& caught);

}  // namespace tovarin::bind
