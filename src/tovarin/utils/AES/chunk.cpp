// The generator that __chunk returns.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/AES/parts.hpp"

namespace tovarin::aes_cipher {
using namespace tovarin::bind;

// A generator object for __chunk: the slices of a list taken as it is
// advanced, over the range of starts made at the first advance. Its class
// derives from collections.abc.Generator, which supplies __iter__,
// __next__ and close on top of send and throw.
py::object make_chunk_class(py::module_& m) {
    const py::object base = py::module_::import("collections.abc").attr("Generator");
    py::object cls = make_unlisted_class(m.attr("__name__"), "chunks", py::make_tuple(base));
    add_method(cls, "send", [](py::object self, py::object value) -> py::object {
        py::object starts = self.attr("_starts");
        if (starts.is_none() && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        if (py::cast<bool>(self.attr("_finished"))) throw py::stop_iteration();
        const py::object items = self.attr("_items"), step = self.attr("_step");
        if (starts.is_none()) {
            try {
                const py::object range = builtin("range");
                starts = py::iter(range(0, py::len(items), step));
            } catch (py::error_already_set&) {
                py::setattr(self, "_finished", py::bool_(true));
                throw;
            }
            py::setattr(self, "_starts", starts);
        }
        const auto start = next_of(starts);
        if (!start) {
            py::setattr(self, "_finished", py::bool_(true));
            throw py::stop_iteration();
        }
        const py::object stop = steal(PyNumber_Add(start->ptr(), step.ptr()));
        return steal(PyObject_GetItem(items.ptr(), py::slice(*start, stop, py::none()).ptr()));
    }, py::arg("value"));
    add_method(cls, "throw", [](py::object self, py::object type, py::object value, py::object traceback) {
        // Like a generator's throw at its current point: the exception
        // leaves, and the generator is finished.
        py::setattr(self, "_finished", py::bool_(true));
        py::object exception = value;
        if (exception.is_none()) {
            if (traceback.is_none()) {
                if (PyExceptionClass_Check(type.ptr())) {
                    PyErr_SetNone(type.ptr());
                    throw py::error_already_set();
                }
                exception = type;
            } else {
                exception = type();
            }
        }
        if (!traceback.is_none()) exception = exception.attr("with_traceback")(traceback);
        if (!PyExceptionInstance_Check(exception.ptr()))
            raise(PyExc_TypeError, "exceptions must derive from BaseException");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        throw py::error_already_set();
    }, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    // The abstract send and throw were added after the class was made.
    py::module_::import("abc").attr("update_abstractmethods")(cls);
    return cls;
}

py::object chunk(py::handle chunk_class, py::handle l, py::handle n) {
    need_list(l, "l");
    need_int(n, "n");
    py::object generator = chunk_class();
    py::setattr(generator, "_items", l);
    py::setattr(generator, "_step", n);
    py::setattr(generator, "_starts", py::none());
    py::setattr(generator, "_finished", py::bool_(false));
    return generator;
}

}  // namespace tovarin::aes_cipher
