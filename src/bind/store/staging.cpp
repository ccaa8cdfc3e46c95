#include "bind/store/staging.hpp"

#include "bind/python/text.hpp"

namespace tovarin::bind {

namespace {

// Half a load committed would be worse than none: an object whose
// attributes cannot all move in one step is refused before anything runs.
py::handle plain_target(py::handle target) {
    if (!has_plain_attributes(target))
        raise(PyExc_TypeError, cat("an object of class ", type_name(target),
                                   " cannot be changed whole or not at all: its instances are laid out by a "
                                   "built-in base or have no attribute dict"));
    return target;
}

// A copy of a dict; runs no Python code.
py::dict copy_of(py::handle dict) {
    PyObject* copy = PyDict_Copy(dict.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// The attributes of `after` that are new or hold another object than in
// `before`. Compared by identity, so no Python code runs.
py::dict changed_attributes(py::handle before, py::handle after) {
    py::dict changed;
    PyObject *name = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(after.ptr(), &position, &name, &value)) {
        PyObject* was = PyDict_GetItemWithError(before.ptr(), name);
        if (was == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (was != value && PyDict_SetItem(changed.ptr(), name, value) != 0) throw py::error_already_set();
    }
    return changed;
}

// The slots that hold another object in `after` than in `before`, in
// slot_values' order; a null object for the others, and for a slot emptied
// (a deleted attribute stays on the target).
std::vector<py::object> changed_slots(const std::vector<py::object>& before, const std::vector<py::object>& after) {
    std::vector<py::object> changed(after.size());
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] && after[i].ptr() != before[i].ptr()) changed[i] = after[i];
    return changed;
}

// Both kinds of attribute at once: the values replaced, of either kind, stay
// referenced until every new one is in, since a value freed midway could run
// a finaliser, and with it another thread, which would see half of the new
// state.
void replace_state(py::handle target, py::handle attributes, const std::vector<py::object>& slots) {
    py::object current = attribute_dict(target);
    py::dict replaced = copy_of(current);
    std::vector<py::object> replaced_slots = set_slot_values(target, slots);
    if (PyDict_Update(current.ptr(), attributes.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

Stage::Stage(py::handle target)
    : target_(py::reinterpret_borrow<py::object>(plain_target(target))),
      staged_(stand_in_of(target)),
      before_(copy_of(attribute_dict(staged_))),
      slots_before_(slot_values(staged_)) {}

void Stage::remove_on_failure(py::object folder) { folders_.push_back(std::move(folder)); }

void Stage::commit() {
    replace_state(target_, changed_attributes(before_, attribute_dict(staged_)),
                  changed_slots(slots_before_, slot_values(staged_)));
}

void Stage::roll_back() noexcept {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        // rmdir, not a tree removal: a folder that holds anything now is
        // someone else's business. A folder left behind is the lesser harm:
        // the step's own exception, which is on its way, tells what failed.
        // Any exception here (a Python one arrives as error_already_set, a
        // std::exception too) is dropped: one leaving this noexcept function
        // would end the process.
        try {
            py::module_::import("os").attr("rmdir")(*it);
        } catch (const std::exception&) {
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

void replace_attributes(py::handle target, py::handle attributes) {
    replace_state(target, attributes, std::vector<py::object>(slot_values(target).size()));
}

}  // namespace tovarin::bind
