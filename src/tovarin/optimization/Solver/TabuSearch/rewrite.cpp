// The user's objective rewritten as the kernel's nested function: its header
// replaced by one that takes every decision variable, constant and problem
// variable by name, quoted-key subscripts of p, c and x turned into those
// names, and the result indented into the kernel's body. Pure text rewriting
// with the interpreter's own `re`.
#include "bind/code/syntax_tree.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

namespace tovarin::tabu_search {
using namespace tovarin::bind;

namespace {

constexpr const char* kHeader = R"(^def\s+(\w+)\s*\(([^)]*)\):)";
constexpr const char* kSubscript = R"(\s*\[\s*["\']([^"\']+)["\']\s*\])";
constexpr const char* kSelfAssignment = R"(^[ \t]*(\w+)\s*=\s*\1\s*(?:#.*)?\s*$)";
constexpr const char* kBlankRun = R"(\n{3,})";
constexpr const char* kImport = R"(^[ \t]*import .*\n?)";

// Decision variables and constants each followed by ", ", then the problem
// variables joined by ", ".
std::string parameter_text(py::handle self) {
    std::string out;
    for (const char* field : {"decision_var_names", "constant_names"})
        for (py::handle name : self.attr(field)) out += cat(name, ", ");
    py::list problem(self.attr("problem_var_names"));
    for (std::size_t k = 0; k < problem.size(); ++k) out += cat(problem[k], k + 1 < problem.size() ? ", " : "");
    return out;
}

// The first three parameters must be exactly p, c and x: each piece
// stripped, then cut at its first "=".
bool takes_p_c_x(py::handle parameters) {
    py::list pieces = parameters.attr("split")(",");
    if (pieces.size() < 3) return false;
    const char* expected[] = {"p", "c", "x"};
    for (std::size_t k = 0; k < 3; ++k) {
        py::object name = pieces[k].attr("strip")().attr("split")("=", 1)[py::int_(0)];
        if (!equals(name, py::str(expected[k]))) return false;
    }
    return true;
}

py::object objective_code(const ModuleGlobals& g, py::object self) {
    py::object code = g["deepcopy"](self.attr("python_objective_function").attr("func_code"));
    const std::string parameters = parameter_text(self);
    py::object re = g["re"];
    py::object multiline = re.attr("MULTILINE");
    py::object header = re.attr("search")(kHeader, code, py::arg("flags") = multiline);
    if (header.is_none() || !takes_p_c_x(header.attr("group")(2))) return code;

    py::object start = header.attr("start")(), end = header.attr("end")();
    py::object slice = builtin("slice");
    py::object before = code[slice(py::none(), start)], after = code[slice(end, py::none())];
    code = before + py::str("def _objective_function(" + parameters + "):") + after;
    for (const char* prefix : {"p", "c", "x"})
        code = re.attr("sub")(cat("\\b", prefix, kSubscript), "\\1", code);
    code = re.attr("sub")(kSelfAssignment, "", code, py::arg("flags") = multiline);
    code = re.attr("sub")(kBlankRun, "\n\n", code);
    code = re.attr("sub")(kImport, "", code, py::arg("flags") = multiline);
    code = g["textwrap"].attr("dedent")(code);
    py::list lines = code.attr("split")("\n");
    for (std::size_t k = 0; k < lines.size(); ++k) {
        py::object line = lines[k];
        if (py::len(line.attr("strip")()) > 0) lines[k] = py::str("    ") + line;
    }
    return py::str("\n").attr("join")(lines);
}

bool is_node(py::handle node, const py::module_& ast, const char* kind) {
    return py::isinstance(node, ast.attr(kind));
}

// The first function defined at the top of the objective's source, the one
// the rewrite gives the kernel's header; None when the source does not parse.
py::object objective_definition(py::handle code) {
    py::module_ ast = py::module_::import("ast");
    py::object tree;
    try {
        tree = ast.attr("parse")(code);
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_SyntaxError) && !caught.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    for (py::handle statement : tree.attr("body"))
        if (is_node(statement, ast, "FunctionDef")) return py::reinterpret_borrow<py::object>(statement);
    return py::none();
}

// The names the objective's body reads but does not bind itself: its
// module's globals and the builtins it calls (np, range). What it binds
// (units = x["units"], loop variables, inner definitions, from-imports) is
// its own; a plain import does not count, since the rewrite drops it.
std::pair<py::set, py::set> read_and_bound(py::handle definition) {
    py::module_ ast = py::module_::import("ast");
    py::set read, bound;
    auto visit = [&](py::handle node) {
        if (is_node(node, ast, "Name")) {
            (is_node(node.attr("ctx"), ast, "Load") ? read : bound).add(node.attr("id"));
        } else if (is_node(node, ast, "arg")) {
            bound.add(node.attr("arg"));
        } else if (is_node(node, ast, "FunctionDef") || is_node(node, ast, "AsyncFunctionDef") ||
                   is_node(node, ast, "ClassDef")) {
            bound.add(node.attr("name"));
        } else if (is_node(node, ast, "ExceptHandler") && !node.attr("name").is_none()) {
            bound.add(node.attr("name"));
        } else if (is_node(node, ast, "ImportFrom")) {
            for (py::handle alias : node.attr("names"))
                bound.add(alias.attr("asname").is_none() ? alias.attr("name") : alias.attr("asname"));
        }
    };
    for (py::handle statement : definition.attr("body")) walk_syntax_tree(statement, visit);
    return {read, bound};
}

}  // namespace

py::list hidden_names(py::handle self) {
    py::list hidden;
    py::object code = py::getattr(self.attr("python_objective_function"), "func_code", py::none());
    if (!is_str(code)) return hidden;
    py::object definition = objective_definition(code);
    if (definition.is_none()) return hidden;
    auto [read, bound] = read_and_bound(definition);
    for (const char* field : {"decision_var_names", "constant_names", "problem_var_names"})
        for (py::handle name : self.attr(field))
            if (read.contains(name) && !bound.contains(name) && !hidden.contains(name)) hidden.append(name);
    return hidden;
}

void define_rewrite_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "_get_objective_code", [g](py::object self) { return objective_code(g, self); });
}

}  // namespace tovarin::tabu_search
