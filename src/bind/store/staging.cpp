#include "bind/store/staging.hpp"

namespace tovarin::bind {

namespace {

py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The instance's attribute dict, read without running any Python code.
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

// An instance of a plain class: made by object.__new__, its attributes in
// its dict.
bool has_plain_attributes(py::handle target) {
    PyTypeObject* type = Py_TYPE(target.ptr());
    bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    has_dict = has_dict || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
    return type->tp_new == PyBaseObject_Type.tp_new && has_dict;
}

}  // namespace

Stage::Stage(py::handle target)
    : target_(py::reinterpret_borrow<py::object>(target)), staged_(stand_in_of(target)) {}

void Stage::remove_on_failure(py::object folder) { folders_.push_back(std::move(folder)); }

void Stage::commit() { replace_attributes(target_, attribute_dict(staged_)); }

void Stage::roll_back() noexcept {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        try {
            // rmdir, not a tree removal: a folder that holds anything now is
            // someone else's business.
            py::module_::import("os").attr("rmdir")(*it);
        } catch (py::error_already_set&) {
        }
    }
}

void stage_then_commit(py::handle target, const std::function<void(Stage& stage)>& steps) {
    Stage stage(target);
    try {
        steps(stage);
    } catch (...) {
        stage.roll_back();
        throw;
    }
    stage.commit();
}

py::object consistent_view(py::handle target) {
    // Any other object (a user's own part, say) is read as it is.
    if (!has_plain_attributes(target)) return py::reinterpret_borrow<py::object>(target);
    return stand_in_of(target);
}

void replace_attributes(py::handle target, py::handle attributes) {
    py::object current = attribute_dict(target);
    // The values replaced stay referenced until every new one is in: a value
    // freed midway could run a finaliser, and with it another thread, which
    // would see half of the new values.
    py::object replaced = steal_or_throw(PyDict_Copy(current.ptr()));
    if (PyDict_Update(current.ptr(), attributes.ptr()) != 0) throw py::error_already_set();
}

}  // namespace tovarin::bind
