// A module's globals, looked up when used: tests and users patch names such as
// assert_error or np on the module, and the C++ code must see the patch.
#pragma once
#include "bind/pch.hpp"
#include <initializer_list>

namespace tovarin::bind {
namespace py = pybind11;

class ModuleGlobals {
public:
    explicit ModuleGlobals(const py::module_& module) : dict_(module.attr("__dict__")) {}

    // The global's current value; NameError like the interpreter when absent.
    py::object operator[](const char* name) const;
    // What a bare name means in the module's code: its global, else the
    // builtin (print, open, ...).
    py::object lookup(const char* name) const;

    // assert_error(condition, message) through the module's own binding, for
    // a check that may pass.
    void check(bool condition, const std::string& message) const;
    // A failed check: assert_error(False, message) through the module's own
    // binding. A patched assert_error may return, and the caller goes on.
    void fail(const std::string& message) const;
    // error(message) through the module's own binding.
    void error(const std::string& message) const;
    // info(level, message) through the module's own binding.
    void info(py::handle level, const std::string& message) const;

    const py::dict& dict() const { return dict_; }

private:
    py::dict dict_;
};

// builtins.<name>, looked up at each call: tests patch builtins.exec and the
// like, and the C++ code must see the patch as the interpreter would.
py::object builtin(const char* name);

// `from <module> import a, b, ...` into the module's globals, with the
// interpreter's ImportError text when a name is missing.
void import_names(py::module_& target, const char* source, std::initializer_list<const char*> names);
// `import <module> as <alias>` into the module's globals.
void import_as(py::module_& target, const char* source, const char* alias);
// `from <module> import *` into the module's globals: the names of its
// __all__, else its public names, each read through getattr so that a lazy
// module __getattr__ runs and its errors pass unchanged.
void star_import(py::module_& target, const char* source);

}  // namespace tovarin::bind
