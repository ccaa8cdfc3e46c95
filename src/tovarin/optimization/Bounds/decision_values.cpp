// DecisionVars, value side. Plain numeric arrays take a typed fast path whose
// results equal the element-by-element rules; everything else walks the
// value as the interpreter would.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/recursion.hpp"
#include "bind/python/text.hpp"
#include "core/element_checks.hpp"
#include "tovarin/optimization/Bounds/values.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace tovarin::bounds {
using namespace tovarin::bind;

namespace {

// numpy and Iterable as the module's globals hold them at call time.
struct FlattenContext {
    // Held by reference, so a context must not outlive the globals it was built from; the
    // functions below keep it as a local for one call.
    const ModuleGlobals& g;
    py::object np, ndarray, generic, iterable;
    explicit FlattenContext(const ModuleGlobals& globals)
        : g(globals), np(globals["np"]), ndarray(np.attr("ndarray")), generic(np.attr("generic")),
          iterable(globals["Iterable"]) {}
};

// Compares the exact type, so ndarray subclasses such as masked arrays take the element walk
// instead. Object arrays are turned away because an element may itself be a container. Whether the
// dtype is one the typed kernel takes is a separate question, put to element_kind.
bool is_plain_numeric_array(const FlattenContext& ctx, py::handle v) {
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(ctx.ndarray.ptr()) &&
           py::reinterpret_borrow<py::array>(v).dtype().kind() != 'O';
}

// Assigning to the empty slice [n, n) appends all items in one step. The size macro does no type
// check, so out must be a real list.
void extend(py::list& out, py::handle items) {
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    if (PyList_SetSlice(out.ptr(), n, n, items.ptr()) != 0) throw py::error_already_set();
}

// Depth-first walk that appends scalars in order: [1, [2.0, np.int64(3)]] gives 1, 2.0, 3. The
// order of the tests matters: np.float64 derives from Python's float, so numpy scalars are caught
// before is_number and converted.
void flatten_into(const FlattenContext& ctx, py::handle v, py::list& out) {
    // Each nesting level takes another C++ stack frame, and a list that contains itself would nest
    // without end.
    RecursionGuard guard(" while flattening a value");
    if (isinstance_of(v, ctx.ndarray)) {
        if (is_plain_numeric_array(ctx, v)) {
            // ravel comes first because tolist on a 0-d array returns a bare scalar, while extend
            // needs a list.
            extend(out, v.attr("ravel")().attr("tolist")());
        } else {
            for (py::handle item : v.attr("ravel")()) flatten_into(ctx, item, out);
        }
    } else if (isinstance_of(v, ctx.generic)) {
        out.append(v.attr("item")());
    } else if (is_number(v)) {
        out.append(v);
    } else if (isinstance_of(v, ctx.iterable) && !is_str(v) && !is_bytes(v)) {
        // Text is kept out of this branch because each character of a string is again a string, so
        // the recursion would not end. A dict contributes its keys, and an iterator is used up by
        // the walk.
        for (py::handle item : v) flatten_into(ctx, item, out);
    } else {
        ctx.g.fail(cat("Unsupported data type ", type_text(v), " for flattening."));
    }
}

py::list flatten(const ModuleGlobals& g, py::handle v) {
    FlattenContext ctx(g);
    py::list out;
    flatten_into(ctx, v, out);
    return out;
}

std::optional<VarEntry> find_entry(py::handle self, py::handle name) {
    for (VarEntry& e : read_entries(self))
        if (compare(e.name, name, Py_EQ)) return std::move(e);
    return std::nullopt;
}

// Shared by check_element and the array path so that both report in the same words, e.g. "Value 7
// for 'w' violates bounds [0,5]".
std::string bounds_message(py::handle s, const VarEntry& e) {
    return cat("Value ", s, " for '", e.name, "' violates bounds [", e.vmin, ",", e.vmax, "]");
}

// The element-by-element rules that validate_array_fast has to reproduce: first the type rule of
// the entry's code, then the bounds, which apply to binaries too.
void check_element(const ModuleGlobals& g, const VarEntry& e, py::handle s) {
    if (e.code == kBinary) {
        // Tested by equality, not by type, so 1.0 and True pass as 1.
        if (!(compare(s, py::int_(0), Py_EQ) || compare(s, py::int_(1), Py_EQ)))
            g.fail(cat("Binary '", e.name, "' must be 0/1, got ", s));
    } else if (e.code == kInteger || e.code == kCategorical) {
        if (!(is_int(s) || is_np_integer(s))) g.fail(cat("Integer '", e.name, "' must be int, got ", type_text(s)));
    } else if (!(is_number(s) || is_np_number(s))) {
        g.fail(cat("Continuous '", e.name, "' must be numeric, got ", type_text(s)));
    }
    // Both ends are inclusive. Stated as "not (min <= s <= max)" because a NaN compares false both
    // ways and is thereby rejected; testing s < min or s > max would let it through.
    if (!(compare(e.vmin, s, Py_LE) && compare(s, e.vmax, Py_LE))) g.fail(bounds_message(s, e));
}

// A bound the typed kernel can compare exactly: an int within 64 bits or a
// plain float.
std::optional<core::Bound> kernel_bound(py::handle b) {
    if (PyLong_Check(b.ptr())) {
        int overflow = 0;
        // An int such as 2**70 sets overflow without raising, so no Python exception is left
        // pending when the entry is sent to the generic walk.
        long long v = PyLong_AsLongLongAndOverflow(b.ptr(), &overflow);
        if (overflow != 0) return std::nullopt;
        // The first member says which of the other two carries the number.
        return core::Bound{true, v, 0.0};
    }
    // Exact floats only: a bound of a float subclass, np.float64 included, leaves the array to
    // check_element.
    if (PyFloat_CheckExact(b.ptr())) return core::Bound{false, 0, PyFloat_AS_DOUBLE(b.ptr())};
    return std::nullopt;
}

// Checks a plain numeric array against the entry through the typed kernel.
// Returns false when the array or the bounds need the generic walk.
bool validate_array_fast(const FlattenContext& ctx, const VarEntry& e, py::handle val, Py_ssize_t count) {
    if (!is_plain_numeric_array(ctx, val)) return false;
    py::array a = py::reinterpret_borrow<py::array>(val);
    std::optional<core::ElementKind> kind = element_kind(a);
    std::optional<core::Bound> lo = kernel_bound(e.vmin), hi = kernel_bound(e.vmax);
    // Nothing has been reported up to here, so the caller can still start the generic walk from
    // scratch. Past this point each outcome is final and returns true, whether or not a failure
    // was reported.
    if (!kind || !lo || !hi) return false;
    // Compares the number of elements, not the shape, just as the generic path does: a (3, 2)
    // array fits a declared (2, 3), both having 6.
    if (a.size() != count) {
        ctx.g.fail(cat("Value for '", e.name, "' has wrong size (expected ", py::int_(count), ")"));
        return true;
    }
    // Indexes in C order whatever the memory layout, and item() yields a builtin scalar, so
    // messages read as they do on the generic path. The kernel's index has to count in the same
    // order.
    auto element = [&](std::ptrdiff_t k) { return a.attr("flat")[py::int_(k)].attr("item")(); };
    bool integral_code = e.code == kInteger || e.code == kCategorical;
    // The dtype settles this for the whole array, so the first element is enough to name the type.
    // Whole numbers do not help: a float64 array [3.0] is refused, as check_element refuses 3.0.
    if (integral_code && (*kind == core::ElementKind::Float32 || *kind == core::ElementKind::Float64)) {
        ctx.g.fail(cat("Integer '", e.name, "' must be int, got ", type_text(element(0))));
        return true;
    }
    // Points into the array's own memory, which a keeps alive during the check. Strides are in
    // bytes and can skip or run backwards, so views like v[::2] need no copy. The kernel may run
    // without the GIL, hence it gets only plain C++ data and no Python objects.
    core::StridedBuffer buffer{static_cast<const char*>(a.data()), *kind, {}, {}};
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        buffer.shape.push_back(a.shape(axis));
        buffer.strides.push_back(a.strides(axis));
    }
    // A check against the bounds per element; most arrays are far too small
    // to be worth handing the GIL over.
    const core::Finding found =
        run_without_gil(double(a.size()), [&] { return core::first_violation(buffer, e.code == kBinary, *lo, *hi); });
    if (found.violation == core::Violation::NotBinary)
        ctx.g.fail(cat("Binary '", e.name, "' must be 0/1, got ", element(found.index)));
    else if (found.violation == core::Violation::OutOfBounds)
        ctx.g.fail(bounds_message(element(found.index), e));
    return true;
}

void validate_value(const ModuleGlobals& g, py::object self, py::object name, py::object val) {
    std::optional<VarEntry> entry = find_entry(self, name);
    if (!entry) {
        g.fail(cat("Unknown variable '", name, "'"));
        return;
    }
    const VarEntry& e = *entry;
    // A masked element holds no value; flattening one never ends.
    py::object ma = g["np"].attr("ma");
    // A MaskedArray with nothing masked is accepted and goes on to the generic walk, since its
    // type is not exactly ndarray.
    if (isinstance_of(val, ma.attr("MaskedArray")) && py::bool_(ma.attr("is_masked")(val)))
        g.fail(cat("Value of '", e.name, "' has masked elements"));
    Py_ssize_t count = element_count(e.shape);
    FlattenContext ctx(g);
    if (validate_array_fast(ctx, e, val, count)) return;
    py::list flat;
    flatten_into(ctx, val, flat);
    // Nesting is not compared with the declared shape: for (2, 2), both [[1, 2], [3, 4]] and [1,
    // 2, 3, 4] flatten to the expected 4.
    if (static_cast<Py_ssize_t>(flat.size()) != count)
        g.fail(cat("Value for '", e.name, "' has wrong size (expected ", py::int_(count), ")"));
    for (py::handle s : flat) check_element(g, e, s);
}

// dict(d): pybind11's py::dict(obj) would hand back the same object.
py::object copy_dict(py::handle d) { return builtin("dict")(d); }

// ", ".join(sorted(names)); names that do not sort or join as text are
// sorted and written by their str().
std::string sorted_names(const py::set& names) {
    try {
        return py::str(", ").attr("join")(builtin("sorted")(names)).cast<std::string>();
    } catch (py::error_already_set& e) {
        // Mixed names like 1 and 'a' fail in sorted, and all-int names fail in join, both with
        // TypeError. Other exceptions are passed on.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    // Sorting happens on the text, so names 9 and 10 come out as "10, 9".
    py::object as_text = builtin("sorted")(builtin("map")(builtin("str"), names));
    return py::str(", ").attr("join")(as_text).cast<std::string>();
}

void set_value(const ModuleGlobals& g, py::object self, py::object x) {
    if (!is_exact_dict(x)) raise(PyExc_TypeError, argument_type_message("x", "dict", x));
    py::set expected(var_names(self));
    py::set supplied(x);
    // With a and b declared and b and c supplied, missing is {a} and unknown is {c}. Missing names
    // are reported first.
    py::set missing = expected - supplied;
    py::set unknown = supplied - expected;
    if (!missing.empty()) g.fail("Missing values for variable(s): " + sorted_names(missing));
    if (!unknown.empty()) g.fail("Unknown variable name(s) supplied: " + sorted_names(unknown));
    // Looked up on self instead of calling validate_value directly, so a Python subclass that
    // overrides _validate_value is honoured.
    py::object validate = self.attr("_validate_value");
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(x)) validate(name, value);
    // Stored last, so an exception from any check leaves the former solution in place. The copy is
    // shallow: the caller's dict can change afterwards, but arrays in it stay shared.
    self.attr("value") = copy_dict(x);
}

py::object get_item(py::object self, py::object name) {
    py::object value = self.attr("value");
    if (value.is_none()) raise(PyExc_ValueError, "No values have been assigned yet.");
    if (!value.contains(name)) raise(PyExc_KeyError, cat("No value stored for variable '", name, "'"));
    return value[name];
}

void set_item(py::object self, py::object name, py::object new_value) {
    py::object current = self.attr("value");
    // The change is made on a copy, so a rejected value does not touch the stored solution. With
    // nothing stored it starts from an empty dict, and set_value then wants every declared name:
    // with two variables declared, setting just one is reported as missing the other.
    py::object updated = (!current.is_none() && py::bool_(current)) ? copy_dict(current) : py::dict();
    updated[name] = new_value;
    // Checks all the values again, not just the new one.
    self.attr("set_value")(updated);
}

// One variable's share of a flat solution: a numeric array whose elements
// are made straight into the result, or the elements flattened already.
struct FlatPiece {
    py::object items;
    // Tells the two forms of items apart: when set, items is a C-contiguous array of this kind;
    // when empty, items is a Python list.
    std::optional<core::ElementKind> kind;
    Py_ssize_t size;
};

FlatPiece flat_piece(const FlattenContext& ctx, py::handle v) {
    if (is_plain_numeric_array(ctx, v)) {
        py::array flat = py::reinterpret_borrow<py::array>(v).attr("ravel")();
        if (std::optional<core::ElementKind> kind = element_kind(flat); kind && is_c_contiguous(flat))
            return {flat, kind, flat.size()};
    }
    // Taken by scalars, lists, object arrays and arrays whose kind element_kind does not give. A
    // single number becomes a list of one.
    py::list part;
    flatten_into(ctx, v, part);
    return {part, std::nullopt, PyList_GET_SIZE(part.ptr())};
}

// Two passes: the first collects the pieces and adds up their sizes, the second fills the result.
// Sizes come from the values themselves, not from the declared shapes, and names in x that are not
// declared are ignored.
py::list linearize(const ModuleGlobals& g, py::object self, py::object x) {
    FlattenContext ctx(g);
    // Sized once: a solution of millions of elements is neither grown nor
    // copied piece by piece.
    std::vector<FlatPiece> pieces;
    Py_ssize_t total = 0;
    for (const VarEntry& e : read_entries(self)) {
        int present = PySequence_Contains(x.ptr(), e.name.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) raise(PyExc_KeyError, cat("Missing value for variable '", e.name, "'"));
        pieces.push_back(flat_piece(ctx, x[e.name]));
        total += pieces.back().size;
    }
    // The list starts with empty slots, so the pieces have to fill exactly total of them before it
    // is returned. Sizes 2, 1 and 3 give total 6 and starts 0, 2 and 3.
    py::list out(total);
    Py_ssize_t start = 0;
    for (const FlatPiece& piece : pieces) {
        if (piece.kind) {
            store_as_builtins(py::reinterpret_borrow<py::array>(piece.items), *piece.kind, out, start);
        } else {
            // PyList_SET_ITEM takes over a reference while the piece's list keeps its own, hence
            // the extra one from Py_NewRef.
            for (Py_ssize_t k = 0; k < piece.size; ++k)
                PyList_SET_ITEM(out.ptr(), start + k, Py_NewRef(PyList_GET_ITEM(piece.items.ptr(), k)));
        }
        start += piece.size;
    }
    return out;
}

py::dict delinearize(const ModuleGlobals& g, py::object self, py::object x_lin) {
    // Also a precondition for the unchecked PySequence_Fast_GET_ITEM below, which works only on
    // lists and tuples.
    if (!(is_list(x_lin) || is_tuple(x_lin))) raise(PyExc_TypeError, "'x_lin' must be a list or tuple of scalars");
    py::object asarray = g["np"].attr("asarray");
    // Two ways to read x_lin: one element as it is, or a run of count elements from start as an
    // array. Both lambdas capture locals by reference, so source must not be used after this call.
    FlatSource source{
        [&](Py_ssize_t k) { return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(x_lin.ptr(), k)); },
        [&](Py_ssize_t start, Py_ssize_t count) {
            py::object segment =
                py::reinterpret_steal<py::object>(PySequence_GetSlice(x_lin.ptr(), start, start + count));
            if (!segment) throw py::error_already_set();
            return asarray(segment);
        }};
    return flat_solution(flat_runs(read_entries(self)), py::len(x_lin), source);
}

py::object draw_shape(const VarEntry& e) {
    if (!is_int(e.shape)) return e.shape;
    Py_ssize_t n = element_count(e.shape);
    // A declared int 1 becomes (), which get_random_x turns into a plain number, and 5 becomes
    // (5,). A shape that is not an int is used as it stands, so (1,) still gives an array.
    return n == 1 ? py::tuple() : py::make_tuple(n);
}

std::string draw_failure(const VarEntry& e, const char* what) {
    return cat("Cannot draw a random value for '", e.name, "': ", what);
}

// float(v) when it is a finite float; nullopt when it is infinite, NaN or too
// large to convert.
std::optional<double> finite_float(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both the error signal and a legitimate bound, so only a pending exception tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // An int like 10**400 ends here and counts as not finite. The exception must be cleared,
        // or it would surface in a later Python call.
        PyErr_Clear();
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool drawable_continuous(const ModuleGlobals& g, const VarEntry& e) {
    std::optional<double> lo = finite_float(e.vmin), hi = finite_float(e.vmax);
    std::string range = cat("[", e.vmin, ", ", e.vmax, "]");
    if (!lo || !hi) {
        g.fail(draw_failure(e, ("bounds " + range + " are not finite").c_str()));
        return false;
    }
    // Two finite bounds can still be too far apart: from -1e308 to 1e308 the width 2e308 overflows
    // a double to infinity.
    if (!std::isfinite(*hi - *lo)) {
        g.fail(draw_failure(e, ("the width of bounds " + range + " is not finite").c_str()));
        return false;
    }
    return true;
}

bool drawable_integral(const ModuleGlobals& g, const VarEntry& e) {
    py::int_ lowest = py::reinterpret_steal<py::int_>(PyLong_FromLongLong(INT64_MIN));
    py::int_ highest = py::reinterpret_steal<py::int_>(PyLong_FromLongLong(INT64_MAX));
    // Compared as Python objects, so bounds beyond 64 bits need no conversion first.
    if (compare(e.vmin, lowest, Py_LT) || compare(e.vmax, highest, Py_GT)) {
        g.fail(draw_failure(e, cat("bounds [", e.vmin, ", ", e.vmax, "] exceed the 64-bit integer range").c_str()));
        return false;
    }
    return true;
}

py::dict get_random_x(const ModuleGlobals& g, py::object self) {
    py::object np = g["np"];
    py::object rng = np.attr("random").attr("default_rng")();
    py::object builtin_int = builtin("int");
    py::dict result;
    for (const VarEntry& e : read_entries(self)) {
        py::object size = draw_shape(e);
        py::object value;
        if (e.code == kBinary) {
            value = rng.attr("integers")(0, 2, py::arg("size") = size, py::arg("dtype") = np.attr("int8"));
        } else if (e.code == kInteger || e.code == kCategorical) {
            if (!drawable_integral(g, e)) continue;
            // integers leaves out its upper end, hence the + 1: bounds 2 and 5 pass 6 and draw 2
            // to 5. With Python ints the sum cannot overflow, even at the highest 64-bit value.
            value = rng.attr("integers")(e.vmin, e.vmax + py::int_(1), py::arg("size") = size,
                                         py::arg("dtype") = builtin_int);
        } else {
            if (!drawable_continuous(g, e)) continue;
            value = rng.attr("uniform")(e.vmin, e.vmax, py::arg("size") = size);
        }
        // An empty size means one scalar; item() turns numpy's result into a builtin number.
        if (py::len(size) == 0) value = value.attr("item")();
        result[e.name] = value;
    }
    return result;
}

}  // namespace

// The lambdas capture g by value, so the methods stay usable after the caller's ModuleGlobals is
// gone.
void define_value_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "_flatten", [g](py::object, py::object v) { return flatten(g, v); }, py::arg("v"));
    // set_value finds this method by its name on self, so the two must be renamed together; the
    // same holds for set_value and set_item.
    add_method(cls, "_validate_value",
               [g](py::object self, py::object name, py::object val) { validate_value(g, self, name, val); },
               py::arg("name"), py::arg("val"));
    add_method(cls, "set_value", [g](py::object self, py::object x) { set_value(g, self, x); }, py::arg("x"),
               "Checks a solution against the declarations and stores a copy of it in value.\n\n"
               "Args:\n"
               "    x (dict): exactly the built-in type; every declared name -> a number or array of the declared size\n"
               "        within the bounds.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    TypeError: when x is not a dict.\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a missing, unknown or out-of-bounds value;\n"
               "        value is left unchanged.");
    add_method(cls, "__getitem__", &get_item, py::arg("name"));
    add_method(cls, "__setitem__", &set_item, py::arg("name"), py::arg("value"));
    add_method(cls, "linearize", [g](py::object self, py::object x) { return linearize(g, self, x); }, py::arg("x"),
               "The flat solution: the elements of every variable of x, in declaration order.\n\n"
               "Args:\n"
               "    x (dict): a mapping from names to values.\n\n"
               "Returns:\n"
               "    list: the scalars, one per element.\n\n"
               "Raises:\n"
               "    KeyError: for a declared name missing from x.");
    add_method(cls, "delinearize", [g](py::object self, py::object x_lin) { return delinearize(g, self, x_lin); },
               py::arg("x_lin"),
               "The solution dict of a flat solution, each value in its declared shape.\n\n"
               "Args:\n"
               "    x_lin (list or tuple): the scalars, one per element.\n\n"
               "Returns:\n"
               "    dict: name -> number or numpy.ndarray, in declaration order.\n\n"
               "Raises:\n"
               "    TypeError: when x_lin is neither a list nor a tuple.\n"
               "    ValueError: \"Not enough values in x_lin\" or \"Too many values in x_lin\".");
    add_method(cls, "get_random_x", [g](py::object self) { return get_random_x(g, self); },
               "A random solution within the declared bounds and types, drawn from a new unseeded numpy generator.\n\n"
               "Returns:\n"
               "    dict: name -> value, in declaration order.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for bounds that cannot be drawn from (not\n"
               "        finite, or beyond the 64-bit integer range).");
}

}  // namespace tovarin::bounds
