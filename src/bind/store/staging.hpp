// Stage, then commit: a change of an object made of many steps happens whole
// or not at all.
//
//   stage_then_commit(target, [&](Stage& stage) {
//       py::handle staged = stage.object();   // read and set attributes here
//       stage.remove_on_failure(folder);       // a folder these steps made
//   });
//
// The steps work on a stand-in: a new instance of the target's class, made
// without __init__, whose attribute dict starts as a copy of the target's.
// Only when the steps return does the target take the stand-in's attributes,
// in one update of its attribute dict. When a step raises, the target keeps
// every attribute it had, the registered folders are removed again (when
// still empty) and the exception goes on unchanged.
//
// Steps replace attributes; they never change an attribute's value in place
// (a list or a network held by the target is shared with the stand-in until
// the commit). Meant for plain classes: an attribute dict, no __slots__ and
// no torch.nn.Module registries.
#pragma once
#include "bind/pch.hpp"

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
    std::vector<py::object> folders_;
};

void stage_then_commit(py::handle target, const std::function<void(Stage& stage)>& steps);

}  // namespace tovarin::bind
