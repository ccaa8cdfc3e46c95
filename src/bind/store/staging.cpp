#include "bind/store/staging.hpp"

namespace tovarin::bind {

Stage::Stage(py::handle target) : target_(py::reinterpret_borrow<py::object>(target)) {
    py::handle cls = py::type::handle_of(target);
    PyObject* made = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::tuple().ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    staged_ = py::reinterpret_steal<py::object>(made);
    staged_.attr("__dict__").attr("update")(target_.attr("__dict__"));
}

void Stage::remove_on_failure(py::object folder) { folders_.push_back(std::move(folder)); }

void Stage::commit() { target_.attr("__dict__").attr("update")(staged_.attr("__dict__")); }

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

}  // namespace tovarin::bind
