/*
 * Unpacks any iterable into a tuple of exactly the requested length, or raises the error that a
 * Python assignment would.
 */
#include "bind/python/unpack.hpp"

#include "bind/python/text.hpp"

namespace tovarin::bind {

py::tuple unpack(py::handle result, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(result.ptr());
    if (iterator == nullptr) {
        // Only a TypeError is reworded; another error from __iter__ passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, cat("cannot unpack non-iterable ", full_type_name(result), " object"));
    }
    py::iterator items = py::reinterpret_steal<py::iterator>(iterator);
    py::tuple values(count);
    std::size_t got = 0;
    for (py::handle item : items) {
        // Checked before storing: with count 2 the third item raises, so even an endless iterator
        // stops there.
        if (got == count) raise(PyExc_ValueError, cat("too many values to unpack (expected ", py::int_(count), ")"));
        values[got++] = py::reinterpret_borrow<py::object>(item);
    }
    if (got < count)
        raise(PyExc_ValueError,
              cat("not enough values to unpack (expected ", py::int_(count), ", got ", py::int_(got), ")"));
    return values;
}

}  // namespace tovarin::bind
