/*
 * Settings read from os.environ at each call, so a change made inside the running interpreter
 * counts from the next call on. An unset variable falls back to a fixed default.
 */
#include "bind/store/settings.hpp"

#include "bind/python/text.hpp"

namespace tovarin::settings {
namespace py = pybind11;

py::str casebook_key() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(casebook_key_variable);
    if (value.is_none()) return py::str(casebook_key_placeholder);
    py::str key(value);
    const auto length = static_cast<long>(py::len(key));
    if (length != casebook_key_length)
        bind::raise(PyExc_ValueError, bind::cat(casebook_key_variable, " must hold an account key of 30 characters, but it holds ",
                                                py::int_(length), "."));
    return key;
}

double request_deadline_seconds() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(request_deadline_variable);
    if (value.is_none()) return request_timeout_seconds;
    double seconds = 0;
    try {
        seconds = py::float_(value).cast<double>();
    } catch (py::error_already_set& e) {
        // Text that is not a number raises ValueError and counts as unset; any other Python error
        // goes on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return request_timeout_seconds;
    }
    // The variable can only shorten the deadline: zero, negative numbers, larger values and NaN,
    // which fails both comparisons, give request_timeout_seconds.
    return seconds > 0 && seconds <= request_timeout_seconds ? seconds : request_timeout_seconds;
}

bool metric_fewer_layers_accepted() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(metric_fewer_layers_variable);
    return !value.is_none() && value.equal(py::str("1"));
}

}  // namespace tovarin::settings
