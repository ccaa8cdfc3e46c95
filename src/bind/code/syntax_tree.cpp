#include "bind/code/syntax_tree.hpp"

#include <deque>
#include <unordered_map>

namespace tovarin::bind {

void walk_syntax_tree(py::handle root, const std::function<void(py::handle node)>& visit) {
    py::object ast_node = py::module_::import("ast").attr("AST");
    auto* node_type = reinterpret_cast<PyTypeObject*>(ast_node.ptr());
    // _fields of each node class met in this walk.
    std::unordered_map<PyTypeObject*, py::tuple> fields_of;
    std::deque<py::object> todo;
    todo.push_back(py::reinterpret_borrow<py::object>(root));
    while (!todo.empty()) {
        py::object node = std::move(todo.front());
        todo.pop_front();
        PyTypeObject* type = Py_TYPE(node.ptr());
        auto known = fields_of.find(type);
        if (known == fields_of.end()) {
            py::object fields = py::getattr(node, "_fields");
            known = fields_of.emplace(type, py::tuple(fields)).first;
        }
        for (py::handle name : known->second) {
            PyObject* value = PyObject_GetAttr(node.ptr(), name.ptr());
            if (value == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object field = py::reinterpret_steal<py::object>(value);
            if (PyObject_TypeCheck(value, node_type)) {
                todo.push_back(std::move(field));
            } else if (PyList_Check(value)) {
                for (Py_ssize_t i = 0, n = PyList_GET_SIZE(value); i < n; ++i) {
                    PyObject* item = PyList_GET_ITEM(value, i);
                    if (PyObject_TypeCheck(item, node_type)) todo.push_back(py::reinterpret_borrow<py::object>(item));
                }
            }
        }
        visit(node);
    }
}

}  // namespace tovarin::bind
