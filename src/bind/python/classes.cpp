#include "bind/python/classes.hpp"

#include "bind/python/calls.hpp"
#include "bind/python/text.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::bind {

py::object make_unlisted_class(py::handle module_name, const char* name, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(builtin("object"));
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    ns["__doc__"] = py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

py::object make_class(py::module_& module, const char* name, py::tuple bases) {
    py::object cls = make_unlisted_class(module.attr("__name__"), name, bases);
    module.attr(name) = cls;
    return cls;
}

void as_plain_method(py::handle method) {
    py::handle function = py::detail::get_function(method);
    py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()))->is_constructor = false;
}

namespace {

// `self` and at most this many parameters: the slots live on the stack.
constexpr std::size_t kMostDirectParameters = 7;

// What a direct method's builtin holds (through the capsule that is its
// __self__): its definition, which CPython reads at every call, the names
// its keywords are matched against, and the body.
struct DirectMethod {
    std::string name;
    std::string doc;
    std::vector<py::str> parameters;  // self first
    DirectBody body;
    PyMethodDef def{};
};

[[noreturn]] void raise_type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// The slot a keyword fills, by identity first (names are interned), then by
// equality; -1 when none.
Py_ssize_t parameter_index(const DirectMethod& method, PyObject* keyword) {
    for (std::size_t i = 0; i < method.parameters.size(); ++i)
        if (method.parameters[i].ptr() == keyword) return static_cast<Py_ssize_t>(i);
    for (std::size_t i = 0; i < method.parameters.size(); ++i)
        if (PyUnicode_Compare(method.parameters[i].ptr(), keyword) == 0) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Places the call's arguments into one slot per parameter (self included),
// raising TypeError as Python's own functions word it.
void bind_arguments(const DirectMethod& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::array<PyObject*, kMostDirectParameters + 1>& slots) {
    const auto count = static_cast<Py_ssize_t>(method.parameters.size());
    if (nargs > count)
        raise_type_error(cat(method.name, "() takes ", std::to_string(count), " positional arguments but ", std::to_string(nargs),
                             " were given"));
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    const Py_ssize_t by_keyword = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < by_keyword; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = parameter_index(method, keyword);
        if (at < 0)
            raise_type_error(cat(method.name, "() got an unexpected keyword argument '",
                                 py::reinterpret_borrow<py::str>(keyword), "'"));
        if (slots[at] != nullptr)
            raise_type_error(cat(method.name, "() got multiple values for argument '",
                                 py::reinterpret_borrow<py::str>(keyword), "'"));
        slots[at] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        if (slots[i] == nullptr)
            raise_type_error(cat(method.name, "() missing required argument '", method.parameters[i], "'"));
}

PyObject* call_direct(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* method = static_cast<DirectMethod*>(PyCapsule_GetPointer(capsule, nullptr));
    try {
        std::array<PyObject*, kMostDirectParameters + 1> slots{};
        bind_arguments(*method, args, nargs, kwnames, slots);
        std::array<py::handle, kMostDirectParameters> arguments;
        for (std::size_t i = 1; i < method->parameters.size(); ++i) arguments[i - 1] = slots[i];
        return method->body(slots[0], arguments.data()).release().ptr();
    } catch (py::error_already_set& caught) {
        caught.restore();
    } catch (...) {
        // C++ exceptions reach Python as pybind11's dispatcher translates them.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace

void add_direct_method(py::handle cls, const char* name, std::initializer_list<const char*> parameters,
                       const char* doc, DirectBody body) {
    if (parameters.size() > kMostDirectParameters)
        raise(PyExc_ValueError, cat("a direct method takes at most ", std::to_string(kMostDirectParameters), " parameters"));
    auto owned = std::make_unique<DirectMethod>();
    DirectMethod& method = *owned;
    method.name = name;
    method.parameters.push_back(interned("self"));
    std::string text_signature = "(self";
    for (const char* parameter : parameters) {
        method.parameters.push_back(interned(parameter));
        text_signature += cat(", ", parameter);
    }
    // CPython reads __text_signature__ from this opening and gives the rest
    // as __doc__.
    method.doc = cat(name, text_signature, ")\n--\n\n", doc);
    method.body = std::move(body);
    method.def.ml_name = method.name.c_str();
    method.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_direct));
    method.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    method.def.ml_doc = method.doc.c_str();

    PyObject* capsule = PyCapsule_New(owned.get(), nullptr, [](PyObject* self) {
        delete static_cast<DirectMethod*>(PyCapsule_GetPointer(self, nullptr));
    });
    if (capsule == nullptr) throw py::error_already_set();
    owned.release();
    py::object holder = py::reinterpret_steal<py::object>(capsule);
    py::object module_name = cls.attr("__module__");
    py::object function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&method.def, holder.ptr(), module_name.ptr()));
    if (!function) throw py::error_already_set();
    // An instance method, as pybind11 wraps its own: it binds to the
    // instance it is read from, as a function in a class body does.
    py::object bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!bound) throw py::error_already_set();
    py::setattr(cls, name, bound);
}

}  // namespace tovarin::bind
