// Helpers that objective code written in Python imports by name. Every value
// is computed with the interpreter's own arithmetic, so results keep the
// elements' types (int, numpy scalars) and big integers stay exact; the fast
// paths below only skip object creation where the result is provably the
// same as the interpreter's.
#include "bind/checks.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"

#include <climits>
#include <cmath>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

constexpr double kTolerance = 0.0001;

// The C library's pow, called for real: the compiler would otherwise turn
// pow(x, 2.0) into x * x, which rounds differently from float.__pow__.
double (*volatile libm_pow)(double, double) = &std::pow;

py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a == b` as an `if` reads it: the comparison's result, then its truth.
bool test_equal(py::handle a, py::handle b) { return truth(comparison(a, b, Py_EQ)); }

// An exact int that fits 64 bits.
bool small_int(PyObject* item, long long& value) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// sum() as the interpreter computes it: from the int 0, adding each term in
// order with `+`. Runs of exact ints and exact floats are added in C, which
// gives the very results of int.__add__ and float.__add__.
class Sum {
public:
    void add(PyObject* item) {
        long long v = 0;
        if (mode_ == Mode::Int) {
            if (small_int(item, v) && add_whole(v)) return;
            if (PyFloat_CheckExact(item)) {
                real_ = static_cast<double>(whole_) + PyFloat_AS_DOUBLE(item);
                mode_ = Mode::Float;
                return;
            }
        } else if (mode_ == Mode::Float) {
            if (PyFloat_CheckExact(item)) {
                real_ += PyFloat_AS_DOUBLE(item);
                return;
            }
            if (small_int(item, v)) {
                real_ += static_cast<double>(v);
                return;
            }
        }
        settle(steal(PyNumber_Add(value().ptr(), item)));
    }
    void add_int(long long v) {
        if (mode_ == Mode::Int && add_whole(v)) return;
        if (mode_ == Mode::Float) {
            real_ += static_cast<double>(v);
            return;
        }
        py::int_ term(v);
        add(term.ptr());
    }
    void add_float(double v) {
        if (mode_ == Mode::Float) {
            real_ += v;
            return;
        }
        if (mode_ == Mode::Int) {
            real_ = static_cast<double>(whole_) + v;
            mode_ = Mode::Float;
            return;
        }
        py::float_ term(v);
        add(term.ptr());
    }
    py::object value() const {
        if (mode_ == Mode::Int) return py::int_(whole_);
        if (mode_ == Mode::Float) return py::float_(real_);
        return other_;
    }

private:
    enum class Mode { Int, Float, Other };
    // whole_ += v unless that overflows, which leaves whole_ as it was.
    bool add_whole(long long v) {
        long long r = 0;
        if (__builtin_add_overflow(whole_, v, &r)) return false;
        whole_ = r;
        return true;
    }
    // Back to a fast run when a general addition ended on a plain int or float.
    void settle(py::object result) {
        long long v = 0;
        if (small_int(result.ptr(), v)) {
            whole_ = v;
            mode_ = Mode::Int;
        } else if (PyFloat_CheckExact(result.ptr())) {
            real_ = PyFloat_AS_DOUBLE(result.ptr());
            mode_ = Mode::Float;
        } else {
            other_ = std::move(result);
            mode_ = Mode::Other;
        }
    }
    Mode mode_ = Mode::Int;
    long long whole_ = 0;
    double real_ = 0.0;
    py::object other_;
};

// Calls visit(element) in iteration order until it returns false. Exact lists
// and tuples are walked by index, re-reading the length as a list iterator does.
template <typename Visit>
void for_each(py::handle sequence, Visit&& visit) {
    PyObject* s = sequence.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        const bool list = PyList_CheckExact(s);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s)); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i));
            if (!visit(item.ptr())) return;
        }
        return;
    }
    py::object iterator = steal(PyObject_GetIter(s));
    for (;;) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        py::object item = py::reinterpret_steal<py::object>(next);
        if (!visit(item.ptr())) return;
    }
}

// A number for norm: int or float (subclasses, so bool and numpy's float64),
// numpy integer or floating scalars.
bool is_norm_number(PyObject* item) {
    if (PyLong_Check(item) || PyFloat_Check(item)) return true;
    py::handle h(item);
    return is_np_integer(h) || is_np_floating(h);
}

// A one-dimensional array of integer or floating dtype: each element it
// yields is a numpy integer or floating scalar, without looking at them.
bool numeric_vector(py::handle array) {
    if (!test_equal(array.attr("ndim"), py::int_(1))) return false;
    py::object kind = array.attr("dtype").attr("kind");
    for (const char* numeric : {"i", "u", "f"})
        if (test_equal(kind, py::str(numeric))) return true;
    return false;
}

// assert_error of the utility module as it is bound now: tests and users may
// replace it there.
void assert_error(bool condition, const std::string& message) {
    py::object name = py::str("tovarin.utils.utils");
    PyObject* found = PyImport_GetModule(name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object utils = found ? py::reinterpret_steal<py::object>(found) : py::object(py::module_::import("tovarin.utils.utils"));
    utils.attr("assert_error")(py::bool_(condition), message);
}

py::object absolute(PyObject* e) { return steal(PyNumber_Absolute(e)); }
py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }

py::object manhattan(py::handle vector) {
    Sum total;
    for_each(vector, [&](PyObject* e) {
        long long v = 0;
        if (small_int(e, v) && v != LLONG_MIN)
            total.add_int(v < 0 ? -v : v);
        else if (PyFloat_CheckExact(e))
            total.add_float(std::fabs(PyFloat_AS_DOUBLE(e)));
        else
            total.add(absolute(e).ptr());
        return true;
    });
    return total.value();
}

py::object euclidean(py::handle vector) {
    // Kept for the process's lifetime: no destructor runs after the interpreter ends.
    static const py::handle two = py::int_(2).release();
    Sum total;
    for_each(vector, [&](PyObject* e) {
        long long v = 0;
        if (small_int(e, v) && v > -3037000499LL && v < 3037000499LL) {
            total.add_int(v * v);
            return true;
        }
        if (PyFloat_CheckExact(e)) {
            // float.__pow__ raises OverflowError past the largest float and
            // special-cases zero: leave those to it.
            double x = std::fabs(PyFloat_AS_DOUBLE(e));
            if (x > 0.0 && x < 1e150) {
                total.add_float(libm_pow(x, 2.0));
                return true;
            }
        }
        total.add(power(e, two).ptr());
        return true;
    });
    return power(total.value(), py::float_(0.5));
}

py::object p_norm(py::handle vector, py::handle p) {
    Sum total;
    for_each(vector, [&](PyObject* e) {
        total.add(power(absolute(e), p).ptr());
        return true;
    });
    return power(total.value(), steal(PyNumber_TrueDivide(py::int_(1).ptr(), p.ptr())));
}

py::object norm(py::object vector, py::object typeID) {
    const bool array = is_ndarray(vector);
    assert_error(array || is_list(vector) || is_tuple(vector),
                 cat("'vector' must be a list, tuple, or 1D numpy array, but got ", type_name(vector)));
    if (array) {
        py::object ndim = vector.attr("ndim");
        assert_error(test_equal(ndim, py::int_(1)), cat("'vector' must be 1D, got ", ndim, "D array"));
    }
    bool numbers = true;
    if (array && numeric_vector(vector))
        numbers = true;
    else
        for_each(vector, [&](PyObject* e) { return numbers = is_norm_number(e); });
    assert_error(numbers, "All elements of 'vector' must be numbers");
    bool positive = is_norm_number(typeID.ptr()) && compare(typeID, py::int_(0), Py_GT);
    assert_error(positive, cat("'typeID' must be a positive number, but got type ", type_text(typeID)));

    if (test_equal(typeID, py::int_(1))) return manhattan(vector);
    if (test_equal(typeID, py::int_(2))) return euclidean(vector);
    return p_norm(vector, typeID);
}

py::bool_ all_different(py::object list) {
    const Py_ssize_t size = PyObject_Size(list.ptr());
    if (size < 0) throw py::error_already_set();
    py::object distinct = steal(PySet_New(list.ptr()));
    return py::bool_(size == PySet_GET_SIZE(distinct.ptr()));
}

bool contains(PyObject* container, PyObject* item) {
    int r = PySequence_Contains(container, item);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::int_ num_common(py::object a1, py::object a2) {
    const Py_ssize_t n = PyObject_Size(a1.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t counter = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item;
        if (PyList_CheckExact(a1.ptr()) && i < PyList_GET_SIZE(a1.ptr()))
            item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a1.ptr(), i));
        else
            item = steal(PyObject_GetItem(a1.ptr(), py::int_(i).ptr()));
        if (contains(a2.ptr(), item.ptr())) ++counter;
    }
    return py::int_(counter);
}

// approx_equal(x, y, tol=0.0001): abs(x - y) < tol, the comparison's own result.
py::object approx_equal(py::handle x, py::handle y) {
    static const py::handle tolerance = py::float_(kTolerance).release();
    py::object difference = steal(PyNumber_Subtract(x.ptr(), y.ptr()));
    return comparison(absolute(difference.ptr()), tolerance, Py_LT);
}

bool is_equal_number(py::handle h) { return is_int(h) || is_float(h); }
bool is_collection(py::handle h) { return is_list(h) || is_ndarray(h); }

// Every element of the flattened array of `items` within the tolerance of `number`.
py::bool_ all_near(const ModuleGlobals& g, py::handle items, py::handle number) {
    py::object flat = g["np"].attr("array")(items).attr("flatten")();
    bool all = true;
    for_each(flat, [&](PyObject* e) { return all = truth(approx_equal(e, number)); });
    return py::bool_(all);
}

py::object equal(const ModuleGlobals& g, py::object a, py::object b) {
    const bool a_number = is_equal_number(a), b_number = is_equal_number(b);
    if (a_number && b_number) return approx_equal(a, b);
    const bool a_collection = is_collection(a), b_collection = is_collection(b);
    if (a_collection && b_number) return all_near(g, a, b);
    if (b_collection && a_number) return all_near(g, b, a);
    if (!a_collection || !b_collection) return py::bool_(false);
    py::object np = g["np"];
    py::object a_array = np.attr("array")(a), b_array = np.attr("array")(b);
    if (!test_equal(a_array.attr("shape"), b_array.attr("shape"))) return py::bool_(false);
    // abs() of an array is np.abs, and np.all(near) is near.all(); the direct
    // calls skip numpy's Python-level dispatch.
    py::object difference = steal(PyNumber_Subtract(a_array.ptr(), b_array.ptr()));
    py::object near = comparison(absolute(difference.ptr()), py::float_(kTolerance), Py_LT);
    return near.attr("all")();
}

py::object error() {
    py::object optimize = py::module_::import("sys").attr("flags").attr("optimize");
    if (compare(optimize, py::int_(0), Py_GT)) return py::none();
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

}  // namespace

TOVARIN_MODULE(UserCallables, m) {
    m.doc() = "Helpers for objective code written in Python: error, allDifferent, norm, numCommon, equal and "
              "the variable types Types.";
    import_as(m, "numpy", "np");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    py::list members;
    for (auto [name, code] : {std::pair{"BINARY", 0}, {"INTEGER", 1}, {"CONTINUOUS", 2}, {"CATEGORICAL", 3}})
        members.append(py::make_tuple(name, code));
    m.attr("Types") = m.attr("Enum")("Types", members, py::arg("module") = m.attr("__name__"),
                                     py::arg("qualname") = "Types");
    m.attr("Types").attr("__doc__") =
        "The variable type codes of decision variables: BINARY 0, INTEGER 1,\n"
        "CONTINUOUS 2, CATEGORICAL 3 (the codes DecisionVars stores).";
    ModuleGlobals g(m);
    m.def("error", &error, 
        "Fails on purpose: raises AssertionError (returns None when assertions are\n"
        "off).");
    m.def("allDifferent", &all_different, py::arg("list"), "Whether no two elements of list are equal.");
    m.def("norm", &norm, py::arg("vector"), py::arg("typeID"), "The typeID-norm of vector.");
    m.def("numCommon", &num_common, py::arg("a1"), py::arg("a2"), "How many elements of a1, by position, are in a2.");
    m.def(
        "equal", [g](py::object a, py::object b) { return equal(g, a, b); }, py::arg("a"), py::arg("b"),
        "Whether a and b agree within 0.0001: numbers, lists and numpy arrays,\n"
        "element by element.");
}
