// The source-analysis helpers: top-level import lines of a module, attribute
// chains of syntax trees, and which import lines a captured text keeps.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/SourceText/parts.hpp"

namespace tovarin::source_text {
using namespace tovarin::bind;

// Answers questions about Python source: which import statements stand at a module's top level,
// what an attribute chain starts from, and whether an import line is still needed for a set of
// used names. The constructor looks up the node classes and functions once, and the functions that
// need them take the Library as a parameter and keep no state of their own. Module text is parsed
// with ast into statement lines; the import-line tests then work on such lines as plain strings,
// without parsing them again. The bindings at the end check argument types where the cores cast
// without checking.
Library::Library(const ModuleGlobals& g)
    : ast(g["ast"]), inspect(g["inspect"]), textwrap(g["textwrap"]), pathlib(g["pathlib"]), sys(g["sys"]),
      sysconfig(g["sysconfig"]) {
    parse = ast.attr("parse");
    Name = ast.attr("Name");
    Attribute = ast.attr("Attribute");
    Import = ast.attr("Import");
    ImportFrom = ast.attr("ImportFrom");
    getmodule = inspect.attr("getmodule");
    getsource = inspect.attr("getsource");
    getfile = inspect.attr("getfile");
    dedent = textwrap.attr("dedent");
    Path = pathlib.attr("Path");
}

namespace {

// The call answers 1, 0 or -1. Without the test for -1, an exception raised by a custom
// __instancecheck__ would read as "no" and stay pending in the interpreter.
bool is_a(py::handle obj, py::handle cls) {
    int answer = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// An unhashable item gives -1 with a TypeError set, which is rethrown here instead of being taken
// for absence.
bool contains(py::handle set, py::handle item) {
    int answer = PySet_Contains(set.ptr(), item.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// seq[index] with the interpreter's IndexError when it is out of range.
py::object item(py::handle sequence, Py_ssize_t index) {
    PyObject* value = PySequence_GetItem(sequence.ptr(), index);
    if (value == nullptr) throw py::error_already_set();
    // PySequence_GetItem returns a new reference, so it is stolen; borrowing it would leak one
    // count per call.
    return py::reinterpret_steal<py::object>(value);
}

bool starts_with(py::handle text, py::handle prefix) {
    return py::reinterpret_borrow<py::str>(text).attr("startswith")(prefix).cast<bool>();
}

py::object concat(py::handle a, py::handle b) {
    PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

// The comma-separated pieces of an import statement, each without the
// statement's parentheses and line continuations, stripped; a multi-line
// statement's inner names match like those on one line.
std::vector<py::str> pieces(py::handle section) {
    std::vector<py::str> out;
    py::str open("("), close(")"), backslash("\\"), nothing("");
    // "(a, b as c,)" becomes "a", "b as c" and an empty piece from the trailing comma. Empty
    // pieces stay in the result, so callers have to skip them.
    for (py::handle raw : py::reinterpret_borrow<py::str>(section).attr("split")(",")) {
        py::object piece = raw.attr("replace")(open, nothing).attr("replace")(close, nothing).attr("replace")(
            backslash, nothing);
        out.emplace_back(piece.attr("strip")());
    }
    return out;
}

// The blanks on both sides are part of the test, so a name such as "aslib" or "alias" does not
// count as a renaming.
bool has_as(const py::str& piece) { return PySequence_Contains(piece.ptr(), py::str(" as ").ptr()) == 1; }

// piece.split(" as ", 1) stripped: (name, alias).
std::pair<py::object, py::object> split_as(const py::str& piece) {
    // Call this only after has_as is true: without " as " the split has one part and item(parts,
    // 1) throws IndexError. "numpy as np" gives ("numpy", "np").
    py::object parts = piece.attr("split")(" as ", 1);
    return {item(parts, 0).attr("strip")(), item(parts, 1).attr("strip")()};
}

}  // namespace

bool is_local_callable(const Library& lib, py::handle obj, py::handle module) {
    // Only functions written in Python and classes pass; built-in functions, instances and other
    // callables are turned away before inspect is asked.
    if (!PyFunction_Check(obj.ptr()) && !PyType_Check(obj.ptr())) return false;
    // Modules are compared by identity, so a second module object loaded from the same file does
    // not match.
    return lib.getmodule(obj).ptr() == module.ptr();
}

namespace {

// from m import * with an absolute module: a relative one cannot run where
// the captured text runs, outside any package.
bool is_star_import(const Library& lib, py::handle statement) {
    // The class test has to come first: an Import node has no level attribute, and reading it
    // would raise AttributeError.
    if (!is_a(statement, lib.ImportFrom) || statement.attr("level").cast<long long>() != 0) return false;
    py::list names = statement.attr("names");
    // Python's grammar lets the star stand only alone, so a list of one name is enough to look at.
    return names.size() == 1 && equals(names[0].attr("name"), py::str("*"));
}

}  // namespace

// Walks only the direct children of the module body, so an import inside a function, an if or a
// try block is not collected. Source that does not parse raises ast's SyntaxError to the caller.
ModuleImports read_module_imports(const Library& lib, py::handle module_src) {
    py::object tree = lib.parse(module_src);
    py::object lines = module_src.attr("splitlines")();
    ModuleImports found;
    py::str line_feed("\n");
    for (py::handle statement : tree.attr("body")) {
        if (!is_a(statement, lib.Import) && !is_a(statement, lib.ImportFrom)) continue;
        Py_ssize_t first = statement.attr("lineno").cast<Py_ssize_t>() - 1;
        Py_ssize_t last = statement.attr("end_lineno").cast<Py_ssize_t>();
        PyObject* span = PySequence_GetSlice(lines.ptr(), first, last);
        if (span == nullptr) throw py::error_already_set();
        // Whole lines are taken, not columns: "import a; import b" yields the same text for both
        // statements, and the set keeps it once. The list of star modules, in contrast, keeps
        // repeats.
        found.lines.add(line_feed.attr("join")(py::reinterpret_steal<py::object>(span)).attr("strip")());
        if (is_star_import(lib, statement)) found.star_modules.append(statement.attr("module"));
    }
    return found;
}

py::set gather_import_lines(const Library& lib, py::handle module_src) {
    return read_module_imports(lib, module_src).lines;
}

// For a.b.c the outermost node carries "c", so the loop collects "c", "b" and the reversal gives
// ["b", "c"] with the Name node of a as root. A chain that starts from anything else, as in f().x,
// has None as root but still returns its attributes. A bare Name gives an empty list.
py::tuple split_attribute(const Library& lib, py::handle attr_node) {
    py::list attrs;
    py::object cur = py::reinterpret_borrow<py::object>(attr_node);
    while (is_a(cur, lib.Attribute)) {
        attrs.append(cur.attr("attr"));
        cur = cur.attr("value");
    }
    if (PyList_Reverse(attrs.ptr()) < 0) throw py::error_already_set();
    py::object root = is_a(cur, lib.Name) ? cur : py::object(py::none());
    return py::make_tuple(root, attrs);
}

// Follows the names one by one from root_obj; an empty list returns root_obj itself. None can mean
// a missing attribute as well as an attribute whose value is None, and the caller cannot tell them
// apart.
py::object resolve_attr_chain(py::handle root_obj, py::handle attrs) {
    py::object cur = py::reinterpret_borrow<py::object>(root_obj);
    for (py::handle name : py::reinterpret_borrow<py::list>(attrs)) {
        PyObject* next = PyObject_GetAttr(cur.ptr(), name.ptr());
        if (next == nullptr) {
            // Only AttributeError means "not there"; whatever else a property or __getattr__
            // raises goes on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            // The error has to be cleared before returning normally, or it would surface at some
            // later, unrelated Python call.
            PyErr_Clear();
            return py::none();
        }
        cur = py::reinterpret_steal<py::object>(next);
    }
    return cur;
}

bool is_inlined_import(py::handle import_line, py::handle inlined_roots) {
    py::str line = py::reinterpret_borrow<py::str>(import_line);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    for (py::handle root : py::reinterpret_borrow<py::set>(inlined_roots)) {
        py::object bare = concat(py::str("import "), root);
        if (starts_with(line, bare)) {
            // The root must end there: "import helpersx" is another module.
            const Py_ssize_t end = PyUnicode_GET_LENGTH(bare.ptr());
            // This test must precede the read below, since end is one past the last character when
            // the line is exactly "import helpers".
            if (end == length) return true;
            Py_UCS4 next = PyUnicode_ReadChar(line.ptr(), end);
            // With root "helpers", bare is 14 characters long, and "import helpers.util" has "."
            // at index 14, so it matches.
            if (next == '.' || next == ' ' || next == ',') return true;
        }
        py::object from = concat(py::str("from "), root);
        // The blank or dot after the root plays the same part as the character test above: "from
        // helpers.util import x" matches, "from helpersx import y" does not.
        if (starts_with(line, concat(from, py::str(" "))) || starts_with(line, concat(from, py::str("."))))
            return true;
    }
    return false;
}

bool import_line_referenced(py::handle import_line, py::handle used_names) {
    py::str line = py::reinterpret_borrow<py::str>(import_line);
    py::list tokens = line.attr("split")();
    if (tokens.empty()) return false;
    std::string first = py::str(tokens[0]).cast<std::string>();
    if (first == "import") {
        // "import " is 7 characters long, so the slice leaves just the modules.
        py::object rest = line[py::slice(7, PyUnicode_GET_LENGTH(line.ptr()), 1)];
        for (const py::str& piece : pieces(rest)) {
            if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
            if (has_as(piece)) {
                if (contains(used_names, split_as(piece).second)) return true;
            } else if (contains(used_names, item(piece.attr("split")(".", 1), 0))) {
                return true;
            }
        }
        return false;
    }
    if (first == "from") {
        py::object root_mod = item(item(tokens, 1).attr("split")("."), 0);
        py::object section = item(line.attr("split")(" import ", 1), 1);
        const bool root_used = contains(used_names, root_mod);
        for (const py::str& piece : pieces(section)) {
            if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
            // The use of the root package alone keeps the line, whatever it imports, but only once
            // a non-empty piece is found.
            if (root_used) return true;
            if (has_as(piece)) {
                auto [name, alias] = split_as(piece);
                // Either side of the renaming counts, unlike in the plain import branch, where
                // only the alias does.
                if (contains(used_names, alias) || contains(used_names, name)) return true;
            } else if (contains(used_names, piece)) {
                return true;
            }
        }
        return false;
    }
    // Text that begins with neither keyword is reported as referenced, so an unrecognised line is
    // kept.
    return true;
}

namespace {

void require(bool exact, py::handle value, const char* argument, const char* expected) {
    if (!exact) raise(PyExc_TypeError, argument_type_message(argument, expected, value));
}

// The exact checks refuse subclasses too, and exact_set also refuses a frozenset. The cores rely
// on them, because reinterpret_borrow does not verify the type.
bool exact_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()); }
bool exact_set(py::handle h) { return PySet_CheckExact(h.ptr()); }
bool exact_list(py::handle h) { return PyList_CheckExact(h.ptr()); }

}  // namespace

void define_helpers(py::module_& m, const ModuleGlobals& g) {
    m.def(
        "_is_local_callable",
        [g](py::object obj, py::object module) { return is_local_callable(Library(g), obj, module); },
        py::arg("obj"), py::arg("module"), "Return *True* if *obj* is a function or class defined in *module*.");
    m.def(
        "_gather_import_lines",
        [g](py::object module_src) {
            require(exact_str(module_src), module_src, "module_src", "str");
            return gather_import_lines(Library(g), module_src);
        },
        py::arg("module_src"), "Return a set of *import* / *from* lines (dedented) in *module_src*.");
    m.def(
        "_split_attribute", [g](py::object attr_node) { return split_attribute(Library(g), attr_node); },
        py::arg("attr_node"));
    m.def(
        "_resolve_attr_chain",
        [](py::object root_obj, py::object attrs) {
            require(exact_list(attrs), attrs, "attrs", "list");
            return resolve_attr_chain(root_obj, attrs);
        },
        py::arg("root_obj"), py::arg("attrs"));
    m.def(
        "_is_inlined_import",
        [](py::object import_line, py::object inlined_roots) {
            require(exact_str(import_line), import_line, "import_line", "str");
            require(exact_set(inlined_roots), inlined_roots, "inlined_roots", "set");
            return is_inlined_import(import_line, inlined_roots);
        },
        py::arg("import_line"), py::arg("inlined_roots"));
    m.def(
        "_import_line_referenced",
        [](py::object import_line, py::object used_names) {
            require(exact_str(import_line), import_line, "import_line", "str");
            require(exact_set(used_names), used_names, "used_names", "set");
            return import_line_referenced(import_line, used_names);
        },
        py::arg("import_line"), py::arg("used_names"));
}

}  // namespace tovarin::source_text
