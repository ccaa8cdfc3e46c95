// Walks a syntax tree of the interpreter's ast module in C++, in exactly the
// order ast.walk yields its nodes, without a generator frame per node.
#pragma once
#include "bind/pch.hpp"

#include <functional>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// Every node below and including root, breadth first: a queue, each node's
// children taken over its _fields in order (an AST value, or the AST items
// of a list value), a missing field skipped, as ast.iter_child_nodes does.
// For a caller that goes over the same tree more than once: the fields are
// read once.
std::vector<py::object> syntax_tree_nodes(py::handle root);

// Calls visit for every node of syntax_tree_nodes(root), in its order. visit
// may run anything, nested walks included; the tree must not change while it
// is walked.
void walk_syntax_tree(py::handle root, const std::function<void(py::handle node)>& visit);

}  // namespace tovarin::bind
