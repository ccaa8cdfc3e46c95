/*
 * Runs a source text in a given dict so that failures in its functions and classes point at the
 * places they were captured from. With origins, the text is parsed once, then each top-level
 * statement is compiled and run by itself, in order and in the same scope, because one compile
 * call takes one file name. A missing or malformed origin leaves its statement at <string> with
 * its own lines. An error halfway leaves earlier names in the scope, so callers should keep it
 * only after a normal return.
 */
#include "tovarin/optimization/Functions/source_origins.hpp"

#include "bind/python/checks.hpp"

namespace tovarin::functions {
using namespace tovarin::bind;

namespace {

bool is_origin(py::handle entry) {
    if (!PyTuple_Check(entry.ptr()) && !PyList_Check(entry.ptr())) return false;
    if (py::len(entry) != 2) return false;
    py::object file = entry[py::int_(0)], line = entry[py::int_(1)];
    if (!is_str(file) || !is_int_not_bool(line)) return false;
    return line.cast<long long>() >= 1;
}

// The first line of a def or class as the source shows it: its first
// decorator's, when it has one.
long long first_line(py::handle statement) {
    long long line = statement.attr("lineno").cast<long long>();
    for (py::handle decorator : statement.attr("decorator_list"))
        line = std::min(line, decorator.attr("lineno").cast<long long>());
    return line;
}

// The file a top-level statement is compiled at, its lines moved there.
py::object place_statement(const py::module_& ast, py::handle statement, py::handle origins) {
    const bool named = py::isinstance(statement, ast.attr("FunctionDef")) ||
                       py::isinstance(statement, ast.attr("AsyncFunctionDef")) ||
                       py::isinstance(statement, ast.attr("ClassDef"));
    if (!named) return py::str("<string>");
    PyObject* found = PyDict_GetItemWithError(origins.ptr(), statement.attr("name").ptr());
    // Null means either a missing name or a failed lookup; only the error indicator tells them
    // apart.
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::str("<string>");
    }
    py::object origin = py::reinterpret_borrow<py::object>(found);
    if (!is_origin(origin)) return py::str("<string>");
    long long shift = origin[py::int_(1)].cast<long long>() - first_line(statement);
    ast.attr("increment_lineno")(statement, shift);
    return origin[py::int_(0)];
}

// The compiler flags that a `from __future__ import ...` statement turns on.
long long future_flags(const py::module_& ast, py::handle statement) {
    if (!py::isinstance(statement, ast.attr("ImportFrom"))) return 0;
    py::object module = statement.attr("module");
    if (module.is_none() || module.cast<std::string>() != "__future__") return 0;
    py::module_ future = py::module_::import("__future__");
    long long flags = 0;
    for (py::handle alias : statement.attr("names")) {
        py::object feature = py::getattr(future, alias.attr("name"), py::none());
        if (!feature.is_none()) flags |= feature.attr("compiler_flag").cast<long long>();
    }
    return flags;
}

}  // namespace

void exec_at_origins(py::handle code, py::dict scope, py::handle origins) {
    if (origins.is_none() || !PyDict_Check(origins.ptr()) || py::len(origins) == 0) {
        builtin("exec")(code, scope);
        return;
    }
    py::module_ ast = py::module_::import("ast");
    py::object compile = builtin("compile");
    py::object exec = builtin("exec");
    long long flags = 0;
    py::object tree = ast.attr("parse")(code);
    py::list statements = tree.attr("body");
    for (py::handle statement : statements) {
        py::object file = place_statement(ast, statement, origins);
        py::list body;
        body.append(statement);
        py::object module = ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
        exec(compile(module, file, "exec", py::arg("flags") = flags, py::arg("dont_inherit") = true), scope);
        // A __future__ import acts only on the unit it is compiled in, here a single statement, so
        // its flags are gathered and handed to the later compile calls.
        flags |= future_flags(ast, statement);
    }
}

}  // namespace tovarin::functions
