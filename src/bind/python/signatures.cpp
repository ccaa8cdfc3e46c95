#include "bind/python/signatures.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tovarin::bind {
namespace {

// The pybind11 record behind a function object, or nullptr for anything that
// pybind11 did not make (Python functions, other builtins) or that is an
// overload chain, whose parameters no single signature describes.
py::detail::function_record* single_pybind_record(py::handle function) {
    if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    if (self == nullptr) return nullptr;
    py::detail::function_record* record = py::detail::function_record_ptr_from_PyObject(self);
    return record != nullptr && record->next == nullptr ? record : nullptr;
}

// A default's repr on one line: CPython ends the signature at a blank line.
std::string one_line(const char* text) {
    std::string line(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

std::string parameter_name(const py::detail::function_record& record, std::size_t index) {
    if (index < record.args.size() && record.args[index].name != nullptr) return record.args[index].name;
    if (index == 0 && record.is_method) return "self";
    return "arg" + std::to_string(index - (record.is_method ? 1 : 0));
}

// The parameter list in Python syntax, from the first parameter on; the
// markers "/", "*", "*args" and "**kwargs" sit where pybind11 dispatches them.
std::string parameter_list(const py::detail::function_record& record, std::size_t first) {
    const std::size_t named = record.nargs - record.has_args - record.has_kwargs;
    std::string text;
    auto append = [&text](const std::string& item) {
        if (!text.empty()) text += ", ";
        text += item;
    };
    for (std::size_t i = 0; i < named; ++i) {
        if (i == record.nargs_pos) append(record.has_args ? "*args" : "*");
        if (i >= first) {
            std::string item = parameter_name(record, i);
            if (i < record.args.size() && record.args[i].descr != nullptr) item += "=" + one_line(record.args[i].descr);
            append(item);
        }
        if (record.nargs_pos_only > 0 && i + 1 == record.nargs_pos_only && i >= first) append("/");
    }
    if (record.has_args && record.nargs_pos >= named) append("*args");
    if (record.has_kwargs) append("**kwargs");
    return "(" + text + ")";
}

// Replaces a C string that CPython reads and pybind11 frees with std::free.
void replace_method_doc(PyCFunctionObject* function, const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::free(const_cast<char*>(function->m_ml->ml_doc));
    function->m_ml->ml_doc = copy;
}

// The function inside the wrappers that a class dictionary or attribute
// access hands out.
py::handle unwrapped_function(py::handle value) {
    if (!value) return value;
    if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type) || PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
        PyObject* inner = PyObject_GetAttrString(value.ptr(), "__func__");
        if (inner == nullptr) throw py::error_already_set();
        Py_DECREF(inner);  // still held by the wrapper
        return inner;
    }
    return py::detail::get_function(value);
}

void publish_class_signatures(py::handle cls) {
    py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    for (auto item : members) publish_signature(item.second);
    if (members.contains("__init__")) publish_class_signature(cls, members["__init__"]);
}

}  // namespace

void publish_signature(py::handle function) {
    py::handle inner = unwrapped_function(function);
    py::detail::function_record* record = single_pybind_record(inner);
    if (record == nullptr) return;
    std::string text = std::string(record->name) + parameter_list(*record, 0) + "\n--\n\n";
    if (record->doc != nullptr) text += record->doc;
    replace_method_doc(reinterpret_cast<PyCFunctionObject*>(inner.ptr()), text);
}

void publish_class_signature(py::handle cls, py::handle init) {
    py::detail::function_record* record = single_pybind_record(unwrapped_function(init));
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (record == nullptr || !PyType_Check(cls.ptr()) || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return;
    // A heap type's __doc__ comes from its dictionary; tp_doc only feeds
    // __text_signature__, which inspect reads when __init__ is a builtin.
    const char* dot = std::strrchr(type->tp_name, '.');
    std::string text = std::string(dot != nullptr ? dot + 1 : type->tp_name) + parameter_list(*record, 1) + "\n--\n\n";
    char* copy = static_cast<char*>(PyObject_Malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = copy;
}

void publish_module_signatures(py::handle module) {
    py::object name = module.attr("__name__");
    py::dict members = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    // Only what this module defined: imported functions and classes are
    // their own module's (or another library's) to describe.
    for (auto item : members) {
        py::handle value = item.second;
        py::object defined_in = py::getattr(value, "__module__", py::none());
        if (!defined_in.equal(name)) continue;
        if (PyType_Check(value.ptr()))
            publish_class_signatures(value);
        else
            publish_signature(value);
    }
}

}  // namespace tovarin::bind
