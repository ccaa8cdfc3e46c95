#include "bind/code/syntax_tree.hpp"

#include <unordered_map>

namespace tovarin::bind {

namespace {

// A field of a node: from the instance's dict, where the parser puts every
// field, else as getattr finds it (a class default, say); null when missing.
py::object field_of(py::handle node, py::handle dict, py::handle name) {
    if (dict) {
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* value = PyObject_GetAttr(node.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

std::vector<py::object> syntax_tree_nodes(py::handle root) {
    py::object ast_node = py::module_::import("ast").attr("AST");
    auto* node_type = reinterpret_cast<PyTypeObject*>(ast_node.ptr());
    // _fields of each node class met in this walk.
    std::unordered_map<PyTypeObject*, py::tuple> fields_of;
    // The list is its own queue: a node's children go to its end.
    std::vector<py::object> nodes;
    nodes.push_back(py::reinterpret_borrow<py::object>(root));
    for (std::size_t next = 0; next < nodes.size(); ++next) {
        py::handle node = nodes[next];
        PyTypeObject* type = Py_TYPE(node.ptr());
        auto known = fields_of.find(type);
        if (known == fields_of.end()) {
            py::object fields = py::getattr(node, "_fields");
            known = fields_of.emplace(type, py::tuple(fields)).first;
        }
        py::object dict;
        if (type->tp_dictoffset != 0) {
            dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(node.ptr(), nullptr));
            if (!dict) throw py::error_already_set();
        }
        for (py::handle name : known->second) {
            py::object field = field_of(node, dict, name);
            if (!field) continue;
            if (PyObject_TypeCheck(field.ptr(), node_type)) {
                nodes.push_back(std::move(field));
            } else if (PyList_Check(field.ptr())) {
                for (Py_ssize_t i = 0, n = PyList_GET_SIZE(field.ptr()); i < n; ++i) {
                    PyObject* item = PyList_GET_ITEM(field.ptr(), i);
                    if (PyObject_TypeCheck(item, node_type)) nodes.push_back(py::reinterpret_borrow<py::object>(item));
                }
            }
        }
    }
    return nodes;
}

void walk_syntax_tree(py::handle root, const std::function<void(py::handle node)>& visit) {
    for (const py::object& node : syntax_tree_nodes(root)) visit(node);
}

}  // namespace tovarin::bind
