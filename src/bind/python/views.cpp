#include "bind/python/views.hpp"

#include <structmember.h>

namespace tovarin::bind {

namespace {

py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The places of the slots that Python classes declared with __slots__ in an
// instance of `type`, along the chain of bases that gives its layout. Such a
// class adds exactly these to its base's instances, besides a dict and a
// weak reference list; a class made in C (ht_slots null) may add anything.
std::vector<Py_ssize_t> declared_slot_places(PyTypeObject* type) {
    std::vector<Py_ssize_t> places;
    for (PyTypeObject* t = type; t != nullptr; t = t->tp_base) {
        if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject* names = reinterpret_cast<PyHeapTypeObject*>(t)->ht_slots;
        if (names == nullptr || t->tp_members == nullptr) continue;
        // The class's members open with one per name of its __slots__.
        Py_ssize_t left = PyTuple_GET_SIZE(names);
        for (PyMemberDef* member = t->tp_members; left > 0 && member->name != nullptr; ++member, --left)
            if (member->type == T_OBJECT_EX) places.push_back(member->offset);
    }
    return places;
}

// Whether an instance of `type` holds what an instance of object holds and
// at most an attribute dict, a weak reference list and slots of Python
// classes besides: no builtin base such as dict. Only such an instance can
// be made by object's own allocation and filled from its dict and slots
// alone; a __new__ of the class's own changes nothing of that.
bool has_objects_layout(PyTypeObject* type) {
    if (type->tp_itemsize != 0) return false;
    Py_ssize_t size = type->tp_basicsize;
    // A dict or weak reference list the interpreter keeps outside the
    // instance has a negative offset and takes no room in it.
    if (type->tp_dictoffset > 0) size -= static_cast<Py_ssize_t>(sizeof(PyObject*));
    if (type->tp_weaklistoffset > 0) size -= static_cast<Py_ssize_t>(sizeof(PyObject*));
    size -= static_cast<Py_ssize_t>(declared_slot_places(type).size() * sizeof(PyObject*));
    return size == PyBaseObject_Type.tp_basicsize;
}

PyObject*& slot_at(py::handle instance, Py_ssize_t place) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(instance.ptr()) + place);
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
    // A method of the user's class that reads a slot reads it on the
    // stand-in as on the target.
    set_slot_values(made, slot_values(target));
    return made;
}

std::vector<py::object> slot_values(py::handle instance) {
    std::vector<py::object> values;
    for (Py_ssize_t place : declared_slot_places(Py_TYPE(instance.ptr())))
        values.push_back(py::reinterpret_borrow<py::object>(slot_at(instance, place)));
    return values;
}

std::vector<py::object> set_slot_values(py::handle instance, const std::vector<py::object>& values) {
    std::vector<Py_ssize_t> places = declared_slot_places(Py_TYPE(instance.ptr()));
    if (places.size() != values.size()) py::pybind11_fail("set_slot_values: the values are another class's slots");
    std::vector<py::object> replaced;
    for (size_t i = 0; i < places.size(); ++i) {
        if (!values[i]) continue;
        PyObject*& slot = slot_at(instance, places[i]);
        replaced.push_back(py::reinterpret_steal<py::object>(slot));
        slot = values[i].inc_ref().ptr();
    }
    return replaced;
}

py::object consistent_view(py::handle target) {
    if (!has_plain_attributes(target)) return py::reinterpret_borrow<py::object>(target);
    return stand_in_of(target);
}

}  // namespace tovarin::bind
