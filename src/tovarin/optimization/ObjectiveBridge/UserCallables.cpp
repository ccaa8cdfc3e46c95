// Helpers that objective code written in Python imports by name. Every value
// is computed with the interpreter's own arithmetic, so results keep the
// elements' types (int, numpy scalars) and big integers stay exact; the fast
// paths below only skip object creation where the result is provably the
// same as the interpreter's.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "core/near_values.hpp"
#include "core/ordered_sums.hpp"
#include "core/sorted_values.hpp"

#include <climits>
#include <cstdint>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace py = pybind11;
using namespace tovarin::bind;
namespace core = tovarin::core;

namespace {

constexpr double kTolerance = 0.0001;

py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `a == b` as an `if` reads it: the comparison's result, then its truth.
bool test_equal(py::handle a, py::handle b) { return truthy(comparison(a, b, Py_EQ)); }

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
    if (is_exact_ndarray(array)) {
        auto a = py::reinterpret_borrow<py::array>(array);
        const char kind = a.dtype().kind();
        return a.ndim() == 1 && (kind == 'i' || kind == 'u' || kind == 'f');
    }
    if (!test_equal(array.attr("ndim"), py::int_(1))) return false;
    py::object kind = array.attr("dtype").attr("kind");
    for (const char* numeric : {"i", "u", "f"})
        if (test_equal(kind, py::str(numeric))) return true;
    return false;
}

// Names and texts that norm and equal use on every call, made once at load:
// the objects of numpy that equal's fast paths stand in for, and the messages
// norm passes for the argument types met most (a built-in type's name cannot
// change).
struct Fixed {
    py::str utils_name = py::str("tovarin.utils.utils");
    py::str assert_error_name = py::str("assert_error");
    py::object numpy = py::module_::import("numpy");
    py::handle ndarray = numpy.attr("ndarray");
    py::object sort = numpy.attr("sort");
    py::object numpy_true = numpy.attr("True_");
    py::object numpy_false = numpy.attr("False_");
    py::str vector_list = vector_message("list");
    py::str vector_tuple = vector_message("tuple");
    py::str vector_ndarray = vector_message("ndarray");
    py::str one_dimensional = py::str("'vector' must be 1D, got 1D array");
    py::str not_numbers = py::str("All elements of 'vector' must be numbers");
    py::str typeID_int = typeID_message(py::int_(0));
    py::str typeID_float = typeID_message(py::float_(0.0));
    // The utility module's own assert_error once it has been met.
    mutable py::object own_assert_error;

    static py::str vector_message(const std::string& type) {
        return py::str(cat("'vector' must be a list, tuple, or 1D numpy array, but got ", type));
    }
    static py::str typeID_message(py::handle typeID) {
        return py::str(cat("'typeID' must be a positive number, but got type ", type_text(typeID)));
    }
};

// Whether `check` is the utility module's own assert_error (a builtin of that
// module and name), which returns at once for a true condition.
bool is_own_assert_error(const Fixed& fixed, py::handle check) {
    if (check.ptr() == fixed.own_assert_error.ptr()) return true;
    if (!PyCFunction_Check(check.ptr())) return false;
    const bool own =
        equals(check.attr("__module__"), fixed.utils_name) && equals(check.attr("__name__"), fixed.assert_error_name);
    if (own) fixed.own_assert_error = py::reinterpret_borrow<py::object>(check);
    return own;
}

// assert_error of the utility module as it is bound now: tests and users may
// replace it there, and whatever stands there is called. The module's own
// does nothing for a passed check, so that call is left out.
void assert_error(const Fixed& fixed, bool condition, py::handle message) {
    PyObject* found = PyImport_GetModule(fixed.utils_name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object utils = found ? py::reinterpret_steal<py::object>(found) : py::object(py::module_::import("tovarin.utils.utils"));
    py::object check = utils.attr(fixed.assert_error_name);
    if (condition && is_own_assert_error(fixed, check)) return;
    check(py::bool_(condition), message);
}

py::str vector_type_message(const Fixed& fixed, py::handle vector) {
    PyObject* v = vector.ptr();
    if (PyList_CheckExact(v)) return fixed.vector_list;
    if (PyTuple_CheckExact(v)) return fixed.vector_tuple;
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(fixed.ndarray.ptr())) return fixed.vector_ndarray;
    return Fixed::vector_message(type_name(vector));
}

py::str typeID_type_message(const Fixed& fixed, py::handle typeID) {
    if (PyLong_CheckExact(typeID.ptr())) return fixed.typeID_int;
    if (PyFloat_CheckExact(typeID.ptr())) return fixed.typeID_float;
    return Fixed::typeID_message(typeID);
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
    const py::object& two = made_once([] { return py::object(py::int_(2)); });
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
                total.add_float(tovarin::core::library_pow(x, 2.0));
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

// The elements of an exact numpy ndarray of T's dtype (float64 or int64,
// native byte order) as one C-ordered buffer, borrowed from the array;
// nothing for any other value.
template <typename T>
std::optional<std::span<const T>> plain_elements(py::handle value) {
    if (!is_exact_ndarray(value)) return std::nullopt;
    auto array = py::reinterpret_borrow<py::array>(value);
    if (!array.dtype().is(py::dtype::of<T>()) || !is_plain_buffer(array)) return std::nullopt;
    return std::span<const T>(static_cast<const T*>(array.data()), static_cast<std::size_t>(array.size()));
}

enum class NormKind { manhattan, euclidean, power };

// A plain float or an int that a double holds exactly, as numpy's power
// takes it: the exponents the kernels take.
std::optional<double> plain_exponent(py::handle p) {
    if (PyFloat_CheckExact(p.ptr())) return PyFloat_AS_DOUBLE(p.ptr());
    long long v = 0;
    if (small_int(p.ptr(), v) && v >= -(1LL << 53) && v <= (1LL << 53)) return static_cast<double>(v);
    return std::nullopt;
}

// The root of the norm as numpy's scalar power takes it from the sum;
// nothing where that power would raise a flag.
std::optional<double> root(double sum, NormKind kind, double exponent) {
    if (kind == NormKind::manhattan) return sum;
    // 1 / typeID, the interpreter's true division of 1 by a plain number.
    return core::quiet_pow(sum, kind == NormKind::euclidean ? 0.5 : 1.0 / exponent);
}

// The norm of an exact float64 or int64 vector read straight from its
// buffer: the interpreter's walk over its numpy scalars adds the same terms
// in the same order, and numpy's scalar power takes the same pow. Nothing
// where that walk must decide: an empty vector (its sum is the int 0),
// another dtype, an exponent that is not a plain number, an int64 power, or
// an element or a result that numpy would warn about.
std::optional<py::object> vector_norm(const Fixed& fixed, py::handle vector, NormKind kind, py::handle p) {
    if (auto reals = plain_elements<double>(vector); reals && !reals->empty()) {
        std::optional<double> exponent = kind == NormKind::power ? plain_exponent(p) : 2.0;
        if (!exponent) return std::nullopt;
        // One term per element, the additions in a single chain.
        std::optional<double> sum = run_without_gil(double(reals->size()), [&] {
            if (kind == NormKind::manhattan) return core::ordered_abs_sum(*reals);
            return core::ordered_power_sum(*reals, *exponent);
        });
        std::optional<double> value = sum ? root(*sum, kind, *exponent) : std::nullopt;
        if (!value) return std::nullopt;
        return numpy_scalar(*value);
    }
    if (auto wholes = plain_elements<std::int64_t>(vector); wholes && !wholes->empty() && kind != NormKind::power) {
        // One term per element.
        std::optional<std::int64_t> sum = run_without_gil(double(wholes->size()), [&] {
            return kind == NormKind::manhattan ? core::ordered_abs_sum(*wholes) : core::ordered_square_sum(*wholes);
        });
        if (!sum) return std::nullopt;
        if (kind == NormKind::manhattan) return numpy_scalar(*sum);
        // np.int64 ** 0.5 takes the int64 as a float64.
        std::optional<double> value = root(static_cast<double>(*sum), kind, 2.0);
        if (!value) return std::nullopt;
        return numpy_scalar(*value);
    }
    return std::nullopt;
}

py::object norm(const Fixed& fixed, py::object vector, py::object typeID) {
    const bool array = is_ndarray(vector);
    assert_error(fixed, array || is_list(vector) || is_tuple(vector), vector_type_message(fixed, vector));
    if (array && is_exact_ndarray(vector)) {
        const py::ssize_t ndim = py::reinterpret_borrow<py::array>(vector).ndim();
        assert_error(fixed, ndim == 1,
                     ndim == 1 ? fixed.one_dimensional : py::str(cat("'vector' must be 1D, got ", py::int_(ndim), "D array")));
    } else if (array) {
        py::object ndim = vector.attr("ndim");
        assert_error(fixed, test_equal(ndim, py::int_(1)), py::str(cat("'vector' must be 1D, got ", ndim, "D array")));
    }
    bool numbers = true;
    if (array && numeric_vector(vector))
        numbers = true;
    else
        for_each(vector, [&](PyObject* e) { return numbers = is_norm_number(e); });
    assert_error(fixed, numbers, fixed.not_numbers);
    bool positive = is_norm_number(typeID.ptr()) && compare(typeID, py::int_(0), Py_GT);
    assert_error(fixed, positive, typeID_type_message(fixed, typeID));

    const NormKind kind = test_equal(typeID, py::int_(1))   ? NormKind::manhattan
                          : test_equal(typeID, py::int_(2)) ? NormKind::euclidean
                                                            : NormKind::power;
    if (array)
        if (std::optional<py::object> fast = vector_norm(fixed, vector, kind, typeID)) return *fast;
    if (kind == NormKind::manhattan) return manhattan(vector);
    if (kind == NormKind::euclidean) return euclidean(vector);
    return p_norm(vector, typeID);
}

// Whether an exact list or tuple of exact ints, floats and strs holds no two
// equal elements, decided as set() decides it (equal hashes, then ==) but in
// a table of plain pointers: no set object is built, grown and freed. These
// types hash and compare without running Python code. nullopt for anything
// else.
std::optional<bool> distinct_plain_items(py::handle sequence) {
    PyObject* s = sequence.ptr();
    if (!PyList_CheckExact(s) && !PyTuple_CheckExact(s)) return std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
    PyObject** items = PySequence_Fast_ITEMS(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyLong_CheckExact(items[i]) && !PyFloat_CheckExact(items[i]) && !PyUnicode_CheckExact(items[i]))
            return std::nullopt;
    std::size_t slots = 8;
    while (slots < 2 * static_cast<std::size_t>(n)) slots *= 2;
    std::vector<std::pair<Py_hash_t, PyObject*>> table(slots, {0, nullptr});
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_hash_t hash = PyObject_Hash(items[i]);
        if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
        std::size_t slot = static_cast<std::size_t>(hash) & (slots - 1);
        for (; table[slot].second != nullptr; slot = (slot + 1) & (slots - 1)) {
            if (table[slot].first != hash) continue;
            if (equals(table[slot].second, items[i])) return false;
        }
        table[slot] = {hash, items[i]};
    }
    return true;
}

// An exact one-dimensional ndarray of T's dtype.
template <typename T>
bool is_vector_of(py::handle value) {
    if (!is_exact_ndarray(value)) return false;
    auto array = py::reinterpret_borrow<py::array>(value);
    return array.ndim() == 1 && array.dtype().is(py::dtype::of<T>());
}

template <typename T>
std::optional<bool> has_equal_values(const Fixed& fixed, py::handle vector) {
    py::object sorted = fixed.sort(vector);
    std::optional<std::span<const T>> values = plain_elements<T>(sorted);
    if (!values) return std::nullopt;
    // One comparison per element.
    return run_without_gil(double(values->size()), [&] { return core::has_equal_neighbours(*values); });
}

// Whether a float64 or int64 vector holds no two equal elements, from
// numpy's sorted copy of it, where equal values stand side by side. The set
// of its numpy scalars answers alike: their hashes and == follow the values,
// and NaNs stay apart (each scalar is its own object, unequal to all).
std::optional<bool> distinct_array_values(const Fixed& fixed, py::handle list) {
    std::optional<bool> equal_values;
    if (is_vector_of<double>(list))
        equal_values = has_equal_values<double>(fixed, list);
    else if (is_vector_of<std::int64_t>(list))
        equal_values = has_equal_values<std::int64_t>(fixed, list);
    if (!equal_values) return std::nullopt;
    return !*equal_values;
}

py::bool_ all_different(const Fixed& fixed, py::object list) {
    if (std::optional<bool> distinct = distinct_plain_items(list)) return py::bool_(*distinct);
    if (std::optional<bool> distinct = distinct_array_values(fixed, list)) return py::bool_(*distinct);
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

template <typename T>
std::optional<std::int64_t> sorted_common_count(const Fixed& fixed, py::handle a1, py::handle a2) {
    py::object wanted = fixed.sort(a1);
    py::object present = fixed.sort(a2, py::arg("axis") = py::none());
    std::optional<std::span<const T>> w = plain_elements<T>(wanted), p = plain_elements<T>(present);
    if (!w || !p) return std::nullopt;
    // One step per element of either array.
    return run_without_gil(double(w->size() + p->size()), [&] { return core::count_present(*w, *p); });
}

// numCommon of a float64 or int64 vector a1 and an exact ndarray a2 of the
// same dtype. `x in a2` is numpy's (a2 == x).any(), so an element of a1
// counts when it equals some element of a2: one merge walk over the two
// sorted copies counts them all, where the loop would scan a2 once per
// element.
std::optional<std::int64_t> common_array_count(const Fixed& fixed, py::handle a1, py::handle a2) {
    if (!is_exact_ndarray(a2)) return std::nullopt;
    const py::dtype present = py::reinterpret_borrow<py::array>(a2).dtype();
    if (is_vector_of<double>(a1) && present.is(py::dtype::of<double>()))
        return sorted_common_count<double>(fixed, a1, a2);
    if (is_vector_of<std::int64_t>(a1) && present.is(py::dtype::of<std::int64_t>()))
        return sorted_common_count<std::int64_t>(fixed, a1, a2);
    return std::nullopt;
}

py::int_ num_common(const Fixed& fixed, py::object a1, py::object a2) {
    if (std::optional<std::int64_t> count = common_array_count(fixed, a1, a2)) return py::int_(*count);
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
    const py::object& tolerance = made_once([] { return py::object(py::float_(kTolerance)); });
    py::object difference = steal(PyNumber_Subtract(x.ptr(), y.ptr()));
    return comparison(absolute(difference.ptr()), tolerance, Py_LT);
}

bool is_equal_number(py::handle h) { return is_int(h) || is_float(h); }
bool is_collection(py::handle h) { return is_list(h) || is_ndarray(h); }

// The values np.array(value) holds, read without building it: a flat list of
// exact ints that fit 64 bits and exact floats (int64 when all are ints,
// else float64, an empty list too), or an exact float64 or int64 ndarray
// whose buffer is read in place. equal compares such values itself: building
// the arrays and the temporaries of the comparison costs more than the
// comparison. Not to be copied: the spans may point into its own vectors.
struct Numbers {
    bool real = true;
    std::span<const double> reals;
    std::span<const std::int64_t> wholes;
    std::vector<py::ssize_t> shape;
    std::vector<double> list_reals;
    std::vector<std::int64_t> list_wholes;

    Numbers() = default;
    Numbers(const Numbers&) = delete;
    Numbers& operator=(const Numbers&) = delete;

    std::size_t size() const { return real ? reals.size() : wholes.size(); }
    double as_real(std::size_t i) const { return real ? reals[i] : static_cast<double>(wholes[i]); }
};

bool read_list_numbers(PyObject* s, Numbers& out) {
    const Py_ssize_t n = PyList_GET_SIZE(s);
    bool any_float = n == 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(s, i);
        if (PyFloat_CheckExact(e))
            any_float = true;
        else if (!PyLong_CheckExact(e))
            return false;
    }
    out.real = any_float;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(s, i);
        long long v = 0;
        if (PyFloat_CheckExact(e))
            out.list_reals.push_back(PyFloat_AS_DOUBLE(e));
        else if (!small_int(e, v))
            return false;
        else if (any_float)
            out.list_reals.push_back(static_cast<double>(v));
        else
            out.list_wholes.push_back(v);
    }
    out.reals = out.list_reals;
    out.wholes = out.list_wholes;
    out.shape = {n};
    return true;
}

// False, reading nothing, for anything np.array would make another array of.
// The value must outlive `out`.
bool read_numbers(py::handle value, Numbers& out) {
    if (PyList_CheckExact(value.ptr())) return read_list_numbers(value.ptr(), out);
    if (auto reals = plain_elements<double>(value)) {
        out.reals = *reals;
    } else if (auto wholes = plain_elements<std::int64_t>(value)) {
        out.real = false;
        out.wholes = *wholes;
    } else {
        return false;
    }
    auto array = py::reinterpret_borrow<py::array>(value);
    out.shape.assign(array.shape(), array.shape() + array.ndim());
    return true;
}

// What approx_equal(e, number) gives for each numpy scalar e of the values,
// stopping at the first false; nullopt where numpy would warn or raise, or the
// number is not a plain int or float, which numpy is then left to do.
std::optional<bool> near_number(const Numbers& values, py::handle number) {
    constexpr double kExactWhole = 9007199254740992.0;  // 2**53
    long long whole = 0;
    double real = 0.0;
    if (PyFloat_CheckExact(number.ptr())) {
        real = PyFloat_AS_DOUBLE(number.ptr());
        if (!std::isfinite(real)) return std::nullopt;
    } else if (small_int(number.ptr(), whole)) {
        real = static_cast<double>(whole);
        if (values.real && std::fabs(real) > kExactWhole) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const std::size_t size = values.size();
    if (!values.real && !PyFloat_CheckExact(number.ptr())) {
        // int64 - int64 stays int64: overflow and abs(-2**63) warn.
        const std::size_t at = run_without_gil(double(size), [&] { return core::first_unequal(values.wholes, whole); });
        if (at == size) return true;
        std::int64_t d = 0;
        if (__builtin_sub_overflow(values.wholes[at], whole, &d) || d == INT64_MIN) return std::nullopt;
        return false;
    }
    // Up to one subtraction and one comparison per element.
    const std::size_t at = run_without_gil(double(size), [&] {
        return values.real ? core::first_not_near(values.reals, real, kTolerance)
                           : core::first_not_near(values.wholes, real, kTolerance);
    });
    if (at == size) return true;
    if (!std::isfinite(values.as_real(at) - real)) return std::nullopt;
    return false;
}

// np.all(np.abs(a - b) < 0.0001) of the arrays of two values of one shape;
// nullopt where numpy would warn.
std::optional<bool> near_lists(const Numbers& a, const Numbers& b) {
    // One subtraction and one comparison per pair.
    core::PairsNear near = run_without_gil(double(a.size()), [&] {
        if (!a.real && !b.real) return core::pairs_equal(a.wholes, b.wholes);
        if (a.real && b.real) return core::pairs_near(a.reals, b.reals, kTolerance);
        if (a.real) return core::pairs_near(a.reals, b.wholes, kTolerance);
        return core::pairs_near(a.wholes, b.reals, kTolerance);
    });
    if (!near.all_finite) return std::nullopt;
    return near.all_near;
}

// Whether the module's np is numpy itself: a replaced np gets every call.
bool real_numpy(const ModuleGlobals& g, const Fixed& fixed) { return g["np"].ptr() == fixed.numpy.ptr(); }

// Every element of the flattened array of `items` within the tolerance of `number`.
py::bool_ all_near(const ModuleGlobals& g, const Fixed& fixed, py::handle items, py::handle number) {
    Numbers values;
    if (real_numpy(g, fixed) && read_numbers(items, values))
        if (std::optional<bool> near = near_number(values, number)) return py::bool_(*near);
    py::object flat = g["np"].attr("array")(items).attr("flatten")();
    bool all = true;
    for_each(flat, [&](PyObject* e) { return all = truthy(approx_equal(e, number)); });
    return py::bool_(all);
}

py::object equal(const ModuleGlobals& g, const Fixed& fixed, py::object a, py::object b) {
    const bool a_number = is_equal_number(a), b_number = is_equal_number(b);
    if (a_number && b_number) return approx_equal(a, b);
    const bool a_collection = is_collection(a), b_collection = is_collection(b);
    if (a_collection && b_number) return all_near(g, fixed, a, b);
    if (b_collection && a_number) return all_near(g, fixed, b, a);
    if (!a_collection || !b_collection) return py::bool_(false);
    Numbers a_values, b_values;
    if (real_numpy(g, fixed) && read_numbers(a, a_values) && read_numbers(b, b_values)) {
        if (a_values.shape != b_values.shape) return py::bool_(false);
        if (std::optional<bool> near = near_lists(a_values, b_values)) return *near ? fixed.numpy_true : fixed.numpy_false;
    }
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
        "Fails on purpose.\n\n"
        "Returns:\n"
        "    None, when assertions are off (python -O).\n\n"
        "Raises:\n"
        "    AssertionError: always while assertions are on.");
    auto fixed = std::make_shared<const Fixed>();
    m.def("allDifferent", [fixed](py::object list) { return all_different(*fixed, list); }, py::arg("list"),
          "Whether no two elements of list are equal.\n\n"
          "Args:\n"
          "    list (list or tuple): the elements, hashable.\n\n"
          "Returns:\n"
          "    bool: True when no two elements are equal.\n\n"
          "Raises:\n"
          "    TypeError: for an element that cannot be hashed.");
    m.def("norm", [fixed](py::object vector, py::object typeID) { return norm(*fixed, vector, typeID); },
          py::arg("vector"), py::arg("typeID"),
          "The typeID-norm of vector.\n\n"
          "Args:\n"
          "    vector (list, tuple or numpy.ndarray): the numbers, 1-D.\n"
          "    typeID (int or float): p of the p-norm, > 0 (1 Manhattan, 2 Euclidean).\n\n"
          "Returns:\n"
          "    float or int: the norm, in the elements' own arithmetic (the Manhattan norm of ints is an int).\n\n"
          "Raises:\n"
          "    Exception: 'InternalErrorForwarding', after showing why, for a vector that is not 1-D numbers or\n"
          "        a typeID that is not a number > 0.");
    m.def("numCommon", [fixed](py::object a1, py::object a2) { return num_common(*fixed, a1, a2); }, py::arg("a1"),
          py::arg("a2"),
          "How many elements of a1, by position, are in a2.\n\n"
          "Args:\n"
          "    a1 (list, tuple or numpy.ndarray): the elements counted, read by position.\n"
          "    a2 (list, tuple, set or numpy.ndarray): the elements looked in.\n\n"
          "Returns:\n"
          "    int: the count; an element repeated in a1 counts each time.");
    m.def(
        "equal", [g, fixed](py::object a, py::object b) { return equal(g, *fixed, a, b); }, py::arg("a"), py::arg("b"),
        "Whether a and b agree within 0.0001, element by element.\n\n"
        "Args:\n"
        "    a (int, float, list or numpy.ndarray): a number or a collection of numbers.\n"
        "    b (int, float, list or numpy.ndarray): likewise; a number against a collection compares every\n"
        "        element with it.\n\n"
        "Returns:\n"
        "    bool or numpy.bool_: False also for collections of different shapes and for other kinds of value.");
}
