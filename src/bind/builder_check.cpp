/*
 * Parses Python source with the interpreter's own ast module and judges the tree by the rules of
 * one profile. check_source settles type, length and parsing, then hands the tree to a Checker,
 * which goes over the module's top-level statements first and walks the whole tree after that.
 * Both passes report through refuse, which keeps a single violation, the earliest in the text, so
 * the reason returned does not depend on which pass found it. Much of the work is calls into
 * Python, so the GIL has to be held throughout.
 */
#include "bind/builder_check.hpp"

#include "bind/checks.hpp"
#include "bind/syntax_tree.hpp"
#include "bind/text.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace tovarin::bind {
namespace {

// Builtins that reach the interpreter's internals, files or input: refused
// whether read, written, defined or imported.
constexpr std::array<std::string_view, 15> kRefusedNames = {
    "eval",     "exec",    "compile", "open",    "__import__", "globals", "locals", "vars",
    "getattr",  "setattr", "delattr", "input",   "breakpoint", "exit",    "quit"};

// Compared as whole dotted names: 'numpy' in the list does not admit 'numpy.linalg'.
constexpr std::array<std::string_view, 5> kBuilderModules = {"pyomo.environ", "pyomo", "numpy", "math", "itertools"};
constexpr std::array<std::string_view, 2> kMetricModules = {"numpy", "math"};

// The statements a metric's functions may hold.
constexpr std::array<std::string_view, 18> kMetricStatements = {
    "Assign", "AugAssign", "AnnAssign", "Expr",  "Return",   "If",     "For",        "While",  "Try",
    "Raise",  "Assert",    "Pass",      "Break", "Continue", "Delete", "FunctionDef", "Import", "ImportFrom"};

// How a refused form is named in a reason.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kFormWords = {{
    {"ClassDef", "class"},
    {"With", "with"},
    {"AsyncWith", "async with"},
    {"AsyncFor", "async for"},
    {"AsyncFunctionDef", "async def"},
    {"Global", "global"},
    {"Nonlocal", "nonlocal"},
    {"Match", "match"},
    {"TryStar", "except*"},
    {"Yield", "yield"},
    {"YieldFrom", "yield from"},
    {"Await", "await"},
    {"TypeAlias", "type"},
}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string form_word(std::string_view kind) {
    for (const auto& [node, word] : kFormWords)
        if (node == kind) return std::string(word);
    // A form without an entry appears under its ast class name, so a statement class added by a
    // newer Python still gives a usable reason.
    return std::string(kind);
}

// substr clips at the end of a short name, so a name of one character does not throw.
bool refused_name(std::string_view name) { return name.substr(0, 2) == "__" || listed(kRefusedNames, name); }

// line, column and order are the sort key. order counts refusals as they are made and settles ties
// at one position in favour of the earlier one.
struct Violation {
    long line = 0;
    long column = 0;
    long order = 0;
    std::string rule;
};

class Checker {
public:
    // exempt_call says that the tree was parsed with the runner's call line appended, so its last
    // top-level statement may be that line.
    Checker(SourceProfile profile, bool exempt_call) : profile_(profile), exempt_call_(exempt_call) {
        ast_ = py::module_::import("ast");
        stmt_ = ast_.attr("stmt");
    }

    std::optional<std::string> run(py::handle tree) {
        check_top_level(tree);
        walk_syntax_tree(tree, [&](py::handle node) { visit(node); });
        if (found_) return cat("line ", std::to_string(first_.line), ": ", first_.rule);
        // This reason has no line to sort by, so it is given when no violation was found.
        if (profile_ == SourceProfile::pyomo_builder && !has_builder_)
            return std::string("no top-level function takes the parameters p, c");
        return std::nullopt;
    }

private:
    SourceProfile profile_;
    bool exempt_call_;
    bool has_builder_ = false;
    py::object ast_, stmt_;
    bool found_ = false;
    long order_ = 0;
    Violation first_;

    // Kinds are compared as text, so a class that this interpreter's ast lacks, such as TypeAlias
    // on older releases, needs no lookup that could fail.
    static std::string kind_of(py::handle node) { return py::type::handle_of(node).attr("__name__").cast<std::string>(); }

    // Gives 0 for a field that is missing or None.
    static long number(py::handle node, const char* field) {
        py::object value = py::getattr(node, field, py::none());
        return is_int(value) ? value.cast<long>() : 0;
    }

    // Keeps the violation that comes first in the text.
    void refuse(py::handle at, std::string rule) {
        Violation v{number(at, "lineno"), number(at, "col_offset"), order_++, std::move(rule)};
        if (!found_ || std::tie(v.line, v.column, v.order) < std::tie(first_.line, first_.column, first_.order)) {
            first_ = std::move(v);
            found_ = true;
        }
    }

    bool is_stmt(py::handle node) const { return isinstance_of(node, stmt_); }

    void check_name(py::handle at, py::handle name) {
        // asname is None in a plain import, as is the name of an except clause without 'as'.
        if (name.is_none()) return;
        std::string text_name = name.cast<std::string>();
        if (refused_name(text_name)) refuse(at, cat("the name '", text_name, "' is not allowed"));
    }

    bool module_allowed(std::string_view module) const {
        return profile_ == SourceProfile::metric ? listed(kMetricModules, module) : listed(kBuilderModules, module);
    }

    void check_top_level(py::handle tree) {
        py::list body = tree.attr("body");
        const Py_ssize_t n = static_cast<Py_ssize_t>(body.size());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle statement = body[i];
            std::string kind = kind_of(statement);
            if (kind == "Import" || kind == "ImportFrom") continue;
            if (kind == "FunctionDef") {
                // One matching def is enough. Defs nested in other functions are not looked at
                // here, so they cannot serve as the builder.
                if (profile_ == SourceProfile::pyomo_builder && takes_p_c(statement)) has_builder_ = true;
                continue;
            }
            // The runner's own call line, appended after the source.
            if (i == n - 1 && exempt_call_ && is_call_line(statement)) continue;
            // Refused where visited, with the form's own name.
            if (kind == "AsyncFunctionDef" || (kind == "ClassDef" && profile_ == SourceProfile::metric)) continue;
            refuse(statement, "only imports and function definitions are allowed at the top level");
        }
    }

    // output = metric(...): the statement the call line adds.
    static bool is_call_line(py::handle statement) {
        if (kind_of(statement) != "Assign") return false;
        // A chained assignment such as output = y = metric(p, c, x) has two targets and does not
        // match.
        py::list targets = statement.attr("targets");
        if (targets.size() != 1 || kind_of(targets[0]) != "Name" || !equals(targets[0].attr("id"), py::str("output")))
            return false;
        py::object value = statement.attr("value");
        return kind_of(value) == "Call" && kind_of(value.attr("func")) == "Name" &&
               equals(value.attr("func").attr("id"), py::str("metric"));
    }

    static bool takes_p_c(py::handle def) {
        py::object args = def.attr("args");
        py::list names;
        // Positional-only parameters come first in a signature, so they are collected first: def
        // f(p, /, c) gives p, c. Keyword-only parameters and *args are not counted.
        for (py::handle a : py::list(args.attr("posonlyargs"))) names.append(a.attr("arg"));
        for (py::handle a : py::list(args.attr("args"))) names.append(a.attr("arg"));
        return names.size() == 2 && equals(names[0], py::str("p")) && equals(names[1], py::str("c"));
    }

    void visit(py::handle node) {
        std::string kind = kind_of(node);
        // Runs before the name rules, so that for a refused form with a refused name, such as
        // async def eval(), the form's reason is noted first and wins the tie.
        if (is_stmt(node)) check_statement(node, kind);
        if (kind == "Name") {
            check_name(node, node.attr("id"));
        } else if (kind == "FunctionDef" || kind == "AsyncFunctionDef" || kind == "ClassDef") {
            check_name(node, node.attr("name"));
        } else if (kind == "arg") {
            check_name(node, node.attr("arg"));
        } else if (kind == "alias") {
            check_name(node, node.attr("name"));
            check_name(node, node.attr("asname"));
        } else if (kind == "ExceptHandler" || kind == "MatchAs" || kind == "MatchStar") {
            check_name(node, node.attr("name"));
        } else if (kind == "MatchMapping") {
            check_name(node, node.attr("rest"));
        } else if (kind == "Attribute") {
            std::string attr = node.attr("attr").cast<std::string>();
            // Attributes answer to the prefix alone; kRefusedNames applies to bare names,
            // definitions and imports.
            if (attr.substr(0, 2) == "__") refuse(node, cat("the attribute '", attr, "' is not allowed"));
        } else if (profile_ == SourceProfile::metric && (kind == "Yield" || kind == "YieldFrom" || kind == "Await")) {
            refuse(node, cat("'", form_word(kind), "' is not allowed"));
        } else if (profile_ == SourceProfile::metric && kind == "comprehension") {
            if (py::bool_(node.attr("is_async"))) refuse(node.attr("target"), "'async for' is not allowed");
        }
    }

    void check_statement(py::handle node, const std::string& kind) {
        if (kind == "Import") {
            for (py::handle alias : py::list(node.attr("names"))) {
                std::string module = alias.attr("name").cast<std::string>();
                if (!module_allowed(module)) refuse(node, cat("import of '", module, "' is not allowed"));
            }
            return;
        }
        if (kind == "ImportFrom") {
            py::object module = node.attr("module");
            // Writes a relative import with its dots: from ..a import b is reported as '..a', and
            // from . import b as '.'.
            std::string name = std::string(static_cast<std::size_t>(number(node, "level")), '.') +
                               (module.is_none() ? std::string() : module.cast<std::string>());
            if (number(node, "level") != 0 || !module_allowed(name))
                refuse(node, cat("import of '", name, "' is not allowed"));
            return;
        }
        if (kind == "Global" || kind == "Nonlocal" || kind == "AsyncFunctionDef" || kind == "ClassDef") {
            // What gets past this is a class in a builder, which is accepted inside functions; at
            // the top level check_top_level refuses it.
            if (kind == "Global" || kind == "Nonlocal" || profile_ == SourceProfile::metric ||
                kind == "AsyncFunctionDef")
                refuse(node, cat("'", form_word(kind), "' is not allowed"));
            return;
        }
        if (profile_ == SourceProfile::metric && !listed(kMetricStatements, kind))
            refuse(node, cat("'", form_word(kind), "' is not allowed"));
    }
};

// ast.parse(text): the tree, or None when the parser refuses the text
// (SyntaxError, or ValueError for a NUL on some releases); its syntax error
// through `refusal`.
py::object parse(const py::object& ast, py::handle text, std::string* refusal) {
    try {
        return ast.attr("parse")(text);
    } catch (py::error_already_set& e) {
        // matches accepts subclasses too, so IndentationError and TabError are covered.
        if (e.matches(PyExc_SyntaxError)) {
            py::object line = py::getattr(e.value(), "lineno", py::none());
            *refusal = is_int(line) ? cat("line ", line, ": the source is not valid Python")
                                    : std::string("the source is not valid Python");
            return py::none();
        }
        if (e.matches(PyExc_ValueError)) {
            *refusal = "the source is not valid Python";
            return py::none();
        }
        throw;
    }
}

}  // namespace

std::optional<std::string> check_source(py::handle source, SourceProfile profile) {
    if (!is_str(source)) return cat("the source must be a string, but got type ", type_text(source));
    // Counts code points, not bytes, and comes before parsing so that the limit also bounds the
    // parser's work.
    const Py_ssize_t length = PyUnicode_GetLength(source.ptr());
    if (length < 0) throw py::error_already_set();
    if (static_cast<std::size_t>(length) > source_length_limit)
        return cat("the source has more than ", std::to_string(source_length_limit), " characters");
    try {
        py::object ast = py::module_::import("ast");
        std::string refusal;
        py::object tree = parse(ast, source, &refusal);
        bool exempt_call = false;
        // None can only mean refused text, since a successful ast.parse returns a Module.
        if (tree.is_none()) {
            if (profile != SourceProfile::metric) return refusal;
            // A trailing backslash joins the call line to the source: what
            // would run then is that text, so that text is checked.
            py::object executed = py::reinterpret_borrow<py::str>(source) + py::str(metric_call_line);
            tree = parse(ast, executed, &refusal);
            if (tree.is_none()) return std::nullopt;  // nothing of it can run
            exempt_call = true;
        }
        return Checker(profile, exempt_call).run(tree);
    } catch (py::error_already_set& e) {
        // Deep nesting can exhaust the stack in the parser or in the walk; either way the source
        // is refused with a reason instead of an exception.
        if (e.matches(PyExc_RecursionError)) return std::string("the source is nested too deeply to be checked");
        if (e.matches(PyExc_MemoryError)) return std::string("the source is too large to be checked");
        throw;
    }
}

}  // namespace tovarin::bind
