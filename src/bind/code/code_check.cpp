/*
 * Decides from the syntax tree whether Python source keeps to a CodeRules set, and gives the first
 * reason in text order when it does not. check_code parses the text and passes the tree to a
 * Checker, which flattens it into a node list and goes over that list twice: bind_modules learns
 * which names stand for modules and which nodes are attribute bases, then visit applies the rules,
 * some of which need both. Failures are gathered in a FirstFailure instead of ending the walk,
 * because the order of visiting need not be the order of the text.
 */
#include "bind/code/code_check.hpp"

#include "bind/code/syntax_tree.hpp"
#include "bind/python/gc_pause.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"

#include <cctype>
#include <compare>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovarin::bind {

namespace {

// Node classes that share a rule share a value: Yield, YieldFrom and Await are all Generator. A
// class without a value is skipped by visit, but its children are in the node list on their own.
enum class Kind {
    Import, ImportFrom, FunctionDef, AsyncFunctionDef, ClassDef, Lambda, Global, Nonlocal, Name, Arg, Attribute,
    ExceptHandler, Generator, Comprehension, AnnAssign
};

// The node classes of the ast module that the rules look at, by type.
struct NodeKinds {
    // Keyed by exact type, which is enough because the parser creates instances of these very
    // classes; one hash lookup replaces a chain of isinstance calls.
    std::unordered_map<PyTypeObject*, Kind> by_type;
    // Every statement class of this interpreter, with its name.
    std::unordered_map<PyTypeObject*, std::string> statements;
    // Borrowed pointers, like the map keys. load marks an expression that is read, as opposed to
    // assigned or deleted.
    PyTypeObject* function_def = nullptr;
    PyTypeObject* call = nullptr;
    PyTypeObject* load = nullptr;

    NodeKinds() {
        py::module_ ast = py::module_::import("ast");
        // A name that ast lacks raises AttributeError and fails the whole constructor, so classes
        // known to newer Pythons alone do not belong in this table.
        const std::pair<const char*, Kind> known[] = {
            {"Import", Kind::Import},       {"ImportFrom", Kind::ImportFrom}, {"FunctionDef", Kind::FunctionDef},
            {"AsyncFunctionDef", Kind::AsyncFunctionDef}, {"Global", Kind::Global}, {"Nonlocal", Kind::Nonlocal},
            {"Name", Kind::Name},           {"arg", Kind::Arg},              {"Attribute", Kind::Attribute},
            {"ExceptHandler", Kind::ExceptHandler}, {"Yield", Kind::Generator}, {"YieldFrom", Kind::Generator},
            {"Await", Kind::Generator},     {"comprehension", Kind::Comprehension}, {"ClassDef", Kind::ClassDef},
            {"Lambda", Kind::Lambda},       {"AnnAssign", Kind::AnnAssign}};
        for (const auto& [name, kind] : known)
            by_type.emplace(reinterpret_cast<PyTypeObject*>(ast.attr(name).ptr()), kind);
        // Asking the interpreter for its statement classes brings in those the table above does
        // not name, so a list of permitted statements also refuses forms added by a newer Python.
        for (py::handle cls : ast.attr("stmt").attr("__subclasses__")())
            statements.emplace(reinterpret_cast<PyTypeObject*>(cls.ptr()), cls.attr("__name__").cast<std::string>());
        function_def = reinterpret_cast<PyTypeObject*>(ast.attr("FunctionDef").ptr());
        call = reinterpret_cast<PyTypeObject*>(ast.attr("Call").ptr());
        load = reinterpret_cast<PyTypeObject*>(ast.attr("Load").ptr());
    }
};

// How a refused statement or expression is named in a reason.
std::string form_word(std::string_view node) {
    static const std::pair<std::string_view, std::string_view> words[] = {
        {"ClassDef", "class"},   {"With", "with"},         {"AsyncWith", "async with"},
        {"AsyncFor", "async for"}, {"AsyncFunctionDef", "async def"}, {"Global", "global"},
        {"Nonlocal", "nonlocal"}, {"Match", "match"},       {"TryStar", "except*"},
        {"Yield", "yield"},      {"YieldFrom", "yield from"}, {"Await", "await"},
        {"TypeAlias", "type"}};
    for (const auto& [name, word] : words)
        if (name == node) return std::string(word);
    // Without an entry the ast class name itself is shown.
    return std::string(node);
}

// Made once; the classes live as long as the ast module, which is never
// unloaded.
const NodeKinds& node_kinds() {
    return made_once([] { return NodeKinds(); });
}

// The view points into the UTF-8 copy that the str object caches, so it is valid only while that
// object lives. A str with a lone surrogate has no UTF-8 form and raises.
std::string_view utf8(py::handle str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// A missing or None position counts as 0, which sorts before every real line.
long position(py::handle node, const char* field) {
    py::object value = py::getattr(node, field, py::none());
    return value.is_none() ? 0 : value.cast<long>();
}

// The failure that comes first in the source: by where its node starts, then
// by where it ends (an inner node before the one around it); the one found
// first among failures of the same span.
class FirstFailure {
public:
    void note(py::handle node, std::string what) {
        const Span span{position(node, "lineno"), position(node, "col_offset"), position(node, "end_lineno"),
                        position(node, "end_col_offset")};
        // For open(x)._y the name spans columns 0 to 4 and the attribute 0 to 10; the start is
        // equal, so the smaller end wins and the reason about open is kept. An equal span does not
        // replace what is there.
        if (reason_ && !(span < span_)) return;
        span_ = span;
        reason_ = cat("line ", std::to_string(span.line), ": ", what);
    }
    const std::optional<std::string>& reason() const { return reason_; }

private:
    struct Span {
        long line = 0, column = 0, end_line = 0, end_column = 0;
        // The default comparison goes through the members in the order they are declared, so
        // moving one changes which failure is reported.
        auto operator<=>(const Span&) const = default;
    };
    Span span_;
    std::optional<std::string> reason_;
};

class Checker {
public:
    // exempt: the ast.dump of a last top-level statement that the runner
    // appends, or empty.
    Checker(const CodeRules& rules, std::string exempt) : rules_(rules), exempt_(std::move(exempt)) {
        allowed_.insert(rules.allowed_modules.begin(), rules.allowed_modules.end());
        forbidden_.insert(rules.forbidden_names.begin(), rules.forbidden_names.end());
        statements_.insert(rules.body_statements.begin(), rules.body_statements.end());
    }

    std::optional<std::string> check(py::handle tree) {
        const NodeKinds& kinds = node_kinds();
        // Both passes go over the same nodes: the fields are read once.
        const std::vector<py::object> nodes = syntax_tree_nodes(tree);
        // Has to finish before the visiting loop below: an import may stand further down than a
        // use of its name, and module_use_rule needs the complete set of attribute bases.
        bind_modules(nodes);
        bool has_entry = false;
        py::list body = tree.attr("body");
        // ast.dump leaves out positions by default, so the appended statement equals its
        // separately parsed twin even though it stands on another line.
        if (!exempt_.empty() && body.size() > 0 &&
            py::module_::import("ast").attr("dump")(body[body.size() - 1]).cast<std::string>() == exempt_)
            body = body[py::slice(0, static_cast<Py_ssize_t>(body.size()) - 1, 1)];
        for (py::handle statement : body) {
            auto kind = kinds.by_type.find(Py_TYPE(statement.ptr()));
            const bool allowed = kind != kinds.by_type.end() &&
                                 (kind->second == Kind::Import || kind->second == Kind::ImportFrom ||
                                  kind->second == Kind::FunctionDef);
            // A module docstring is an expression statement and is refused here too.
            if (!allowed) failures_.note(statement, "only imports and function definitions may stand at the top level");
            // Only a plain def directly in the module body counts; one inside another function
            // does not.
            if (Py_TYPE(statement.ptr()) == kinds.function_def && takes_entry_parameters(statement.attr("args")))
                has_entry = true;
        }
        // The list was taken from the whole tree, so an exempted last statement is still visited
        // here.
        for (py::handle node : nodes) {
            auto kind = kinds.by_type.find(Py_TYPE(node.ptr()));
            if (kind != kinds.by_type.end()) visit(node, kind->second);
            // An empty list means that statement forms are not limited by name.
            if (statements_.empty()) continue;
            auto statement = kinds.statements.find(Py_TYPE(node.ptr()));
            if (statement != kinds.statements.end() && !statements_.count(statement->second))
                failures_.note(node, cat("'", form_word(statement->second), "' is not allowed"));
        }
        if (failures_.reason()) return failures_.reason();
        // Comes after the failures, since it has no position to compare; a rule set without entry
        // parameters asks for no such function.
        if (!has_entry && !rules_.entry_parameters.empty()) return rules_.missing_entry;
        return std::nullopt;
    }

private:
    // The names bound to listed modules anywhere in the source (a def's own
    // import included: one name means one module everywhere), and the names
    // that stand as the base of an attribute.
    void bind_modules(const std::vector<py::object>& nodes) {
        // Without a module table no name is ever bound, and the rules on module use and module
        // attributes switch themselves off.
        if (rules_.module_names == nullptr) return;
        const NodeKinds& kinds = node_kinds();
        for (py::handle node : nodes) {
            auto kind = kinds.by_type.find(Py_TYPE(node.ptr()));
            if (kind == kinds.by_type.end()) continue;
            if (kind->second == Kind::Attribute) {
                // An address is enough to identify a node, because the tree keeps its nodes alive
                // for the whole check.
                attribute_bases_.insert(py::object(node.attr("value")).ptr());
            } else if (kind->second == Kind::Import) {
                for (py::handle alias : node.attr("names")) {
                    std::string module(utf8(alias.attr("name")));
                    py::object as = alias.attr("asname");
                    // import numpy.linalg as la binds la to 'numpy.linalg', whereas import
                    // numpy.linalg binds only the first part, 'numpy', as Python does.
                    if (!as.is_none()) bind(std::string(utf8(as)), module);
                    else bind(module.substr(0, module.find('.')), module.substr(0, module.find('.')));
                }
            } else if (kind->second == Kind::ImportFrom) {
                py::object module = node.attr("module");
                // A relative import binds nothing here; visit refuses it.
                if (module.is_none() || node.attr("level").cast<long>() != 0) continue;
                for (py::handle alias : node.attr("names")) {
                    std::string name(utf8(alias.attr("name")));
                    py::object as = alias.attr("asname");
                    const std::string full = cat(module, ".", name);
                    // from pyomo import environ makes environ stand for 'pyomo.environ' if that is
                    // listed. An imported function or class has no entry and is not recorded.
                    if (rules_.module_names->count(full)) bind(as.is_none() ? name : std::string(utf8(as)), full);
                }
            }
        }
    }

    void bind(const std::string& name, const std::string& module) {
        // Keeps the rule that each value in modules_ is a key of module_names, which is why the
        // at() calls elsewhere cannot throw.
        if (rules_.module_names->count(module)) modules_[name] = module;
    }

    // The listed module an expression stands for, if any: a name bound to
    // one, or a listed submodule taken through one.
    std::optional<std::string> module_of(py::handle expression) const {
        const NodeKinds& kinds = node_kinds();
        auto kind = kinds.by_type.find(Py_TYPE(expression.ptr()));
        if (kind == kinds.by_type.end()) return std::nullopt;
        if (kind->second == Kind::Name) {
            auto bound = modules_.find(std::string(utf8(expression.attr("id"))));
            if (bound == modules_.end()) return std::nullopt;
            return bound->second;
        }
        if (kind->second != Kind::Attribute) return std::nullopt;
        // Works from the inside out: with np bound to 'numpy', np.linalg.norm first resolves np,
        // then tries 'numpy.linalg', and the attribute norm is judged against whatever module that
        // yields.
        auto owner = module_of(expression.attr("value"));
        if (!owner) return std::nullopt;
        const std::string attribute(utf8(expression.attr("attr")));
        const std::string full = cat(*owner, ".", attribute);
        // The submodule needs its own entry and also has to be among its parent's permitted names;
        // either one missing means it is not treated as a module.
        if (!rules_.module_names->count(full) || !rules_.module_names->at(*owner).count(attribute))
            return std::nullopt;
        return full;
    }

    void visit(py::handle node, Kind kind) {
        switch (kind) {
            case Kind::Import:
                for (py::handle alias : node.attr("names")) {
                    py::object module = alias.attr("name");
                    // The whole dotted name has to be listed, so a permitted package does not
                    // bring in its submodules.
                    if (!allowed_.count(std::string(utf8(module))))
                        failures_.note(alias, cat("import of '", module, "' is not allowed"));
                    name_rules(alias, alias.attr("asname"));
                }
                break;
            case Kind::ImportFrom: {
                py::object module = node.attr("module");
                const long level = node.attr("level").cast<long>();
                // One dot for each level, so from ..a import b is reported as '..a'. With any
                // level above 0 the import is refused, whatever the rest says.
                std::string full(static_cast<std::size_t>(level), '.');
                if (!module.is_none()) full += utf8(module);
                const bool allowed = level == 0 && !module.is_none() && allowed_.count(full);
                if (!allowed) failures_.note(node, cat("import of '", full, "' is not allowed"));
                for (py::handle alias : node.attr("names")) {
                    // The original name is checked along with the alias, so renaming a forbidden
                    // name on import does not get it accepted.
                    name_rules(alias, alias.attr("name"));
                    name_rules(alias, alias.attr("asname"));
                    // For a refused module the reason is already noted, and its names are not
                    // compared with a list.
                    if (allowed) imported_name_rule(alias, full);
                }
                break;
            }
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef:
                name_rules(node, node.attr("name"));
                definition_rules(node, true);
                break;
            case Kind::ClassDef:
                definition_rules(node, false);
                break;
            case Kind::Lambda:
                // A lambda's defaults are evaluated when the lambda is created, not when it is
                // called, so they follow the same rule as those of a def.
                no_calls_in(node.attr("args").attr("defaults"), "calls in default arguments are not allowed");
                no_calls_in(node.attr("args").attr("kw_defaults"), "calls in default arguments are not allowed");
                break;
            case Kind::Global:
                failures_.note(node, "'global' is not allowed");
                break;
            case Kind::Nonlocal:
                failures_.note(node, "'nonlocal' is not allowed");
                break;
            case Kind::Name:
                name_rules(node, node.attr("id"));
                // Separate from the rules on spelling: the name itself may be fine and still stand
                // for a module in a place where a module may not appear.
                module_use_rule(node);
                break;
            case Kind::Arg:
                name_rules(node, node.attr("arg"));
                // *args and **kwargs are arg nodes as well, so their annotations pass through here
                // too.
                no_calls_in(node.attr("annotation"), "calls in annotations are not allowed");
                break;
            case Kind::Attribute:
                attribute_rules(node);
                break;
            case Kind::ExceptHandler:
                name_rules(node, node.attr("name"));
                break;
            case Kind::Generator:
                if (rules_.refuse_generators)
                    failures_.note(node, cat("'", form_word(py::type::handle_of(node).attr("__name__").cast<std::string>()),
                                             "' is not allowed"));
                break;
            case Kind::Comprehension:
                // A comprehension has no position of its own: its target's.
                if (rules_.refuse_generators && py::bool_(node.attr("is_async")))
                    failures_.note(node.attr("target"), "'async for' is not allowed");
                break;
            case Kind::AnnAssign:
                // Looks at the annotation alone; the assigned value may contain calls.
                no_calls_in(node.attr("annotation"), "calls in annotations are not allowed");
                break;
        }
    }

    // What runs when a def or class statement runs: its decorators, and a
    // def's default arguments and return annotation.
    void definition_rules(py::handle node, bool function) {
        // Every decorator is refused, whatever it is; the name is worked out only for the message.
        for (py::handle decorator : node.attr("decorator_list"))
            failures_.note(decorator, cat("the decorator '", decorator_name(decorator), "' is not allowed"));
        // A ClassDef has no args or returns field, and reading one would raise AttributeError.
        if (!function) return;
        no_calls_in(node.attr("args").attr("defaults"), "calls in default arguments are not allowed");
        no_calls_in(node.attr("args").attr("kw_defaults"), "calls in default arguments are not allowed");
        no_calls_in(node.attr("returns"), "calls in annotations are not allowed");
    }

    // A decorator as a reason names it: the dotted name it calls or is, or
    // the kind of expression it is (lambda, subscript, ...).
    static std::string decorator_name(py::handle decorator) {
        const NodeKinds& kinds = node_kinds();
        // For a decorator with arguments the name comes from the function called: @a.b(1) is
        // reported as 'a.b'.
        py::handle named = Py_TYPE(decorator.ptr()) == kinds.call ? py::handle(decorator.attr("func")) : decorator;
        std::string dotted;
        py::object part = py::reinterpret_borrow<py::object>(named);
        for (;;) {
            auto kind = kinds.by_type.find(Py_TYPE(part.ptr()));
            if (kind != kinds.by_type.end() && kind->second == Kind::Attribute) {
                // Attributes are met from right to left, so each is put in front: a.b.c gives
                // '.c', then '.b.c', and the name a completes it.
                dotted = cat(".", part.attr("attr"), dotted);
                part = part.attr("value");
                continue;
            }
            if (kind != kinds.by_type.end() && kind->second == Kind::Name) return cat(part.attr("id"), dotted);
            break;
        }
        // The chain ended in something other than a name. The suffix collected so far is dropped,
        // and @f().g is reported as 'call'.
        std::string kind_name = py::type::handle_of(part).attr("__name__").cast<std::string>();
        for (char& ch : kind_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return kind_name;
    }

    // Notes every call inside an expression, or inside each expression of a
    // list (None items skipped).
    void no_calls_in(py::handle expressions, const char* reason) {
        // None stands for an absent annotation, and in kw_defaults for a keyword-only parameter
        // without a default: def f(*, a, b=1) gives None and 1.
        if (expressions.is_none()) return;
        if (!PyList_Check(expressions.ptr())) {
            // Walks the whole expression, so a call deep inside a list or an operator is found as
            // well.
            walk_syntax_tree(expressions, [&](py::handle node) {
                if (Py_TYPE(node.ptr()) == node_kinds().call) failures_.note(node, reason);
            });
            return;
        }
        for (py::handle expression : expressions) no_calls_in(expression, reason);
    }

    void imported_name_rule(py::handle alias, const std::string& module) {
        if (rules_.module_names == nullptr) return;
        const std::string name(utf8(alias.attr("name")));
        auto listed = rules_.module_names->find(module);
        // A star import would bind names that do not appear in the source, where no list could be
        // applied to them.
        if (name == "*")
            failures_.note(alias, cat("import of '*' from '", module, "' is not allowed"));
        else if (listed != rules_.module_names->end() && !listed->second.count(name))
            failures_.note(alias, cat("import of '", name, "' from '", module, "' is not allowed"));
    }

    // A module is used through its attributes only: never passed, stored,
    // returned or bound to another name, where its other attributes would
    // escape the lists.
    void module_use_rule(py::handle name) {
        // With np bound to a module, np.sum passes because np is the base of an attribute, while
        // f(np) and y = np are noted.
        if (rules_.module_names == nullptr || attribute_bases_.count(name.ptr())) return;
        auto bound = modules_.find(std::string(utf8(name.attr("id"))));
        if (bound != modules_.end())
            failures_.note(name, cat("the module '", bound->first, "' may be used only through its attributes"));
    }

    void attribute_rules(py::handle node) {
        py::object attribute = node.attr("attr");
        const std::string text(utf8(attribute));
        // Tested before the single underscore, which would match as well, so that a dunder gets
        // its own wording.
        if (text.substr(0, 2) == "__") {
            dunder_rule(node, attribute);
            return;
        }
        if (text.substr(0, 1) == "_") {
            failures_.note(node, cat("attributes starting with '_' are not allowed ('", text, "')"));
            return;
        }
        if (rules_.module_names == nullptr) return;
        // Holds when the base resolves to a listed module; any other base goes on to the value
        // lists below.
        if (auto owner = module_of(node.attr("value"))) {
            if (!rules_.module_names->at(*owner).count(text))
                failures_.note(node, cat("the attribute '", text, "' of '", *owner, "' is not allowed"));
            else if (Py_TYPE(py::object(node.attr("ctx")).ptr()) != node_kinds().load)
                failures_.note(node, cat("changing the attribute '", text, "' of '", *owner, "' is not allowed"));
            // The module's own list has settled the matter, so the lists for attributes of
            // ordinary values do not apply.
            return;
        }
        // value_names is an allow-list and takes precedence; only without it does refused_values
        // act as a deny-list. With neither, the attribute passes.
        const bool refused = rules_.value_names != nullptr ? !rules_.value_names->count(text)
                                                           : rules_.refused_values != nullptr &&
                                                                 rules_.refused_values->count(text);
        if (refused) failures_.note(node, cat("the attribute '", text, "' is not allowed"));
    }

    void name_rules(py::handle node, py::handle name) {
        if (name.is_none()) return;
        std::string_view text = utf8(name);
        // A name such as __import__ breaks both rules at the same span; this one is noted first,
        // so its wording is kept.
        if (forbidden_.count(std::string(text))) failures_.note(node, cat("the name '", text, "' is not allowed"));
        dunder_rule(node, name);
    }

    void dunder_rule(py::handle node, py::handle name) {
        std::string_view text = utf8(name);
        if (text.substr(0, 2) == "__")
            failures_.note(node, cat("names starting with '__' are not allowed ('", text, "')"));
    }

    bool takes_entry_parameters(py::handle arguments) const {
        std::vector<std::string> names;
        // Positional-only parameters precede the others in a signature, so this order gives the
        // names as they are written.
        for (const char* kind : {"posonlyargs", "args"})
            for (py::handle arg : arguments.attr(kind)) names.emplace_back(utf8(arg.attr("arg")));
        // Number, order and spelling all have to match: with p, c expected, (c, p) and (p, c, x)
        // both fail, while added keyword-only parameters make no difference.
        return names == rules_.entry_parameters;
    }

    // Held by reference, so the rule set has to outlive the checker.
    const CodeRules& rules_;
    std::string exempt_;
    std::unordered_set<std::string> allowed_, forbidden_, statements_;
    std::unordered_map<std::string, std::string> modules_;
    std::unordered_set<PyObject*> attribute_bases_;
    FirstFailure failures_;
};

// ast.parse(source), or the reason it failed; refused tells whether the
// parser refused the text (rather than running out of depth or memory).
std::optional<std::string> parse(py::handle source, py::object& tree, bool* refused = nullptr) {
    if (refused != nullptr) *refused = false;
    try {
        tree = py::module_::import("ast").attr("parse")(source);
        return std::nullopt;
    } catch (py::error_already_set& caught) {
        // RecursionError and MemoryError leave this false: they say nothing about whether the text
        // is valid Python, and check_code treats the two cases differently.
        if (refused != nullptr) *refused = caught.matches(PyExc_SyntaxError) || caught.matches(PyExc_ValueError);
        if (caught.matches(PyExc_SyntaxError)) {
            py::object value = caught.value();
            return cat("line ", py::getattr(value, "lineno", py::none()), ": syntax error: ",
                       py::getattr(value, "msg", py::str("")));
        }
        // Among these is UnicodeEncodeError, a subclass of ValueError raised for text that cannot
        // be encoded as UTF-8.
        if (caught.matches(PyExc_ValueError)) return cat("the code cannot be parsed: ", caught.value());
        if (caught.matches(PyExc_RecursionError) || caught.matches(PyExc_MemoryError))
            return std::string("the code is nested too deeply to be parsed");
        throw;
    }
}

}  // namespace

// Attributes of ordinary values are judged by a deny-list here, whereas metric_rules gives an
// allow-list.
const CodeRules& pyomo_builder_rules() {
    static const CodeRules rules{
        .allowed_modules = {"pyomo.environ", "pyomo", "numpy", "math", "itertools"},
        .forbidden_names = {"eval", "exec", "compile", "open", "__import__", "globals", "locals", "vars", "getattr",
                            "setattr", "delattr", "input", "breakpoint", "exit", "quit", "help", "license",
                            "copyright", "credits"},
        .entry_parameters = {"p", "c"},
        .missing_entry = "no top-level function takes exactly the positional parameters (p, c)",
        .module_names = &modelling_module_names(),
        .refused_values = &refused_value_attributes(),
    };
    return rules;
}

const CodeRules& metric_rules() {
    // Takes the forbidden names from the builder's set, so a name added there is refused in
    // metrics as well.
    static const CodeRules rules{
        .allowed_modules = {"numpy", "math"},
        .forbidden_names = pyomo_builder_rules().forbidden_names,
        .body_statements = {"Assign", "AugAssign", "AnnAssign", "Expr", "Return", "If", "For", "While", "Try",
                            "Raise", "Assert", "Pass", "Break", "Continue", "Delete", "FunctionDef", "Import",
                            "ImportFrom"},
        .refuse_generators = true,
        .appended = "\n\noutput = metric(p, c, x)",
        .module_names = &numeric_module_names(),
        .value_names = &metric_value_attributes(),
    };
    return rules;
}

std::optional<std::string> check_code(py::handle source, const CodeRules& rules) {
    if (!PyUnicode_Check(source.ptr())) return cat("the code is not a str but ", type_text(source));
    // The length is in code points and is tested before parsing, so the parser never sees a longer
    // text.
    if (PyUnicode_GET_LENGTH(source.ptr()) > rules.max_chars)
        return cat("the code is longer than ", std::to_string(rules.max_chars), " characters");
    // A syntax tree holds no cycles; declared before the tree, the pause
    // ends after the tree is gone.
    GcPause pause;
    py::object tree;
    bool refused = false;
    auto failed = parse(source, tree, &refused);
    // Source that parses on its own gets no exemption, so a top-level assignment at its end is
    // refused even if it reads like the appended call.
    if (!failed) return Checker(rules, "").check(tree);
    // There is no second try when the rules append nothing, or when the parser ran out of depth or
    // memory.
    if (rules.appended.empty() || !refused) return failed;
    py::object appended = py::str(rules.appended);
    // A source that ends in a lone backslash fails by itself but can parse once more text follows,
    // and the tree then holds both.
    failed = parse(py::reinterpret_borrow<py::object>(source) + appended, tree, &refused);
    // Still refused means that the combined text is not valid Python either, which gives no
    // reason; running out of depth or memory does give one.
    if (failed) return refused ? std::nullopt : failed;  // nothing of it can run
    py::module_ ast = py::module_::import("ast");
    // The appended text is parsed by itself to get the dump of its last statement, which the
    // checker compares with the end of the combined tree.
    py::list own = ast.attr("parse")(appended).attr("body");
    return Checker(rules, ast.attr("dump")(own[own.size() - 1]).cast<std::string>()).check(tree);
}

}  // namespace tovarin::bind
