#include "bind/python/views.hpp"

namespace tovarin::bind {

namespace {

py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

bool has_plain_attributes(py::handle target) {
    PyTypeObject* type = Py_TYPE(target.ptr());
    bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    has_dict = has_dict || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
    return type->tp_new == PyBaseObject_Type.tp_new && has_dict;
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
