#include "bind/unpack.hpp"

#include "bind/text.hpp"

#include <vector>

namespace tovarin::bind {

py::tuple unpack_pair(py::handle result) {
    PyObject* iterator = PyObject_GetIter(result.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, cat("cannot unpack non-iterable ", type_name(result), " object"));
    }
    py::iterator items = py::reinterpret_steal<py::iterator>(iterator);
    std::vector<py::object> values;
    for (py::handle item : items) {
        if (values.size() == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        values.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (values.size() < 2)
        raise(PyExc_ValueError, cat("not enough values to unpack (expected 2, got ", py::int_(values.size()), ")"));
    return py::make_tuple(values[0], values[1]);
}

}  // namespace tovarin::bind
