// Type predicates with the interpreter's own rules: an int is any int
// (bool included, numpy integers not); a float is any float (numpy float64
// included, float32 not); str and tuple admit subclasses.
#pragma once
#include "bind/pch.hpp"
#include <cstdint>
#include <optional>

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
// a < b, a <= b, a == b ... with Python's semantics; errors propagate.
bool compare(py::handle a, py::handle b, int op);
// a == b with Python's semantics.
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// The same comparison's result object itself, as `a < b` gives it: arrays
// and tensors compare element by element.
py::object comparison(py::handle a, py::handle b, int op);
// a % b with Python's semantics (pybind11 has no operator %).
py::object remainder(py::handle a, py::handle b);

}  // namespace tovarin::bind
