// Stage, then commit: a change of an object made of many steps happens whole
// or not at all.
//
//   stage_then_commit(target, [&](Stage& stage) {
//       py::handle staged = stage.object();   // read and set attributes here
//       stage.remove_on_failure(folder);       // a folder these steps made
//   });
//
// The steps work on a stand-in (python/views.hpp): a new instance of the
// target's class, made without __init__, whose attribute dict and slots
// start as copies of the target's. Only when the steps return does the
// target take what the steps set on the stand-in, in one step that runs no
// Python code: the attributes they added and those they replaced by another
// object. An attribute they left as it was is not written back, so a value
// that another thread set on the target meanwhile stays; so does what a
// user's subclass keeps in a slot of its own, which a load never sets. When
// a step raises, the target keeps every attribute it had, the registered
// folders are removed again (when still empty) and the exception goes on
// unchanged.
//
// Steps replace attributes; they never change an attribute's value in place
// (a list or a network held by the target is shared with the stand-in until
// the commit), and an attribute they delete stays on the target. Only for
// plain classes (has_plain_attributes): an attribute dict, object's layout
// with at most __slots__ of Python classes added (no builtin base such as
// dict) and no torch.nn.Module registries; a Stage of any other object
// raises TypeError before a step runs.
//
// Readers take the other side: consistent_view(target) is such a stand-in
// too, a copy of the target's attributes at one instant, so that what a
// to_string, a predict or a repr reads belongs to one state, never half to
// the state before a commit of another thread and half to the one after it.
#pragma once
#include "bind/pch.hpp"
#include "bind/python/views.hpp"

#include <functional>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

class Stage {
public:
    explicit Stage(py::handle target);
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // The stand-in the steps read and change.
    py::handle object() const { return staged_; }
    // A folder made by the steps, removed again unless the stage commits.
    void remove_on_failure(py::object folder);

private:
    friend void stage_then_commit(py::handle, const std::function<void(Stage&)>&);
    void commit();
    void roll_back() noexcept;

    py::object target_;
    py::object staged_;
    // The stand-in's attributes and slots as the steps found them.
    py::object before_;
    std::vector<py::object> slots_before_;
    std::vector<py::object> folders_;
};

void stage_then_commit(py::handle target, const std::function<void(Stage& stage)>& steps);

// Sets every name of `attributes` (a dict) on the target in one step: no
// other thread sees some of them set and others not.
void replace_attributes(py::handle target, py::handle attributes);

}  // namespace tovarin::bind
