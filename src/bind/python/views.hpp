// What a reader reads from one state of an object. Another thread may load
// new state into an object while this one reads it; reading several of its
// attributes one after the other could then give some from before the load
// and some from after it. A view is a copy of the object's attributes taken
// at one instant, in one step that runs no Python code, so no other thread
// runs while it is taken.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// An instance of a plain class: laid out as object's instances are (a
// __new__ of the class's own may have made it), its attributes in its dict
// and in the slots its Python classes declared with __slots__; no builtin
// base such as dict. Only such an object has a view, and only such an
// object can be changed through a stand-in (store/staging.hpp).
bool has_plain_attributes(py::handle target);

// The instance's attribute dict itself, read without running any Python code.
py::object attribute_dict(py::handle instance);

// A new instance of the target's class, made without __init__, whose
// attributes and slots are those the target holds now, copied in one step.
// Methods called on it run as on the target; attributes set on it stay its
// own. The target must have plain attributes.
py::object stand_in_of(py::handle target);

// The values in the instance's __slots__ slots, in a fixed order of the
// class's; a null object for an empty slot. Read without running any
// Python code.
std::vector<py::object> slot_values(py::handle instance);

// Puts each value that is not null into its slot, as slot_values of an
// instance of the same class ordered them, and returns the values it
// replaced: the caller holds them until its other changes are in, since a
// finaliser run midway could let another thread see half of the new state.
// Runs no Python code.
std::vector<py::object> set_slot_values(py::handle instance, const std::vector<py::object>& values);

// stand_in_of(target) for a plain class's instance; any other object (a
// user's own part, say) is its own view, read as it is.
py::object consistent_view(py::handle target);

}  // namespace tovarin::bind
