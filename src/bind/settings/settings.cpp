/*
 * Reads the settings that the environment may change, afresh on each call, and falls back to the
 * built-in value when a variable is unset or unusable.
 */
#include "bind/settings/settings.hpp"

namespace tovarin::settings {
namespace py = pybind11;

double request_deadline_seconds() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(request_deadline_variable);
    if (value.is_none()) return request_timeout_seconds;
    double seconds = 0;
    try {
        seconds = py::float_(value).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return request_timeout_seconds;
    }
    // "5" gives 5, while "0", "90" and "nan" give the default of 60; NaN fails both comparisons.
    return seconds > 0 && seconds <= request_timeout_seconds ? seconds : request_timeout_seconds;
}

bool metric_fewer_layers_accepted() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(metric_fewer_layers_variable);
    // Only the exact text "1" counts, not "true" or "01".
    return !value.is_none() && value.equal(py::str("1"));
}

}  // namespace tovarin::settings
