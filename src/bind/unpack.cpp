/*
 * Walks an iterable once and gathers its items into a tuple of exactly the asked size, or raises.
 */
#include "bind/unpack.hpp"

#include "bind/text.hpp"

#include <vector>

namespace tovarin::bind {

py::tuple unpack(py::handle result, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(result.ptr());
    if (iterator == nullptr) {
        // Only a TypeError is reworded; another exception raised by __iter__ reaches the caller
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, cat("cannot unpack non-iterable ", type_name(result), " object"));
    }
    py::iterator items = py::reinterpret_steal<py::iterator>(iterator);
    std::vector<py::object> values;
    for (py::handle item : items) {
        // Tested before the item is kept, so an endless iterator stops too: with count 2, the
        // third item raises and no fourth is fetched.
        if (values.size() == count)
            raise(PyExc_ValueError, cat("too many values to unpack (expected ", py::int_(count), ")"));
        values.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (values.size() < count)
        raise(PyExc_ValueError, cat("not enough values to unpack (expected ", py::int_(count), ", got ",
                                    py::int_(values.size()), ")"));
    py::tuple out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = values[i];
    return out;
}

}  // namespace tovarin::bind
