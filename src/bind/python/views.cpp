#include "bind/python/views.hpp"

namespace tovarin::bind {

namespace {

py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Whether an instance of `type` holds what an instance of object holds and
// at most an attribute dict and a weak reference list besides: no slot of
// its own, no builtin base such as dict. Only such an instance can be made
// by object's own allocation and filled from its dict alone; a __new__ of
// the class's own changes nothing of that.
bool has_objects_layout(PyTypeObject* type) {
    if (type->tp_itemsize != 0) return false;
    Py_ssize_t size = type->tp_basicsize;
    // A dict or weak reference list the interpreter keeps outside the
    // instance has a negative offset and takes no room in it.
    if (type->tp_dictoffset > 0) size -= static_cast<Py_ssize_t>(sizeof(PyObject*));
    if (type->tp_weaklistoffset > 0) size -= static_cast<Py_ssize_t>(sizeof(PyObject*));
    return size == PyBaseObject_Type.tp_basicsize;
}

}  // namespace

bool has_plain_attributes(py::handle target) {
    PyTypeObject* type = Py_TYPE(target.ptr());
    bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    has_dict = has_dict || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
    return has_dict && has_objects_layout(type);
}

py::object attribute_dict(py::handle instance) {
    return steal_or_throw(PyObject_GenericGetDict(instance.ptr(), nullptr));
}

// Copying a dict of str keys runs no Python code, so no other thread runs
// while it is copied.
py::object stand_in_of(py::handle target) {
    py::handle cls = py::type::handle_of(target);
    py::object made = steal_or_throw(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::tuple().ptr(), nullptr));
    py::object attributes = steal_or_throw(PyDict_Copy(attribute_dict(target).ptr()));
    if (PyObject_GenericSetDict(made.ptr(), attributes.ptr(), nullptr) != 0) throw py::error_already_set();
    return made;
}

py::object consistent_view(py::handle target) {
    if (!has_plain_attributes(target)) return py::reinterpret_borrow<py::object>(target);
    return stand_in_of(target);
}

}  // namespace tovarin::bind
