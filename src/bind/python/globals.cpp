/*
 * Reads and fills Python module namespaces from C++ the way the interpreter does. Lookups go to
 * the module's dict at each use, with builtins as the fallback for lookup(), and the reporting
 * methods call whatever the dict then holds. The import functions bind names into a target module,
 * trying submodules where an attribute is missing.
 */
#include "bind/python/globals.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"

namespace tovarin::bind {

py::object builtin(const char* name) {
    // The module is kept: importing it again at each use goes through the
    // whole import machinery only to find it in sys.modules.
    const py::module_& builtins = made_once([] { return py::module_::import("builtins"); });
    return builtins.attr(name);
}

py::object ModuleGlobals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(dict_.ptr(), name);
    if (value == nullptr) raise(PyExc_NameError, cat("name '", name, "' is not defined"));
    // The dict lends its reference; taking our own keeps the value alive if the global is rebound
    // during use.
    return py::reinterpret_borrow<py::object>(value);
}

py::object ModuleGlobals::lookup(const char* name) const {
    PyObject* value = PyDict_GetItemString(dict_.ptr(), name);
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    return builtin(name);
}

void ModuleGlobals::check(bool condition, const std::string& message) const {
    (*this)["assert_error"](condition, message);
}

void ModuleGlobals::fail(const std::string& message) const { (*this)["assert_error"](false, message); }

void ModuleGlobals::error(const std::string& message) const { (*this)["error"](message); }

void ModuleGlobals::info(py::handle level, const std::string& message) const { (*this)["info"](level, message); }

namespace {
// What `from package import name` tries when the package has no such
// attribute yet: the submodule package.name. A missing submodule of exactly
// that name leaves the ImportError to the caller; any other failure passes.
void import_submodule(const py::module_& package, const char* source, const char* name) {
    // Without __path__ the module is no package and has no submodules to try.
    if (!py::hasattr(package, "__path__")) return;
    const std::string full_name = cat(source, ".", name);
    try {
        py::module_::import(full_name.c_str());
    } catch (py::error_already_set& e) {
        // With source "a" and name "b", a missing "a.b" is swallowed, but a missing "c" imported
        // inside a/b.py carries the name "c" and is rethrown.
        if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(e.value().attr("name")).equal(py::str(full_name))) throw;
    }
}
}  // namespace

void import_names(py::module_& target, const char* source, std::initializer_list<const char*> names) {
    py::module_ module = py::module_::import(source);
    for (const char* name : names) {
        if (!py::hasattr(module, name)) import_submodule(module, source, name);
        // Asked again because a successful submodule import sets the attribute on its package.
        if (!py::hasattr(module, name)) {
            py::object file = py::getattr(module, "__file__", py::none());
            std::string where = file.is_none() ? "unknown location" : text(file);
            std::string message = cat("cannot import name '", name, "' from '", source, "' (", where, ")");
            py::object exc = builtin("ImportError")(message, py::arg("name") = source, py::arg("path") = file);
            PyErr_SetObject(PyExc_ImportError, exc.ptr());
            throw py::error_already_set();
        }
        // Bound one by one: names before a missing one stay in the target.
        target.attr(name) = module.attr(name);
    }
}

void import_as(py::module_& target, const char* source, const char* alias) {
    // For a dotted source such as "a.b" this binds the module b, not a.
    target.attr(alias) = py::module_::import(source);
}

void star_import(py::module_& target, const char* source) {
    py::module_ module = py::module_::import(source);
    py::object names;
    if (py::hasattr(module, "__all__")) {
        names = module.attr("__all__");
    } else {
        // Names are collected first, since the getattr below may run module code that adds globals
        // while the dict is being iterated.
        py::list public_names;
        for (py::handle name : module.attr("__dict__"))
            if (!py::str(name).attr("startswith")("_").cast<bool>()) public_names.append(name);
        names = public_names;
    }
    for (py::handle name : names) py::setattr(target, name, py::getattr(module, name));
}

}  // namespace tovarin::bind
