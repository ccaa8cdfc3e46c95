// Type predicates with the interpreter's own rules: an int is any int
// (bool included, numpy integers not); a float is any float (numpy float64
// included, float32 not); str and tuple admit subclasses. Below them, the one
// way an argument's type is checked and its refusal worded.
#pragma once
#include "bind/python/globals.hpp"
#include "bind/pch.hpp"
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovarin::bind {
namespace py = pybind11;

inline bool is_int(py::handle h) { return PyLong_Check(h.ptr()); }
inline bool is_bool(py::handle h) { return PyBool_Check(h.ptr()); }
inline bool is_float(py::handle h) { return PyFloat_Check(h.ptr()); }
inline bool is_number(py::handle h) { return is_int(h) || is_float(h); }
inline bool is_str(py::handle h) { return PyUnicode_Check(h.ptr()); }
inline bool is_bytes(py::handle h) { return PyBytes_Check(h.ptr()); }
inline bool is_tuple(py::handle h) { return PyTuple_Check(h.ptr()); }
inline bool is_list(py::handle h) { return PyList_Check(h.ptr()); }
inline bool is_dict(py::handle h) { return PyDict_Check(h.ptr()); }
inline bool is_exact_dict(py::handle h) { return PyDict_CheckExact(h.ptr()); }
// The exact type: subclasses refused, and bool refused for int.
inline bool is_exact_bytes(py::handle h) { return PyBytes_CheckExact(h.ptr()); }
inline bool is_exact_list(py::handle h) { return PyList_CheckExact(h.ptr()); }
inline bool is_exact_int(py::handle h) { return PyLong_CheckExact(h.ptr()); }
// An int as counts and indices take it: True and False are ints to the
// interpreter, not here.
inline bool is_int_not_bool(py::handle h) { return is_int(h) && !is_bool(h); }
inline bool is_number_not_bool(py::handle h) { return is_number(h) && !is_bool(h); }
inline bool is_str_or_none(py::handle h) { return h.is_none() || is_str(h); }
inline bool is_callable(py::handle h) { return PyCallable_Check(h.ptr()) != 0; }

// numpy's own classes, fetched on first use.
bool is_ndarray(py::handle h);
bool is_np_generic(py::handle h);
bool is_np_integer(py::handle h);
bool is_np_floating(py::handle h);
bool is_np_number(py::handle h);
// A number as values, scores and bounds accept it: an int (bool included), a
// float, or a numpy integer or floating scalar.
bool is_any_number(py::handle h);
// The settings' integer: an int (bool included) or a numpy integer scalar.
inline bool is_integer(py::handle h) { return is_int(h) || is_np_integer(h); }
// The same without bool (a numpy integer is never one).
inline bool is_integer_not_bool(py::handle h) { return is_integer(h) && !is_bool(h); }
// isinstance(h, collections.abc.Iterable): __getitem__ alone does not count.
bool is_iterable(py::handle h);

// operator.index(h) as a 64-bit integer, with the interpreter's TypeError or
// OverflowError when it is none or does not fit.
std::int64_t as_int64(py::handle h);
// The same, with nothing in place of the OverflowError.
std::optional<std::int64_t> fitting_int64(py::handle h);

// An integer argument (a numpy integer too, a bool not) of at least
// `lowest` that fits 64 bits; TypeError or ValueError naming it otherwise.
std::int64_t whole_number_argument(py::handle value, const char* name, std::int64_t lowest);

// isinstance through the interpreter; propagates its errors.
bool isinstance_of(py::handle obj, py::handle cls);
// bool(obj) as `if obj:` takes it; an error of __bool__ or __len__ (an
// array of several elements, a tensor) propagates.
bool truthy(py::handle obj);
// a < b, a <= b, a == b ... with Python's semantics; errors propagate.
bool compare(py::handle a, py::handle b, int op);
// a == b with Python's semantics.
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// The same comparison's result object itself, as `a < b` gives it: arrays
// and tensors compare element by element.
py::object comparison(py::handle a, py::handle b, int op);
// a % b with Python's semantics (pybind11 has no operator %).
py::object remainder(py::handle a, py::handle b);

// What an argument must be: the words its message uses ("a string") and the
// test that admits it, a predicate or isinstance of a class.
class ArgumentKind {
public:
    constexpr ArgumentKind(std::string_view words, bool (*test)(py::handle)) : words_(words), test_(test) {}
    // isinstance(value, cls) with a class the caller looks up when checking
    // (a module global such as pd.DataFrame, which tests may patch). The
    // kind only borrows it: a lookup in the same expression as the check
    // lives long enough.
    ArgumentKind(std::string_view words, py::handle cls) : words_(words), cls_(cls.ptr()) {}

    bool admits(py::handle value) const { return test_ != nullptr ? test_(value) : isinstance_of(value, cls_); }
    std::string_view words() const { return words_; }

private:
    std::string_view words_;
    bool (*test_)(py::handle) = nullptr;
    PyObject* cls_ = nullptr;
};

// The kinds several modules name; a kind with words or a rule of its own
// stays beside its one user.
namespace kind {
inline constexpr ArgumentKind string{"a string", is_str};
// The same rule in the words of the stand-ins and the builders' texts.
inline constexpr ArgumentKind str_{"a str", is_str};
inline constexpr ArgumentKind string_or_none{"a string or None", is_str_or_none};
inline constexpr ArgumentKind bool_{"a bool", is_bool};
// Any int, a bool included.
inline constexpr ArgumentKind int_{"an int", is_int};
// An int or a float (numpy float64 too, numpy integers not).
inline constexpr ArgumentKind number{"a number", is_number};
// A number as values and scores take it, numpy scalars included.
inline constexpr ArgumentKind any_number{"a number", is_any_number};
inline constexpr ArgumentKind dict{"a dict", is_dict};
inline constexpr ArgumentKind list{"a list", is_list};
inline constexpr ArgumentKind ndarray{"a numpy array", is_ndarray};
inline constexpr ArgumentKind function{"a Python function", is_callable};
// An instance of the pandas DataFrame class the caller looked up.
inline ArgumentKind data_frame(py::handle cls) { return {"a pandas DataFrame", cls}; }
}  // namespace kind

// When a check calls the module's assert_error. A test or user that patches
// assert_error sees the difference, so each check keeps its own.
enum class AssertCall {
    // assert_error(admitted, message) for every value, as ModuleGlobals::check.
    always,
    // assert_error(False, message) for a refused value only, as
    // ModuleGlobals::fail.
    on_refusal,
};

// Checks a value against its kind; a refused one is reported as
// "'name' must be <words>, but got type <class ...>" through the module's
// assert_error. A patched assert_error may return: the result tells whether
// the value was admitted.
bool require(const ModuleGlobals& g, py::handle value, std::string_view name, const ArgumentKind& kind,
             AssertCall call = AssertCall::always);
// The same message as a TypeError, for the code that raises rather than
// reports.
void require(py::handle value, std::string_view name, const ArgumentKind& kind);

}  // namespace tovarin::bind
