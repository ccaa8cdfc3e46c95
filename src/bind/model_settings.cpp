/*
 * Picks the compute device and reads and tests model settings through Python's own operations, so
 * the predicates return a plain bool and leave reporting to their caller.
 */
#include "bind/model_settings.hpp"

#include "bind/checks.hpp"
#include "bind/settings.hpp"
#include "bind/text.hpp"

namespace tovarin::bind {

py::object choose_device(const ModuleGlobals& g) {
    py::object torch = g["torch"];
    const bool cuda = py::bool_(torch.attr("cuda").attr("is_available")());
    return torch.attr("device")(cuda ? "cuda" : "cpu");
}

void check_params_dict(const ModuleGlobals& g, py::handle params) {
    g.check(is_dict(params), cat("'params' must be a dict, but got type ", type_text(params)));
}

void read_setting(py::handle self, py::handle get, const char* name, py::object fallback) {
    // The fallback serves only a missing key: a key present with the value None stores None.
    py::setattr(self, name, get(name, fallback));
}

bool integer_at_least(py::handle value, long lowest) {
    return is_integer(value) && compare(value, py::int_(lowest), Py_GE);
}

// NaN compares false and is refused, while positive infinity passes any finite limit.
bool float_above(py::handle value, double limit) { return is_float(value) && compare(value, py::float_(limit), Py_GT); }

bool is_output_level(py::handle verbose) {
    if (!is_integer(verbose)) return false;
    // True equals 1, so it passes as a level.
    for (long level : {0L, 1L, 2L, settings::debug_level})
        if (compare(verbose, py::int_(level), Py_EQ)) return true;
    return false;
}

}  // namespace tovarin::bind
