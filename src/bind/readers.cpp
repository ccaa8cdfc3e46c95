/*
 * Reads pickles and torch weights while limiting which globals a pickle may name. Each pickle
 * reader builds an Unpickler subclass through reader_class, and its find_class either returns an
 * object or ends in refuse. The plain reader refuses every global; the module reader tries the
 * fixed helpers first, then looks for torch.nn.Module subclasses in modules that are already
 * loaded. Tensor bytes nested in a module pickle come back through load_weights.
 */
#include "bind/readers.hpp"

#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/text.hpp"

#include <utility>

namespace tovarin::bind {

namespace {

[[noreturn]] void refuse(py::handle module, py::handle name) {
    // UnpicklingError is what pickle itself raises, so callers can handle a refusal like any other
    // unreadable pickle.
    py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetObject(error.ptr(), py::str(cat("global '", module, ".", name, "' is not allowed")).ptr());
    throw py::error_already_set();
}

// A subclass of pickle.Unpickler whose find_class is `find`, made per read
// and listed in no module.
template <typename Find>
py::object reader_class(const ModuleGlobals& g, const char* name, Find&& find) {
    py::object unpickler = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_unlisted_class(g["__name__"], name, py::make_tuple(unpickler));
    // The unpickler calls find_class on itself for each global it meets, so this method replaces
    // pickle's own import and lookup.
    add_method(cls, "find_class", std::forward<Find>(find), py::arg("module"), py::arg("name"));
    return cls;
}

// module.__dict__[part], then class.__dict__[part], for each dotted part:
// only modules and classes are walked, and nothing runs on the way (no
// module __getattr__, no descriptor). Nothing when a part is missing.
py::object lookup_defined(py::handle module, py::handle dotted) {
    py::object current = py::reinterpret_borrow<py::object>(module);
    // For "Outer.Inner" this takes Outer from the module's dict, then Inner from Outer's own dict.
    // A name that Outer only inherits is not found.
    for (py::handle part : py::str(dotted).attr("split")(".")) {
        py::object namespace_dict;
        if (PyModule_Check(current.ptr()))
            namespace_dict = py::reinterpret_borrow<py::object>(PyModule_GetDict(current.ptr()));
        else if (PyType_Check(current.ptr()))
            namespace_dict = current.attr("__dict__");
        else
            return py::none();
        // A class's __dict__ is a mappingproxy, not a dict, so the general item lookup is used for
        // both kinds of namespace.
        PyObject* found = PyObject_GetItem(namespace_dict.ptr(), part.ptr());
        if (found == nullptr) {
            // Only a missing key means "not defined"; any other error goes to the caller.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        current = py::reinterpret_steal<py::object>(found);
    }
    return current;
}

// The few torch functions and classes a pickled module needs besides its
// own classes.
py::object allowed_helper(const ModuleGlobals& g, const std::string& module, const std::string& name) {
    static const std::pair<const char*, const char*> kHelpers[] = {
        {"torch._utils", "_rebuild_tensor_v2"},
        {"torch._utils", "_rebuild_parameter"},
        {"torch._utils", "_rebuild_parameter_with_state"},
        {"collections", "OrderedDict"},
        {"torch", "Size"},
    };
    // torch's own function is never handed out here. The replacement sends the payload through
    // load_weights, with its fixed weights_only and map_location, and keeps its own copy of g
    // because the unpickler calls it later.
    if (module == "torch.storage" && name == "_load_from_bytes")
        return py::cpp_function([g](py::object payload) { return load_weights(g, payload); });
    // Module and name must both match one row, so "torch" with "OrderedDict" falls through to
    // None.
    for (const auto& [m, n] : kHelpers)
        if (module == m && name == n) return py::module_::import(m).attr(n);
    return py::none();
}

}  // namespace

py::object load_weights(const ModuleGlobals& g, py::handle payload) {
    py::object buffer = g["io"].attr("BytesIO")(payload);
    // Mapping to the CPU lets weights saved on a GPU load on a machine without one.
    return g["torch"].attr("load")(buffer, py::arg("weights_only") = true, py::arg("map_location") = "cpu");
}

py::object load_plain_pickle(const ModuleGlobals& g, py::handle file) {
    // With no global available, only what pickle builds by its own opcodes can load, such as
    // numbers, strings, lists and dicts.
    py::object cls = reader_class(g, "PlainReader", [](py::object, py::object module, py::object name) -> py::object {
        refuse(module, name);
    });
    return cls(file).attr("load")();
}

py::object load_module_pickle(const ModuleGlobals& g, py::handle payload) {
    py::object cls = reader_class(g, "ModuleReader", [g](py::object, py::object module, py::object name) -> py::object {
        // The casts to std::string below need real str objects.
        if (!is_str(module) || !is_str(name)) refuse(module, name);
        py::object helper = allowed_helper(g, module.cast<std::string>(), name.cast<std::string>());
        if (!helper.is_none()) return helper;
        // Looks only among modules already imported, so a name in the pickle cannot cause an
        // import here.
        py::object loaded = py::module_::import("sys").attr("modules").attr("get")(module);
        if (loaded.is_none()) refuse(module, name);
        py::object found = lookup_defined(loaded, name);
        py::object base = g["torch"].attr("nn").attr("Module");
        // PyObject_IsSubclass answers -1 on error, so the test is for exactly 1 and the pending
        // error is rethrown below. A None from lookup_defined is not a type and ends in refuse.
        if (PyType_Check(found.ptr()) && PyObject_IsSubclass(found.ptr(), base.ptr()) == 1) return found;
        if (PyErr_Occurred()) throw py::error_already_set();
        refuse(module, name);
    });
    return cls(g["io"].attr("BytesIO")(payload)).attr("load")();
}

}  // namespace tovarin::bind
