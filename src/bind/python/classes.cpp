#include "bind/python/classes.hpp"

#include "bind/python/calls.hpp"
#include "bind/python/text.hpp"

#include <structmember.h>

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

// What a direct method holds: the names its keywords are matched against,
// the texts help() and inspect read, and the body.
struct DirectMethod {
    std::string name;
    std::string qualified_name;
    std::string doc;
    std::string text_signature;
    std::vector<py::str> parameters;  // self first
    DirectBody body;
};

// The object a class holds for a direct method. Its type is a method
// descriptor with vectorcall: the interpreter then calls it with the
// instance in front of the arguments, where a function bound first (an
// instancemethod, as pybind11 makes) would cost a method object and two
// calls more at each of the solver's calls.
struct DirectMethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    DirectMethod* method;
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

PyObject* call_direct(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const DirectMethod& method = *reinterpret_cast<DirectMethodObject*>(callable)->method;
    try {
        std::array<PyObject*, kMostDirectParameters + 1> slots{};
        bind_arguments(method, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
        std::array<py::handle, kMostDirectParameters> arguments;
        for (std::size_t i = 1; i < method.parameters.size(); ++i) arguments[i - 1] = slots[i];
        return method.body(slots[0], arguments.data()).release().ptr();
    } catch (py::error_already_set& caught) {
        caught.restore();
    } catch (...) {
        // C++ exceptions reach Python as pybind11's dispatcher translates them.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Read from the class it is the method itself; read from an instance, the
// method bound to it, as a function in a class body.
PyObject* bind_to_instance(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

void release_direct_method(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<DirectMethodObject*>(self)->method;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* direct_method_repr(PyObject* self) {
    const DirectMethod& method = *reinterpret_cast<DirectMethodObject*>(self)->method;
    return PyUnicode_FromFormat("<method '%s'>", method.qualified_name.c_str());
}

template <std::string DirectMethod::*text>
PyObject* text_of(PyObject* self, void*) {
    const std::string& value = reinterpret_cast<DirectMethodObject*>(self)->method->*text;
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyGetSetDef direct_method_texts[] = {
    {"__name__", text_of<&DirectMethod::name>, nullptr, nullptr, nullptr},
    {"__qualname__", text_of<&DirectMethod::qualified_name>, nullptr, nullptr, nullptr},
    {"__doc__", text_of<&DirectMethod::doc>, nullptr, nullptr, nullptr},
    {"__text_signature__", text_of<&DirectMethod::text_signature>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef direct_method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(DirectMethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot direct_method_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(bind_to_instance)},
    {Py_tp_dealloc, reinterpret_cast<void*>(release_direct_method)},
    {Py_tp_repr, reinterpret_cast<void*>(direct_method_repr)},
    {Py_tp_getset, direct_method_texts},
    {Py_tp_members, direct_method_members},
    {0, nullptr},
};

PyType_Spec direct_method_spec = {
    "tovarin.direct_method",
    sizeof(DirectMethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    direct_method_slots,
};

// One type for the process, made at the first direct method.
PyTypeObject* direct_method_type() {
    static PyTypeObject* type = [] {
        PyObject* made = PyType_FromSpec(&direct_method_spec);
        if (made == nullptr) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(made);
    }();
    return type;
}

}  // namespace

void add_direct_method(py::handle cls, const char* name, std::initializer_list<const char*> parameters,
                       const char* doc, DirectBody body) {
    if (parameters.size() > kMostDirectParameters)
        raise(PyExc_ValueError, cat("a direct method takes at most ", std::to_string(kMostDirectParameters), " parameters"));
    auto method = std::make_unique<DirectMethod>();
    method->name = name;
    method->qualified_name = cat(py::str(cls.attr("__qualname__")), ".", name);
    method->doc = doc;
    method->parameters.push_back(interned("self"));
    method->text_signature = "(self";
    for (const char* parameter : parameters) {
        method->parameters.push_back(interned(parameter));
        method->text_signature += cat(", ", parameter);
    }
    method->text_signature += ")";
    method->body = std::move(body);

    PyTypeObject* type = direct_method_type();
    auto* object = PyObject_New(DirectMethodObject, type);
    if (object == nullptr) throw py::error_already_set();
    object->vectorcall = call_direct;
    object->method = method.release();
    py::setattr(cls, name, py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object)));
}

}  // namespace tovarin::bind
