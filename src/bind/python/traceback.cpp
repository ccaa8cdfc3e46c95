/*
 * Puts the calling Python frame in front of a caught exception's traceback and formats the result
 * as text. The text function gets its traceback from the other one, so both show the same frames.
 */
#include "bind/python/traceback.hpp"

namespace tovarin::bind {

py::object traceback_with_caller(const py::error_already_set& caught) {
    py::object next = caught.trace() ? py::object(caught.trace()) : py::object(py::none());
    py::object frame;
    try {
        // Without a depth this is the innermost Python frame, the one that called into C++.
        frame = py::module_::import("sys").attr("_getframe")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return next;  // called with no Python frame on the stack
    }
    py::object traceback_type = py::module_::import("types").attr("TracebackType");
    // The old traceback becomes the new entry's tb_next, so the caller prints first.
    return traceback_type(next, frame, frame.attr("f_lasti"), frame.attr("f_lineno"));
}

}  // namespace tovarin::bind

namespace tovarin::bind {

std::string traceback_text_with_caller(const py::error_already_set& caught) {
    py::object lines = py::module_::import("traceback")
                           .attr("format_exception")(caught.type(), caught.value(), traceback_with_caller(caught));
    return py::str("").attr("join")(lines).cast<std::string>();
}

}  // namespace tovarin::bind
