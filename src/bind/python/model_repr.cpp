#include "bind/python/model_repr.hpp"

#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"

namespace tovarin::bind {

namespace {

// The object a field is read from: the instance, or the core model it holds.
py::object core_of(py::handle self, const char* core_attribute) {
    if (core_attribute == nullptr) return py::reinterpret_borrow<py::object>(self);
    return py::getattr(self, core_attribute, py::none());
}

// The inner model's network: each learning model keeps it under its own
// private name.
bool inner_has_network(py::handle core) {
    py::object inner = py::getattr(core, "tovarinModel", py::none());
    if (inner.is_none()) return false;
    for (const char* network : {"_BitModel2__model", "_Finetuning__model"})
        if (!py::getattr(inner, network, py::none()).is_none()) return true;
    return false;
}

std::string shown_class_name(py::handle type) {
    std::string name = text(type.attr("__name__"));
    if (name != "Model") return name;
    py::object module = py::getattr(type, "__module__", py::none());
    if (!PyUnicode_Check(module.ptr())) return name;
    return text(module.attr("rsplit")(".", 1)[py::int_(-1)]);
}

// repr() as reprlib shortens it: long lists, dicts and texts keep their
// first items and end in "...".
py::object short_repr() {
    py::object shortener = py::module_::import("reprlib").attr("Repr")();
    shortener.attr("maxlist") = 10;
    shortener.attr("maxdict") = 10;
    shortener.attr("maxstring") = 60;
    shortener.attr("maxother") = 100;
    return shortener.attr("repr");
}

// The attribute, or an empty object while the instance has none.
py::object attribute_if_any(py::handle self, const char* name) {
    PyObject* value = PyObject_GetAttrString(self.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The __repr__ docstring of one class: the form its text takes.
std::string repr_doc(py::handle cls, const std::vector<ShownField>& fields) {
    std::string form;
    for (const ShownField& field : fields) form += (form.empty() ? "" : ", ") + field.name + "=...";
    return "What the object holds, as " + shown_class_name(cls) + "(" + form + ").\n\n"
           "Returns:\n"
           "    str: the class name, then name=value for each of these fields that can be read now, values\n"
           "        shortened as reprlib shortens them.";
}

py::str model_repr(py::handle self, const std::vector<ShownField>& fields) {
    py::object shown = short_repr();
    std::string out = shown_class_name(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))) + "(";
    bool first = true;
    for (const ShownField& field : fields) {
        try {
            py::object value = field.read(self);
            if (!value) continue;
            out += cat(first ? "" : ", ", field.name, "=", shown(value));
            first = false;
        } catch (py::error_already_set& caught) {
            if (!caught.matches(PyExc_Exception)) throw;
        }
    }
    return py::str(out + ")");
}

}  // namespace

ShownField shown_attribute(const char* name, const char* attribute) {
    if (attribute == nullptr) attribute = name;
    return {name, [attribute](py::handle self) { return attribute_if_any(self, attribute); }};
}

ShownField shown_once_set(const char* name, const char* attribute) {
    return {name, [attribute](py::handle self) -> py::object {
                py::object value = attribute_if_any(self, attribute);
                if (!value || value.is_none()) return py::object();
                return value;
            }};
}

ShownField shown_size(const char* name, const char* attribute) {
    return {name, [attribute](py::handle self) -> py::object {
                py::object value = attribute_if_any(self, attribute);
                if (!value || value.is_none()) return py::object();
                return py::int_(py::len(value));
            }};
}

ShownField shown_when_set(const char* name, const char* attribute) {
    return {name, [attribute](py::handle self) -> py::object {
                return py::bool_(!py::getattr(self, attribute, py::none()).is_none());
            }};
}

ShownField shown_core_trained(const char* core_attribute) {
    return {"trained", [core_attribute](py::handle self) -> py::object {
                py::object core = core_of(self, core_attribute);
                return py::bool_(!core.is_none() && inner_has_network(core));
            }};
}

ShownField shown_core_variables(const char* core_attribute) {
    return {"variables", [core_attribute](py::handle self) -> py::object {
                py::object core = core_of(self, core_attribute);
                py::object layout = py::getattr(core, "dataset_linearizer", py::none());
                py::object solutions = py::getattr(layout, "linearizer_X", py::none());
                py::object names = py::getattr(solutions, "columns", py::none());
                if (names.is_none()) return py::object();
                return py::list(names);
            }};
}

void add_model_repr(py::handle cls, std::vector<ShownField> fields) {
    std::string doc = repr_doc(cls, fields);
    add_method(cls, "__repr__", [fields](py::object self) { return model_repr(self, fields); }, doc.c_str());
}

}  // namespace tovarin::bind
