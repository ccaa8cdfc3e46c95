// Messages are built the way the interpreter prints things: every inserted
// object goes through str(), never through printf or std::to_string.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// str(obj) as UTF-8.
std::string text(py::handle obj);
// str(type(obj)), e.g. "<class 'list'>".
std::string type_text(py::handle obj);
// type(obj).__name__, e.g. "OrderedDict".
std::string type_name(py::handle obj);
// The type's name as the interpreter's own messages give it: "int", and for
// a type of an extension module its full name ("numpy.float64").
std::string full_type_name(py::handle obj);

namespace detail {
inline void append(std::string& out, const char* piece) { out += piece; }
inline void append(std::string& out, std::string_view piece) { out += piece; }
inline void append(std::string& out, const std::string& piece) { out += piece; }
inline void append(std::string& out, py::handle obj) { out += text(obj); }
}  // namespace detail

// Whether a str holds a C0 control character (U+0000 to U+001F) or DEL.
bool has_control_character(py::handle str);

// Joins fixed texts and str() of objects with nothing between them.
template <typename... Pieces>
std::string cat(const Pieces&... pieces) {
    std::string out;
    (detail::append(out, pieces), ...);
    return out;
}

// "'name' must be <expected>, but got type <class 'int'>": the system's own
// wording of a value of the wrong type.
std::string type_rule_message(std::string_view name, std::string_view expected, py::handle given);

// "Argument 'x' has incorrect type (expected dict, got OrderedDict)", each
// field cut to 200 characters as the interpreter's own wording does.
std::string argument_type_message(std::string_view argument, std::string_view expected, py::handle given);

// Raises a Python exception of the given class with the message.
[[noreturn]] void raise(PyObject* exception_class, const std::string& message);

}  // namespace tovarin::bind
