// Bounds: one relative or absolute bound per constant of c.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Bounds/parts.hpp"

namespace tovarin::bounds {
using namespace tovarin::bind;

namespace {

// Used by check for the stored limits as well as for the scalar values of c, so both accept the
// same number types.
bool is_bound_value(py::handle v) { return is_any_number(v); }

// Writes the triple that check_triples expects, with flag 0 for ratios and 1 for deviations.
// Assignment by key replaces an earlier entry, so a constant has at most one bound, relative or
// absolute, whichever was added last.
void store(py::handle self, py::handle key, int flag, py::handle lower, py::handle upper) {
    self.attr("bounds")[key] = py::make_tuple(flag, lower, upper);
}

// Refuses a c that is no dict, or has a key that is no str, before an attribute is set. The values
// of c are not looked at until check.
void init(const ModuleGlobals& g, py::object self, py::object c) {
    require(g, c, "c", kind::dict, AssertCall::on_refusal);
    for (py::handle key : c) {
        if (!is_str(key)) g.error(cat("Key '", key, "' in 'c' is not a string. Got type ", type_text(key)));
    }
    // The caller's dict itself is kept, so a constant added to it later counts in check and then
    // needs a bound too.
    self.attr("c") = c;
    self.attr("bounds") = py::dict();
}

// All tests come before store, so a refused call leaves an earlier bound of the key in place.
// Ratios 0.8 and 1.2 are stored as (0, 0.8, 1.2), which for a constant of 50 means 40 to 60.
// Whether the key occurs in c is left to check.
void add_relative_bound(const ModuleGlobals& g, py::object self, py::object key, py::object lo, py::object hi) {
    require(g, key, "key", kind::string, AssertCall::on_refusal);
    require(g, lo, "min_ratio", kind::number, AssertCall::on_refusal);
    require(g, hi, "max_ratio", kind::number, AssertCall::on_refusal);
    // Written as the negation of the accepted interval, so NaN, which fails every ordered
    // comparison, is refused as well. Both ends, 0 and 1, are accepted.
    if (!(compare(py::int_(0), lo, Py_LE) && compare(lo, py::int_(1), Py_LE)))
        g.fail(cat("'min_ratio' must be in the interval [0,1], but got ", lo));
    // With the lower ratio at most 1 and the upper at least 1, the constant's present value stays
    // within its own bound; 1 and 1 leave it no room to move.
    if (!compare(hi, py::int_(1), Py_GE)) g.fail(cat("'max_ratio' must be >= 1, but got ", hi));
    store(self, key, 0, lo, hi);
}

// Same course as for a relative bound, but the limits are offsets and the flag is 1. Deviations -5
// and 10 are stored as (1, -5, 10), which for a constant of 50 means 45 to 60.
void add_absolute_bound(const ModuleGlobals& g, py::object self, py::object key, py::object lo, py::object hi) {
    require(g, key, "key", kind::string, AssertCall::on_refusal);
    require(g, lo, "min_deviation", kind::number, AssertCall::on_refusal);
    require(g, hi, "max_deviation", kind::number, AssertCall::on_refusal);
    // An offset of 0 is accepted on either side, so 0 and 0 hold the constant at its value. NaN is
    // refused here too, as the comparison is negated.
    if (!compare(lo, py::int_(0), Py_LE)) g.fail(cat("'min_deviation' must be <= 0, but got ", lo));
    if (!compare(hi, py::int_(0), Py_GE)) g.fail(cat("'max_deviation' must be >= 0, but got ", hi));
    store(self, key, 1, lo, hi);
}

// Serves the error text of check alone. With keys a and b in c and b and d in bounds, it gives one
// sentence for d and one for a, joined by a space; equal key sets would give an empty string.
std::string key_set_sentences(const py::object& c, const py::object& bounds) {
    // A set built from a dict holds its keys, so the differences below compare names and not
    // values.
    py::set c_keys(c), bound_keys(bounds);
    py::object only_in_bounds = bound_keys - c_keys;
    py::object only_in_c = c_keys - bound_keys;
    std::vector<std::string> sentences;
    if (py::len(only_in_bounds) > 0) sentences.push_back(cat("Keys ", only_in_bounds, " are in bounds but missing in c."));
    if (py::len(only_in_c) > 0) sentences.push_back(cat("Keys ", only_in_c, " are in c but missing in bounds."));
    std::string joined;
    for (std::size_t i = 0; i < sentences.size(); ++i) joined += (i ? " " : "") + sentences[i];
    return joined;
}

// Works in three passes over all entries: form, flag, limits. The later passes index positions 0
// to 2 without testing, which is right only because the first pass has accepted every triple, so
// it must stay first.
void check_triples(const ModuleGlobals& g, const py::dict& bounds) {
    for (auto [key, triple] : bounds) {
        if (!is_tuple(triple))
            g.error(cat("bounds['", key, "'] must be a tuple of size 3, got ", type_text(triple), " instead."));
        else if (py::len(triple) != 3)
            g.error(cat("bounds['", key, "'] must be a tuple of size 3, got tuple of size ", py::int_(py::len(triple)), "."));
    }
    for (auto [key, triple] : bounds) {
        py::object flag = triple[py::int_(0)];
        // The type is tested besides the value because in Python 1.0 equals 1, and a comparison
        // alone would let a float flag through.
        if (!is_int(flag) || !(compare(flag, py::int_(0), Py_EQ) || compare(flag, py::int_(1), Py_EQ)))
            g.error(cat("For key '", key, "', bounds['", key,
                        "'][0] must be either 0 (relative bound) or 1 (absolute bound), got ", flag, "."));
    }
    for (auto [key, triple] : bounds) {
        py::object lower = triple[py::int_(1)], upper = triple[py::int_(2)];
        // Only the type of the limits is tested here; their ranges are the business of the two add
        // methods.
        if (!is_bound_value(lower))
            g.error(cat("For key '", key, "', bounds['", key, "'][1] must be a number, got ", type_text(lower), " instead."));
        if (!is_bound_value(upper))
            g.error(cat("For key '", key, "', bounds['", key, "'][2] must be a number, got ", type_text(upper), " instead."));
    }
}

// Reads both attributes anew, as they may have changed since the constructor, and goes from
// containers to keys, then to triples and values. Each step relies on the ones before it: the sets
// need dicts, and the triples are reached only with matching keys.
void check(const ModuleGlobals& g, py::object self) {
    py::object bounds = self.attr("bounds");
    require(g, bounds, "bounds", kind::dict, AssertCall::on_refusal);
    py::object c = self.attr("c");
    require(g, c, "c", kind::dict, AssertCall::on_refusal);
    for (py::handle key : c)
        if (!is_str(key)) g.error(cat("Key '", key, "' in 'c' is not a string."));
    // The add methods accept str keys only, but bounds is a plain attribute that to_dict also
    // hands out, so an entry can arrive by another way.
    for (py::handle key : bounds)
        if (!is_str(key)) g.error(cat("Key '", key, "' in 'bounds' is not a string."));
    // Order plays no part in the comparison. An empty c with empty bounds matches and passes.
    if (!compare(py::set(c), py::set(bounds), Py_EQ))
        g.error(cat("'c' and 'bounds' must contain the same keys. ", key_set_sentences(c, bounds)));
    // The borrow converts and checks nothing; it relies on require having accepted bounds as a
    // dict above.
    check_triples(g, py::reinterpret_borrow<py::dict>(bounds));
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(c)) {
        // An array passes by its type alone, whatever its dtype or contents.
        if (!(is_ndarray(value) || is_bound_value(value)))
            g.error(cat("For key '", key, "', c['", key, "'] must be a numpy array or a number, got ", type_text(value),
                        " instead."));
    }
    g.info(py::int_(1), "Bounds check successfully completed.");
}

}  // namespace

// Each lambda that checks or reports carries its own copy of g, since the class outlives this
// call.
void define_constant_bounds(py::module_& module, const ModuleGlobals& g) {
    py::object cls = make_class(module, "Bounds");
    add_model_repr(cls, {shown_size("constants", "c"), shown_size("bounds", "bounds")});
    cls.attr("__doc__") =
        "Bounds on the constants c of a problem, for tuning them.\n\n"
        "Add one bound per constant with add_relative_bound or add_absolute_bound, then call check.\n\n"
        "Args:\n"
        "    c (dict): str keys -> numbers or numpy arrays; kept, not copied.\n"
        "\n"
        "Attributes:\n"
        "    c (dict): the constants, as given.\n"
        "    bounds (dict): constant name -> (0, min_ratio, max_ratio) or (1, min_deviation, max_deviation).";
    add_method(cls, "__init__", [g](py::object self, py::object c) { init(g, self, c); }, py::arg("c"),
               "Keeps c and starts with no bounds.\n\n"
               "Args:\n"
               "    c (dict): str keys -> numbers or numpy arrays; kept, not copied.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when c is not a dict or a key is not a\n"
               "        str.");
    add_method(cls, "add_relative_bound",
               [g](py::object self, py::object key, py::object lo, py::object hi) { add_relative_bound(g, self, key, lo, hi); },
               py::arg("key"), py::arg("min_ratio"), py::arg("max_ratio"),
               "Bounds the constant key relative to its value: from min_ratio to max_ratio times it.\n\n"
               "Replaces an earlier bound of key, which need not be in c yet.\n\n"
               "Args:\n"
               "    key (str): the constant's name.\n"
               "    min_ratio (int or float): the lower factor, 0 <= min_ratio <= 1.\n"
               "    max_ratio (int or float): the upper factor, >= 1.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails; nothing is changed.");
    add_method(cls, "add_absolute_bound",
               [g](py::object self, py::object key, py::object lo, py::object hi) { add_absolute_bound(g, self, key, lo, hi); },
               py::arg("key"), py::arg("min_deviation"), py::arg("max_deviation"),
               "Bounds the constant key absolutely: from its value plus min_deviation to its value plus max_deviation.\n\n"
               "Replaces an earlier bound of key.\n\n"
               "Args:\n"
               "    key (str): the constant's name.\n"
               "    min_deviation (int or float): the lower deviation, <= 0.\n"
               "    max_deviation (int or float): the upper deviation, >= 0.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails; nothing is changed.");
    add_method(cls, "check", [g](py::object self) { check(g, self); },
               "Checks c and the bounds together and prints \"Bounds check successfully completed.\".\n\n"
               "Every key of c needs exactly one bound, every bound a (flag, lower, upper) triple of numbers with flag 0\n"
               "or 1, and every value of c a number or numpy array.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing the first problem found.");
    // Changes to the returned dict act on this object, and bounds added later show up in a dict
    // fetched earlier.
    add_method(cls, "to_dict", [](py::object self) { return self.attr("bounds"); },
               "The bounds dict itself (not a copy), the form the constant tuning reads.\n\n"
               "Returns:\n"
               "    dict: constant name -> (0, min_ratio, max_ratio) or (1, min_deviation, max_deviation).");
}

}  // namespace tovarin::bounds
