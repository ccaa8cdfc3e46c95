// The user's objective rewritten as the kernel's nested function: its header
// replaced by one that takes every decision variable, constant and problem
// variable by name, quoted-key subscripts of p, c and x turned into those
// names, and the result indented into the kernel's body. Pure text rewriting
// with the interpreter's own `re`.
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

}  // namespace

void define_rewrite_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "_get_objective_code", [g](py::object self) { return objective_code(g, self); });
}

}  // namespace tovarin::tabu_search
