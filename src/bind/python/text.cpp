/*
 * Turns Python objects and their types into UTF-8 text, and builds and raises error messages from
 * it. The str() conversion in text() is what the type helpers and, through cat, both message
 * builders rest on. A finished message goes to raise(), which leaves C++ by exception.
 */
#include "bind/python/text.hpp"

namespace tovarin::bind {

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string type_text(py::handle obj) { return text(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }

std::string type_name(py::handle obj) { return text(py::type::handle_of(obj).attr("__name__")); }

std::string full_type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool has_control_character(py::handle str) {
    // The PyUnicode macros check nothing, so the argument must already be a str.
    PyObject* s = str.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

namespace {
// Cuts to at most 200 code points, like "%.200s".
std::string cut200(std::string_view s) {
    std::size_t points = 0, i = 0;
    while (i < s.size() && points < 200) {
        unsigned char lead = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, so the cut never splits a valid character: 0xC3
        // advances 2 bytes, 0xE2 advances 3.
        i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++points;
    }
    // A sequence broken off at the end can carry i past the size.
    return std::string(s.substr(0, std::min(i, s.size())));
}
}  // namespace

std::string type_rule_message(std::string_view name, std::string_view expected, py::handle given) {
    return cat("'", name, "' must be ", expected, ", but got type ", type_text(given));
}

std::string argument_type_message(std::string_view argument, std::string_view expected, py::handle given) {
    return cat("Argument '", cut200(argument), "' has incorrect type (expected ", cut200(expected), ", got ",
               cut200(type_name(given)), ")");
}

void raise(PyObject* exception_class, const std::string& message) {
    // The error must be set first: error_already_set takes it over from the interpreter.
    PyErr_SetString(exception_class, message.c_str());
    throw py::error_already_set();
}

}  // namespace tovarin::bind
