// one_file: a function's source together with every local function and class
// it reaches, the import lines they still need, the bindings of local names
// under other names and shims that rebuild module aliases, as one text that
// runs with exec where the user's folders cannot be imported.
#include "bind/code/syntax_tree.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/SourceText/parts.hpp"

#include <optional>
#include <unordered_map>

namespace tovarin::source_text {
using namespace tovarin::bind;

namespace {

const std::string kRow(40, '#');

bool in_set(py::handle set, py::handle item) {
    int answer = PySet_Contains(set.ptr(), item.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

bool in_dict(py::handle dict, py::handle key) {
    int answer = PyDict_Contains(dict.ptr(), key.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// mapping.get(key) of a module's __dict__ (None when absent).
py::object entry(py::handle namespace_dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(namespace_dict.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool is_function_or_class(py::handle obj) { return PyFunction_Check(obj.ptr()) || PyType_Check(obj.ptr()); }

bool matches(const py::error_already_set& caught, std::initializer_list<PyObject*> classes) {
    for (PyObject* cls : classes)
        if (caught.matches(cls)) return true;
    return false;
}

// The state of one capture. Nothing outlives the call.
class Capture {
public:
    Capture(const ModuleGlobals& g, py::handle func) : g_(g), lib_(g), func_(py::reinterpret_borrow<py::object>(func)) {
        // getfile's TypeError (a built-in, a callable instance) comes first.
        py::object file = lib_.getfile(func);
        base_dir_ = lib_.Path(file).attr("resolve")().attr("parent");
    }

    py::object run() {
        collect(func_);
        py::object name = func_.attr("__name__");
        if (!in_dict(collected_src_, name)) unavailable(name);
        py::object shims = shim_text();
        py::object imports = import_block();
        py::object binding_piece = bindings_text();

        py::object objective = collected_src_.attr("pop")(name);
        py::list helpers;
        for (auto item : collected_src_) helpers.append(item.second);
        py::str helper_text = py::str("\n\n").attr("join")(helpers);
        const bool with_helpers = PyUnicode_GET_LENGTH(helper_text.attr("strip")().ptr()) > 0;

        py::list pieces;
        if (!imports.is_none()) pieces.append(imports);
        if (with_helpers) {
            pieces.append(py::str("\n\n" + kRow));
            pieces.append(py::str("# Objective function"));
            pieces.append(py::str(kRow + "\n\n"));
        }
        pieces.append(objective.attr("rstrip")());
        if (with_helpers) {
            pieces.append(py::str("\n\n" + kRow));
            pieces.append(py::str("# Helper functions for the objective function"));
            pieces.append(py::str(kRow + "\n\n"));
            pieces.append(helper_text.attr("rstrip")());
        }
        if (!binding_piece.is_none()) pieces.append(binding_piece);
        if (!shims.is_none()) pieces.append(shims);
        return py::str("\n").attr("join")(pieces);
    }

    // name -> (file, first line) of every function and class the text
    // copies whose source was read from a file: where the user wrote it.
    py::dict origins() {
        collect(func_);
        py::dict out;
        py::object sourcefile = lib_.inspect.attr("getsourcefile");
        py::object sourcelines = lib_.inspect.attr("getsourcelines");
        for (auto [name, obj] : collected_objects_) {
            try {
                py::object file = sourcefile(obj);
                if (file.is_none()) continue;
                out[name] = py::make_tuple(file, sourcelines(obj)[py::int_(1)]);
            } catch (py::error_already_set& caught) {
                if (!matches(caught, {PyExc_OSError, PyExc_TypeError})) throw;
            }
        }
        return out;
    }

private:
    [[noreturn]] void unavailable(py::handle name) {
        std::string message = cat("Source of '", name, "' is not available: it was not loaded from a source file, ",
                                  "or its source lines cannot be read.");
        py::object error = g_["SourceUnavailableError"](message);
        PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
        throw py::error_already_set();
    }

    // The interpreter's library folders, resolved once per call on first use.
    const std::vector<py::object>& library_folders() {
        if (!library_folders_) {
            library_folders_.emplace();
            py::object paths = lib_.sysconfig.attr("get_paths")();
            for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"}) {
                py::object folder = paths.attr("get")(key);
                if (folder.is_none()) continue;
                try {
                    library_folders_->push_back(lib_.Path(folder).attr("resolve")());
                } catch (py::error_already_set& caught) {
                    if (caught.matches(PyExc_KeyboardInterrupt)) throw;
                }
            }
        }
        return *library_folders_;
    }

    // Whether a module file lies in the captured function's folder or below
    // it, and is no installed library: a package folder or the interpreter's
    // own library stays reachable through its import lines even when an
    // environment lives inside the user's folder.
    bool within_base(py::handle path) {
        py::object resolved;
        try {
            resolved = lib_.Path(path).attr("resolve")();
        } catch (py::error_already_set& caught) {
            if (caught.matches(PyExc_KeyboardInterrupt)) throw;
            return false;
        }
        py::list parents(resolved.attr("parents"));
        for (py::handle parent : parents) {
            std::string name = text(parent.attr("name"));
            if (name == "site-packages" || name == "dist-packages") return false;
        }
        for (const py::object& folder : library_folders()) {
            if (equals(resolved, folder)) return false;
            for (py::handle parent : parents)
                if (equals(parent, folder)) return false;
        }
        if (equals(base_dir_, resolved.attr("parent"))) return true;
        for (py::handle parent : parents)
            if (equals(parent, base_dir_)) return true;
        return false;
    }

    // The module file's answer, once per file and call. A __file__ that
    // names no path (None) is no local file.
    bool file_is_local(py::handle file) {
        std::string key = text(file);
        auto known = local_files_.find(key);
        if (known != local_files_.end()) return known->second;
        bool answer = within_base(file);
        local_files_.emplace(std::move(key), answer);
        return answer;
    }

    bool is_local(py::handle obj) {
        if (!is_function_or_class(obj)) return false;
        py::object mod = lib_.getmodule(obj);
        if (mod.is_none() || !py::hasattr(mod, "__file__")) return false;
        return file_is_local(mod.attr("__file__"));
    }

    // The top-level imports of a module, read and parsed once per call: the
    // pair (import lines, star-imported modules).
    py::tuple module_imports(py::handle mod) {
        PyObject* known = PyDict_GetItemWithError(module_imports_.ptr(), mod.ptr());
        if (known != nullptr) return py::reinterpret_borrow<py::tuple>(known);
        if (PyErr_Occurred()) throw py::error_already_set();
        ModuleImports found = read_module_imports(lib_, lib_.getsource(mod));
        py::tuple pair = py::make_tuple(found.lines, found.star_modules);
        module_imports_[mod] = pair;
        return pair;
    }

    void gather_imports(py::handle mod) {
        py::tuple imports = module_imports(mod);
        for (py::handle line : imports[0]) import_lines_.add(line);
        for (py::handle module : imports[1])
            if (!star_modules_.contains(module)) star_modules_.append(module);
    }

    void collect(py::handle obj) {
        if (in_set(visited_, obj)) return;
        py::object mod = lib_.getmodule(obj);
        if (mod.is_none() || !py::hasattr(mod, "__file__")) return;
        py::object source;
        try {
            source = lib_.getsource(obj);
        } catch (py::error_already_set& caught) {
            if (matches(caught, {PyExc_OSError, PyExc_TypeError})) return;
            throw;
        }
        visited_.add(obj);
        gather_imports(mod);
        py::object src = lib_.dedent(source);
        collected_src_[obj.attr("__name__")] = src;
        collected_objects_[obj.attr("__name__")] = obj;

        py::object names = mod.attr("__dict__");
        walk_syntax_tree(lib_.parse(src), [&](py::handle node) {
            if (PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(lib_.Name.ptr()))) {
                visit_name(names, node);
            } else if (PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(lib_.Attribute.ptr()))) {
                visit_attribute(names, node);
            }
        });
    }

    void visit_name(py::handle names, py::handle node) {
        py::object id = node.attr("id");
        used_names_.add(id);
        py::object target = entry(names, id);
        if (target.is_none() || !is_local(target)) return;
        collect(target);
        // A local object used under another name (from m import f as g,
        // g = f) is copied under its own name: the text binds the other.
        if (!in_set(visited_, target) || in_dict(bindings_, id)) return;
        py::object own = target.attr("__name__");
        if (!PyUnicode_Check(own.ptr()) || !in_dict(collected_src_, own)) return;
        if (!own.attr("isidentifier")().cast<bool>() || equals(own, id)) return;
        bindings_[id] = own;
    }

    void visit_attribute(py::handle names, py::handle node) {
        py::tuple split = split_attribute(lib_, node);
        py::object root = split[0];
        if (root.is_none()) return;
        py::list attrs = split[1];
        py::object root_id = root.attr("id");
        used_names_.add(root_id);
        py::object root_obj = entry(names, root_id);
        if (root_obj.is_none() || !PyModule_Check(root_obj.ptr())) return;
        py::object target = resolve_attr_chain(root_obj, attrs);
        if (target.is_none() || !is_local(target)) return;
        collect(target);
        if (!in_dict(collected_src_, target.attr("__name__"))) return;
        if (!in_dict(module_aliases_, root_id)) module_aliases_[root_id] = py::dict();
        py::dict members = module_aliases_[root_id];
        members[attrs[attrs.size() - 1]] = target;
    }

    // "\n\nimport types as _types\n", the alias lines, and an empty last
    // line; None without aliases.
    py::object shim_text() {
        if (module_aliases_.empty()) return py::none();
        py::list lines;
        lines.append(py::str("\n\nimport types as _types\n"));
        for (auto [alias_handle, members_handle] : module_aliases_) {
            py::str alias(alias_handle);
            py::dict members = py::reinterpret_borrow<py::dict>(members_handle);
            py::object exemplar = (*members.begin()).second.cast<py::object>();
            py::object real_mod_path = lib_.getmodule(exemplar).attr("__name__");
            const bool alias_collected = in_dict(collected_src_, alias);
            if (alias_collected) lines.append(py::str(cat("_", alias, "_orig = ", alias)));
            lines.append(py::str(cat(alias, " = _types.ModuleType('", real_mod_path, "')")));
            for (auto [attr, obj] : members) {
                if (alias_collected && equals(attr, alias))
                    lines.append(py::str(cat(alias, ".", attr, " = _", alias, "_orig")));
                else
                    lines.append(py::str(cat(alias, ".", attr, " = ", obj.attr("__name__"))));
            }
        }
        lines.append(py::str(""));
        return py::str("\n").attr("join")(lines);
    }

    // The retained import lines, joined; None when none is kept. First the
    // star imports of the modules not inlined, in the order they were met:
    // they name no name the sources use, yet the sources rely on what they
    // bind (from pyomo.environ import *), and a later one rebinds the names
    // of an earlier one (math's log over Pyomo's) as in the user's file.
    // Then the other lines that the sources still need, sorted.
    py::object import_block() {
        py::set inlined_roots;
        for (py::handle obj : visited_) {
            py::object module_name = lib_.getmodule(obj).attr("__name__");
            inlined_roots.add(module_name.attr("split")(".", 1)[py::int_(0)]);
        }
        py::list kept;
        py::set star_lines;
        for (py::handle module : star_modules_) {
            py::str line(cat("from ", module, " import *"));
            if (is_inlined_import(line, inlined_roots)) continue;
            kept.append(line);
            star_lines.add(line);
        }
        py::list sorted(import_lines_);
        if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
        for (py::handle line : sorted) {
            if (in_set(star_lines, line) || is_inlined_import(line, inlined_roots)) continue;
            if (import_line_referenced(line, used_names_)) kept.append(line);
        }
        if (kept.empty()) return py::none();
        return py::str("\n").attr("join")(kept);
    }

    // "\n\n" and the lines "name = own_name"; None when there are none.
    py::object bindings_text() {
        py::list lines;
        for (auto [name, own] : bindings_) {
            if (in_dict(collected_src_, name)) continue;
            lines.append(py::str(cat(name, " = ", own)));
        }
        if (lines.empty()) return py::none();
        return py::str("\n\n") + py::str("\n").attr("join")(lines);
    }

    const ModuleGlobals& g_;
    Library lib_;
    py::object func_;
    py::object base_dir_;
    std::optional<std::vector<py::object>> library_folders_;
    std::unordered_map<std::string, bool> local_files_;
    py::dict module_imports_;
    py::dict collected_src_;
    py::dict collected_objects_;
    py::set visited_;
    py::set import_lines_;
    py::list star_modules_;
    py::set used_names_;
    py::dict module_aliases_;
    py::dict bindings_;
};

}  // namespace

py::object one_file(const ModuleGlobals& g, py::handle func) { return Capture(g, func).run(); }

py::dict source_origins(const ModuleGlobals& g, py::handle func) { return Capture(g, func).origins(); }

void define_capture(py::module_& m, const ModuleGlobals& g) {
    m.def(
        "one_file", [g](py::object func) { return one_file(g, func); }, py::arg("func"),
        "Return a stand-alone source string containing *func* plus every local function or class it references.\n\n"
        "The string can be executed with exec without the package structure.\n\n"
        "Args:\n"
        "    func (function): the user's function.\n\n"
        "Returns:\n"
        "    str: the source text: the function, the local functions and classes it reaches, the import lines\n"
        "        they need (the star imports of their modules among them, first and in their order) and the shim\n"
        "        lines that rebuild module aliases.\n\n"
        "Raises:\n"
        "    SourceUnavailableError: when the source of func, or of a local helper it uses, cannot be read (an\n"
        "        OSError and a KeyError).\n"
        "    SyntaxError: when a dedented source does not parse on its own (a lambda inside a larger expression).");
    m.def(
        "source_origins", [g](py::object func) { return source_origins(g, func); }, py::arg("func"),
        "Where the user wrote each function and class that one_file(func) copies.\n"
        "\n"
        "A builder run from the captured text reports its failures at these files and lines.\n"
        "\n"
        "Args:\n"
        "    func (function): the function that one_file captures.\n"
        "\n"
        "Returns:\n"
        "    dict: name -> (file, first line of its source, decorators included); entries whose source was not\n"
        "    read from a file are left out.\n"
        "\n"
        "Raises:\n"
        "    TypeError: func is a built-in or another object without a source file (as inspect.getfile).");
}

}  // namespace tovarin::source_text
