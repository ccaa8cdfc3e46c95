/*
 * Sets up the fields that network models start with and tests setting values before they are used.
 * The predicates build on each other: a type test, then a lower bound, then finiteness or an upper
 * limit. They only answer yes or no, while the check_ functions raise.
 */
#include "bind/learn/model_settings.hpp"

#include "bind/python/checks.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"

#include <cmath>
#include <limits>

namespace tovarin::bind {

py::object choose_device(const ModuleGlobals& g) {
    py::object torch = g["torch"];
    const bool cuda = py::bool_(torch.attr("cuda").attr("is_available")());
    return torch.attr("device")(cuda ? "cuda" : "cpu");
}

void check_params_dict(const ModuleGlobals& g, py::handle params) {
    require(g, params, "params", kind::dict);
}

// The fields are set before params is checked, so they exist on self even when that check fails.
void start_network_fields(const ModuleGlobals& g, py::handle self, py::handle params) {
    py::setattr(self, "device", choose_device(g));
    py::setattr(self, "input_dim", py::int_(-1));
    py::setattr(self, "output_dim", py::int_(-1));
    check_params_dict(g, params);
}

void read_setting(py::handle self, py::handle get, const char* name, py::object fallback) {
    py::setattr(self, name, get(name, fallback));
}

// The type test runs first, so a value of another type gives false and is never compared.
bool integer_at_least(py::handle value, long lowest) {
    return is_integer(value) && compare(value, py::int_(lowest), Py_GE);
}

bool float_above(py::handle value, double limit) { return is_float(value) && compare(value, py::float_(limit), Py_GT); }

bool is_output_level(py::handle verbose) {
    if (!is_integer(verbose)) return false;
    for (long level : {0L, 1L, 2L, settings::debug_level})
        if (compare(verbose, py::int_(level), Py_EQ)) return true;
    return false;
}

void check_text_field(bool ok, const char* key) {
    if (!ok) raise(PyExc_ValueError, cat("the model text holds an unusable '", key, "'"));
}

bool size_in_range(py::handle value, long lowest) {
    return integer_at_least(value, lowest) && compare(value, py::int_(kLargestTextSize), Py_LE);
}

// Infinity is above any finite limit and needs the isfinite test; NaN already fails the
// comparison.
bool finite_float_above(py::handle value, double limit) {
    return float_above(value, limit) && std::isfinite(py::cast<double>(value));
}

// The bound is that of a 32-bit float: 1e39 is a finite double but would overflow there.
bool learning_rate_in_range(py::handle value) {
    return finite_float_above(value, 0.0) && py::cast<double>(value) <= std::numeric_limits<float>::max();
}

bool seconds_in_range(py::handle value) {
    return finite_float_above(value, 0.0) && py::cast<double>(value) <= kLargestTextSeconds;
}

// An empty list passes.
bool is_width_list(py::handle value) {
    if (!is_list(value)) return false;
    for (py::handle width : value)
        if (!size_in_range(width, 1)) return false;
    return true;
}

// Both values must have passed size_in_range before. For n = 10 and k = 3 the sum is 3 +
// log2(120), about 9.9, and passes; n = 60 and k = 30 give about 86.7 and are refused.
void check_text_clauses(py::handle n, py::handle k) {
    check_text_field(compare(k, n, Py_LE), "num_reasoning_cycles");
    // k <= n <= kLargestTextSize here, so both convert exactly.
    const double bits = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(k)));
    // binom works in doubles and may overflow to infinity, which the isfinite test below turns
    // into a refusal.
    const double sets = py::cast<double>(py::module_::import("scipy.special").attr("binom")(n, k));
    // log2(2**k * C(n, k)) against the 63 bits of a signed count.
    const bool fits = std::isfinite(sets) && sets >= 1.0 && bits + std::log2(sets) < 63.0;
    check_text_field(fits, "num_reasoning_cycles");
}

}  // namespace tovarin::bind
