// DecisionVars, declaration side: registering typed, shaped variables, the
// per-element vectors and the text forms.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Bounds/parts.hpp"
#include "tovarin/optimization/Bounds/values.hpp"

#include <array>

namespace tovarin::bounds {
using namespace tovarin::bind;

namespace {

// Keeps a Python-side registry of typed, shaped variables and derives lists and text from it. A
// declaration passes the name check, then the shape check, then the bounds checks where its kind
// has them, and is appended to "vars" last, so one that raises leaves the registry unchanged.
// Everything that reads the declarations parses "vars" again through read_entries, with no second
// copy to keep in step. The text form turns to the stored "value" instead as soon as there is one.
constexpr const char* kReserved = "__tovarin_aux_binary_var";
// The position is the type code, so code 2 prints as Continuous; the order has to follow the codes
// stored in "vars".
constexpr std::array<const char*, 4> kTypeNames = {"Binary", "Integer", "Continuous", "Categorical"};

// numpy's own limit on the number of dimensions.
constexpr std::size_t kMostDimensions = 64;

// The element count is worked out with Python integers, which cannot wrap, and is narrowed to the
// 64-bit test only at the end. An int shape is its own count; a tuple's count is the product of
// its dimensions.
void validate_shape(const ModuleGlobals& g, py::handle shape) {
    if (!(is_int(shape) || is_tuple(shape)))
        g.fail(cat("'shape' must be an int or a tuple of ints, but got ", type_text(shape)));
    py::object count = py::reinterpret_borrow<py::object>(shape);
    if (is_int(shape)) {
        // Compared as Python objects, so an integer of any size is judged correctly before
        // anything narrows it.
        if (!compare(shape, py::int_(0), Py_GT)) g.fail(cat("'shape' must be > 0, but got ", shape));
    } else if (is_tuple(shape)) {
        // An empty tuple would otherwise pass the loop untouched and count as one element.
        if (py::len(shape) == 0) g.fail("'shape' tuple must not be empty");
        if (py::len(shape) > kMostDimensions)
            g.fail(cat("'shape' must have at most 64 dimensions, but got ", py::int_(py::len(shape))));
        count = py::int_(1);
        for (py::handle dim : shape) {
            if (!is_int(dim)) g.fail(cat("All dimensions must be ints, but got ", type_text(dim)));
            if (!compare(dim, py::int_(0), Py_GT)) g.fail(cat("All dimensions must be > 0, but got ", dim));
            // For (2, 3, 4) the count runs 1, 2, 6, 24. For (2**40, 2**40) it reaches 2**80
            // exactly, which the check below rejects, where a 64-bit product would have wrapped to
            // 0.
            count = count * py::reinterpret_borrow<py::object>(dim);
        }
    }
    // Every later call counts, lists and indexes the elements in 64 bits.
    if (!fitting_int64(count)) g.fail(cat("'shape' has too many elements: ", py::str(count)));
}

// The type test comes first because the substring and length tests after it need a string.
void validate_name(const ModuleGlobals& g, py::handle self, py::handle name) {
    if (!is_str(name)) g.fail(cat("'name' must be a string, but got ", type_text(name)));
    // On a string this is a substring test, so a name that merely contains the reserved text is
    // refused too. A result of -1 means a Python exception is pending and has to be thrown on.
    int reserved = PySequence_Contains(name.ptr(), py::str(kReserved).ptr());
    if (reserved < 0) throw py::error_already_set();
    if (reserved) g.fail(cat("the name '", kReserved, "' is reserved. Please rename your variable."));
    if (py::len(name) == 0) g.fail("'name' must not be an empty string");
    // Names are compared by equality against a list built anew from "vars", so the cost of a
    // declaration grows with the number of variables already there.
    int taken = PySequence_Contains(var_names(self).ptr(), name.ptr());
    if (taken < 0) throw py::error_already_set();
    if (taken) g.fail(cat("There is already a variable with name ", name));
}

// The comparison is strict: bounds 3 and 3 are refused, and so is a NaN on either side, since it
// never compares as smaller.
void validate_ordered(const ModuleGlobals& g, py::handle lo, py::handle hi) {
    if (!compare(lo, hi, Py_LT)) g.fail(cat("'minimum' must be smaller than 'maximum', got ", lo, ", ", hi));
}

// The field order is the documented layout of "vars". The objects are stored as they were given,
// so an int minimum stays an int.
void append_entry(py::handle self, py::handle name, long code, py::handle shape, py::handle lo, py::handle hi) {
    self.attr("vars").attr("append")(py::make_tuple(name, code, shape, lo, hi));
}

// The bounds are fixed at 0 and 1, so there is nothing to order or type-check.
void add_binary(const ModuleGlobals& g, py::object self, py::object name, py::object shape) {
    validate_name(g, self, name);
    // Called through the Python attribute rather than directly, so a subclass or a replaced method
    // takes part in the check.
    self.attr("_validate_shape")(shape);
    append_entry(self, name, kBinary, shape, py::int_(0), py::int_(1));
}

// Serves integer and categorical variables alike; only the stored code tells them apart
// afterwards.
void add_integral(const ModuleGlobals& g, long code, py::object self, py::object name, py::object shape,
                  py::object lo, py::object hi) {
    validate_name(g, self, name);
    self.attr("_validate_shape")(shape);
    // Both types are settled before the bounds are compared, so a wrong type is reported by
    // argument name and not as a comparison error.
    if (!is_int(lo)) g.fail(cat("'minimum' must be an int, but got ", type_text(lo)));
    if (!is_int(hi)) g.fail(cat("'maximum' must be an int, but got ", type_text(hi)));
    validate_ordered(g, lo, hi);
    append_entry(self, name, code, shape, lo, hi);
}

// Follows the same order of checks as add_integral but admits any number. An int bound is not
// converted to float on the way into "vars".
void add_continuous(const ModuleGlobals& g, py::object self, py::object name, py::object shape, py::object lo,
                    py::object hi) {
    validate_name(g, self, name);
    self.attr("_validate_shape")(shape);
    if (!is_number(lo)) g.fail(cat("'minimum' must be a number, but got ", type_text(lo)));
    if (!is_number(hi)) g.fail(cat("'maximum' must be a number, but got ", type_text(hi)));
    validate_ordered(g, lo, hi);
    append_entry(self, name, kContinuous, shape, lo, hi);
}

// Each variable's item repeated once per element, the stored objects themselves.
py::list per_element(py::handle self, py::object VarEntry::*item) {
    // Read once, so that counting and filling work on the same entries; the vector also holds
    // references to the items while they are handed out.
    std::vector<VarEntry> entries = read_entries(self);
    Py_ssize_t total = 0;
    for (const VarEntry& e : entries) total += element_count(e.shape);
    // The list starts with empty slots, and the count must match the fill exactly. Shapes 2 and
    // (2, 3) give 2 + 6 = 8 slots.
    py::list out(total);
    Py_ssize_t k = 0;
    for (const VarEntry& e : entries) {
        const py::object& v = e.*item;
        // PyList_SET_ITEM takes over a reference without adding one, hence the inc_ref for each
        // slot. The slots of one variable all refer to the same object.
        for (Py_ssize_t n = element_count(e.shape); n > 0; --n) PyList_SET_ITEM(out.ptr(), k++, v.inc_ref().ptr());
    }
    return out;
}

std::string declaration_line(const VarEntry& e) {
    // A code outside 0 to 3 shows its stored object instead of indexing past the names; "vars" is
    // an ordinary list that Python code can edit.
    std::string type_name = e.code >= 0 && e.code < 4 ? kTypeNames[e.code] : text(e.vtype);
    // Short names are padded to 10 characters and long ones are not cut: "Categorical" has 11 and
    // moves the rest of its line by one.
    if (type_name.size() < 10) type_name.resize(10, ' ');
    std::string line = cat(type_name, " ", py::str(e.name).attr("ljust")(15), " shape=", e.shape);
    // Binary bounds are the same for each such variable, so they are left out.
    if (e.code != kBinary) line += cat("  bounds=[", e.vmin, ", ", e.vmax, "]");
    return line;
}

// A stored solution takes precedence; the declarations are printed only while "value" is None. An
// empty registry then gives the heading alone.
py::str to_text(py::handle self) {
    py::object value = self.attr("value");
    if (!value.is_none()) return py::str(value);
    std::string out = "Decision variables:";
    for (const VarEntry& e : read_entries(self)) out += "\n" + declaration_line(e);
    return py::str(out);
}

}  // namespace

// Builds a new list on each call, so a caller may change the result without touching the registry.
py::list var_names(py::handle registry) {
    py::list names;
    for (const VarEntry& e : read_entries(registry)) names.append(e.name);
    return names;
}

void define_decision_vars(py::module_& module, const ModuleGlobals& g) {
    py::object cls = make_class(module, "DecisionVars");
    cls.attr("__doc__") =
        "The decision variables of a problem: DecisionVars() is an empty registry.\n\n"
        "add_binary_vars, add_integer_vars, add_continuous_vars and\n"
        "add_categorical_vars declare variables (name, shape, bounds) in order; vars\n"
        "holds them as (name, type code, shape, minimum, maximum). set_value checks\n"
        "and stores a solution dict, d[name] reads one value, linearize and\n"
        "delinearize map solutions to flat lists and back.\n"
        "\n"
        "Attributes:\n"
        "    vars (list): (name, type code, shape, minimum, maximum) of each variable, in declaration order.\n"
        "    value (dict or None): the stored solution, name -> value.";
    // Each instance gets its own list. The None in "value" is what makes to_text print the
    // declarations.
    add_method(cls, "__init__", [](py::object self) {
        self.attr("vars") = py::list();
        self.attr("value") = py::none();
    });
    // The lambda captures g by value, because it is called long after this function and its
    // reference parameter are gone.
    add_method(cls, "add_binary_vars", [g](py::object self, py::object name, py::object shape) { add_binary(g, self, name, shape); },
               py::arg("name"), py::arg("shape"),
               "Declares a binary variable (values 0 or 1).\n\n"
               "Args:\n"
               "    name (str): the variable's name, new and not empty.\n"
               "    shape (int or tuple): a positive int, or a non-empty tuple of positive ints.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad name or shape.");
    add_method(cls, "add_integer_vars",
               [g](py::object self, py::object name, py::object shape, py::object lo, py::object hi) {
                   add_integral(g, kInteger, self, name, shape, lo, hi);
               },
               py::arg("name"), py::arg("shape"), py::arg("minimum"), py::arg("maximum"),
               "Declares an integer variable taking the integers from minimum to maximum.\n\n"
               "Args:\n"
               "    name (str): the variable's name, new and not empty.\n"
               "    shape (int or tuple): a positive int, or a non-empty tuple of positive ints.\n"
               "    minimum (int): the smallest value, below maximum.\n"
               "    maximum (int): the largest value.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails.");
    add_method(cls, "add_continuous_vars",
               [g](py::object self, py::object name, py::object shape, py::object lo, py::object hi) {
                   add_continuous(g, self, name, shape, lo, hi);
               },
               py::arg("name"), py::arg("shape"), py::arg("minimum"), py::arg("maximum"),
               "Declares a continuous variable taking the numbers from minimum to maximum.\n\n"
               "Args:\n"
               "    name (str): the variable's name, new and not empty.\n"
               "    shape (int or tuple): a positive int, or a non-empty tuple of positive ints.\n"
               "    minimum (int or float): the smallest value, below maximum.\n"
               "    maximum (int or float): the largest value.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails.");
    add_method(cls, "add_categorical_vars",
               [g](py::object self, py::object name, py::object shape, py::object lo, py::object hi) {
                   // Labels are a range of integers, so the integer checks apply unchanged.
                   add_integral(g, kCategorical, self, name, shape, lo, hi);
               },
               py::arg("name"), py::arg("shape"), py::arg("minimum"), py::arg("maximum"),
               "Declares a categorical variable whose values are the integer labels from minimum to maximum.\n\n"
               "Args:\n"
               "    name (str): the variable's name, new and not empty.\n"
               "    shape (int or tuple): a positive int, or a non-empty tuple of positive ints.\n"
               "    minimum (int): the smallest label, below maximum.\n"
               "    maximum (int): the largest label.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails.");
    // The add functions reach the shape check through this attribute, so it must stay registered
    // under this name.
    add_method(cls, "_validate_shape", [g](py::object, py::object shape) { validate_shape(g, shape); }, py::arg("shape"));
    add_method(cls, "get_minimum_bounds", [](py::object self) { return per_element(self, &VarEntry::vmin); },
               "The minimum of each variable, once per element.\n\n"
               "Returns:\n"
               "    list: a new list, in declaration order.");
    add_method(cls, "get_maximum_bounds", [](py::object self) { return per_element(self, &VarEntry::vmax); },
               "The maximum of each variable, once per element.\n\n"
               "Returns:\n"
               "    list: a new list, in declaration order.");
    // Returns the code objects as stored in "vars", not the converted C++ value.
    add_method(cls, "get_variable_types", [](py::object self) { return per_element(self, &VarEntry::vtype); },
               "The type code of each variable, once per element.\n\n"
               "Returns:\n"
               "    list: a new list of ints (0 binary, 1 integer, 2 continuous, 3 categorical), in declaration order.");
    add_method(cls, "get_var_names", [](py::object self) { return var_names(self); },
               "The names of the declared variables.\n\n"
               "Returns:\n"
               "    list: a new list of str, in declaration order.");
    add_method(cls, "__str__", [](py::object self) { return to_text(self); });
    add_method(cls, "__repr__",
               [](py::object self) { return py::str(cat("DecisionVars(values=", self.attr("value"), ")")); },
               "In the interactive prompt you still get the class name + values.");
    define_value_methods(cls, g);
}

}  // namespace tovarin::bounds
