#include "bind/python/process_wide.hpp"

#include "bind/python/text.hpp"

#include <string>

namespace tovarin::bind {

namespace {

py::handle shared_dict() {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) raise(PyExc_RuntimeError, "the interpreter keeps no dict for extensions");
    return shared;
}

// The item, or an empty object; runs no Python code for a str key.
py::object stored_value(py::handle dict, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

// The value stored under key, or `value`, stored now, when there is none.
py::object set_default(py::handle dict, py::handle key, py::handle value) {
    PyObject* kept = PyDict_SetDefault(dict.ptr(), key.ptr(), value.ptr());
    if (kept == nullptr) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}

// Holds a _thread.RLock, whose acquire waits without the GIL, so that the
// thread making the value can take the GIL back for its Python calls.
class Held {
public:
    explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        try {
            lock_.attr("release")();
        } catch (const std::exception&) {
            // Only the owner releases, which cannot fail short of a broken
            // interpreter: nothing to do about it in a destructor.
        }
    }

private:
    py::object lock_;
};

}  // namespace

py::object process_wide(const char* name, const std::function<py::object()>& make) {
    py::handle shared = shared_dict();
    const std::string key_text = std::string("tovarin.") + name;
    py::str key(key_text);
    if (py::object value = stored_value(shared, key)) return value;
    py::str lock_key(key_text + " (being made)");
    Held held(set_default(shared, lock_key, py::module_::import("_thread").attr("RLock")()));
    if (py::object value = stored_value(shared, key)) return value;
    py::object made = make();
    if (PyDict_SetItem(shared.ptr(), key.ptr(), made.ptr()) != 0) throw py::error_already_set();
    return made;
}

}  // namespace tovarin::bind
