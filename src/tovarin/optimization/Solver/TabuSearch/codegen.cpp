// The compiled route's source: the flat layout of the problem, the kernel
// template filled with the rewritten objective, and the module file the
// driver imports. Every name pasted into code is checked first.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/store/files.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "bind/store/user_cache.hpp"
#include "core/tabu_kernel_template.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

#include <string>

namespace tovarin::tabu_search {
using namespace tovarin::bind;

namespace {

constexpr const char* kDocsPackage = "tovarin.optimization.Solver.MAC.scip.docs";

// A plain number for a bound or type code: numpy scalars become .item(),
// which the statement can write and numba can unbox.
py::object plain_number(const ModuleGlobals& g, py::handle v) {
    if (isinstance_of(v, g["np"].attr("generic"))) return v.attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

// A str that is an identifier, no keyword, and its own NFKC form (the
// interpreter folds identifiers to NFKC, so "ｃounter" is counter).
bool plain_identifier(py::handle name) {
    if (!is_str(name) || !name.attr("isidentifier")().cast<bool>()) return false;
    if (py::module_::import("keyword").attr("iskeyword")(name).cast<bool>()) return false;
    return equals(py::module_::import("unicodedata").attr("normalize")("NFKC", name), name);
}

// Names become names of the generated code: inside the search, where every
// name of the module's own begins with the kernel's prefix, and in the
// namespace the search statement runs in, where the interpreter reads
// __builtins__.
bool usable_name(py::handle name) {
    if (!plain_identifier(name)) return false;
    const std::string text = name.cast<std::string>();
    return text.rfind(core::kTabuKernelPrefix, 0) != 0 && text != "__builtins__";
}

void check_names(const ModuleGlobals& g, py::handle self) {
    py::list bad;
    for (const char* field : {"decision_var_names", "constant_names", "problem_var_names"})
        for (py::handle name : self.attr(field))
            if (!usable_name(name) && !bad.contains(name)) bad.append(name);
    g.check(bad.empty(), cat("Names in p, c and x must be plain Python identifiers (not keywords, not beginning "
                             "with '", core::kTabuKernelPrefix, "', not '__builtins__'); these cannot be compiled: ",
                             bad));
}

// The module name: file_name without ".py", which must be an identifier the
// import statement and the docs folder can take as it is.
py::object module_name(const ModuleGlobals& g, py::handle self) {
    py::object file_name = self.attr("file_name");
    py::object name = file_name;
    if (is_str(file_name) && file_name.attr("endswith")(".py").cast<bool>())
        name = file_name[py::slice(0, py::len(file_name) - 3, 1)];
    bool ok = plain_identifier(name) && equals(file_name, py::str(name) + py::str(".py"));
    g.check(ok, cat("'model_name' must be a Python identifier that is not a keyword to write a search module, but "
                    "got ",
                    py::repr(name)));
    return name;
}

// MAC/scip/docs beside the module, or the same folder below the user's
// cache folder where the install cannot be written; made where missing.
struct DocsFolder {
    py::object path;  // a Path
    bool in_package;
};

DocsFolder docs_folder(const ModuleGlobals& g) {
    WritableFolder writable = writable_folder(g, {"MAC", "scip", "docs"});
    py::object folder = g["Path"](writable.path);
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    return {folder, writable.in_package};
}

// A docs folder outside the package is no part of the import path: the
// module is loaded from its file under its dotted name, which the search
// statement then imports as it is. A module already loaded stays; a
// rewritten one was evicted and loads anew.
void load_by_location(py::handle folder, py::handle name, py::handle file_name) {
    py::object modules = py::module_::import("sys").attr("modules");
    py::str dotted(cat(kDocsPackage, ".", name));
    if (modules.contains(dotted)) return;
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_file_location")(dotted, folder / file_name);
    py::object module = util.attr("module_from_spec")(spec);
    modules[dotted] = module;
    try {
        spec.attr("loader").attr("exec_module")(module);
    } catch (...) {
        modules.attr("pop")(dotted, py::none());
        throw;
    }
}

void remove_matching(py::handle folder, const std::string& pattern) {
    if (!folder.attr("is_dir")().cast<bool>()) return;
    for (py::handle file : folder.attr("glob")(pattern)) file.attr("unlink")(py::arg("missing_ok") = true);
}

// A rewritten module must be the one imported next: the interpreter's
// module, its bytecode and numba's cached kernels of the old text all go.
void evict(const ModuleGlobals& g, py::handle folder, py::handle path, py::handle name) {
    py::module_ sys = py::module_::import("sys");
    sys.attr("modules").attr("pop")(cat(kDocsPackage, ".", name), py::none());
    py::module_ util = py::module_::import("importlib.util");
    for (py::object level : {py::object(py::str("")), py::object(py::int_(1)), py::object(py::int_(2))}) {
        py::object cached = util.attr("cache_from_source")(path, py::arg("optimization") = level);
        g["Path"](cached).attr("unlink")(py::arg("missing_ok") = true);
    }
    // Every compiled function of the module: the entry point, the search and
    // the objective.
    const std::string pattern = cat(name, ".*.nb[ic]");
    remove_matching(folder / py::str("__pycache__"), pattern);
    py::object os = g["os"];
    py::object absolute = os.attr("path").attr("abspath")(folder);
    py::object digest = py::module_::import("hashlib").attr("sha1")(absolute.attr("encode")()).attr("hexdigest")();
    py::str subfolder(cat("docs_", digest));
    py::object cache_dir = os.attr("environ").attr("get")("NUMBA_CACHE_DIR");
    if (!cache_dir.is_none() && py::len(cache_dir) > 0) remove_matching(g["Path"](cache_dir) / subfolder, pattern);
    py::object user_wide =
        py::module_::import("numba.misc.appdirs").attr("AppDirs")(py::arg("appname") = "numba", py::arg("appauthor") = false);
    remove_matching(g["Path"](user_wide.attr("user_cache_dir")) / subfolder, pattern);
    py::module_::import("importlib").attr("invalidate_caches")();
}

// Writes code as the module file unless the file already holds exactly
// that text; a written file is evicted from every cache.
void write_module(const ModuleGlobals& g, py::handle folder, py::handle name, py::handle file_name, py::handle code) {
    py::object path = folder / file_name;
    if (path.attr("exists")().cast<bool>() &&
        equals(path.attr("read_text")(py::arg("encoding") = "utf-8"), code))
        return;
    replace_file(path, code, py::str("utf-8"));
    evict(g, folder, path, name);
}

// One binding per line: each decision variable to its working view, then
// each constant and each problem variable to its value, by position.
py::str problem_variables_text(py::handle self) {
    std::string out = "\n";
    long index = 0;
    for (py::handle name : self.attr("decision_var_names"))
        out += cat("    ", name, " = ", core::kTabuKernelWorking, "[", py::int_(index++), "]\n");
    index = 0;
    for (const char* field : {"constant_names", "problem_var_names"})
        for (py::handle name : self.attr(field))
            out += cat("    ", name, " = ", core::kTabuKernelProblemVars, "[", py::int_(index++), "]\n");
    return py::str(out);
}

// The objective with every name bound above, in the order of its parameters.
py::str call_text(py::handle self) {
    std::string out = cat(core::kTabuKernelObjective, "(");
    bool first = true;
    for (const char* field : {"decision_var_names", "constant_names", "problem_var_names"})
        for (py::handle name : self.attr(field)) {
            out += cat(first ? "" : ", ", name);
            first = false;
        }
    return py::str(out + ")");
}

py::list sorted_duplicates(py::handle self) {
    py::set x(self.attr("decision_var_names")), c(self.attr("constant_names")), p(self.attr("problem_var_names"));
    py::object both = (p & c) | (p & x) | (c & x);
    return builtin("sorted")(both);
}

void check_layout(const ModuleGlobals& g, py::handle self) {
    py::list problem(self.attr("problem_var_names"));
    bool strings = true;
    for (py::handle name : problem) strings = strings && is_str(name);
    g.check(strings, cat("'problem_var_names' must be a list of strings, but got ", problem));
    g.check(!problem.empty(), "'problem_var_names' must contain at least one entry");
    py::list mins(self.attr("minimum_bounds")), maxs(self.attr("maximum_bounds"));
    py::object isfinite = g["math"].attr("isfinite");
    for (std::size_t i = 0; i < mins.size() && i < maxs.size(); ++i) {
        py::object lo = mins[i], hi = maxs[i];
        g.check(isfinite(lo).cast<bool>() && isfinite(hi).cast<bool>(),
                cat("bounds at index ", py::int_(i), " must be finite, got ", lo, " and ", hi));
        g.check(compare(hi, lo, Py_GE), cat("maximum_bound < minimum_bound at index ", py::int_(i), ": ", hi, " < ", lo));
    }
    py::list duplicates = sorted_duplicates(self);
    g.check(duplicates.empty(), cat("Variable names must be unique across p, c, and x; found duplicates: ", duplicates));
    check_names(g, self);
}

void compile_from_objective(const ModuleGlobals& g, py::object self, py::object p, py::object c) {
    py::object decision_vars = self.attr("python_objective_function").attr("get_decision_vars")(p, c);
    py::object list = builtin("list");
    self.attr("decision_var_names") = decision_vars.attr("get_var_names")();
    self.attr("constant_names") = list(c.attr("keys")());
    self.attr("problem_var_names") = list(p.attr("keys")());
    py::list mins, maxs, types;
    for (py::handle entry : decision_vars.attr("vars")) {
        types.append(plain_number(g, entry[py::int_(1)]));
        mins.append(plain_number(g, entry[py::int_(3)]));
        maxs.append(plain_number(g, entry[py::int_(4)]));
    }
    self.attr("minimum_bounds") = mins;
    self.attr("maximum_bounds") = maxs;
    self.attr("types") = types;
    check_layout(g, self);

    py::object objective = self.attr("_get_objective_code")();
    py::str problem_text = problem_variables_text(self), call = call_text(self);
    py::object code = py::str(g["template"]);
    code = code.attr("replace")("OBJECTIVE_FUNCTION", objective);
    code = code.attr("replace")("PROBLEM_VARIABLES", problem_text);
    code = code.attr("replace")("FUNCTION_CALL", call);
    self.attr("code") = code;

    py::object name = module_name(g, self);
    write_module(g, docs_folder(g).path, name, self.attr("file_name"), code);
}

py::object write_code_to_file(const ModuleGlobals& g, py::object self) {
    py::object name = module_name(g, self);
    DocsFolder docs = docs_folder(g);
    write_module(g, docs.path, name, self.attr("file_name"), self.attr("code"));
    if (!docs.in_package) load_by_location(docs.path, name, self.attr("file_name"));
    return name;
}

// One tuple of float64 arrays per solution, in the order of the decision
// variables: C-ordered float64 arrays as they are, everything else converted.
py::tuple solution_arrays(const ModuleGlobals& g, py::handle self, py::handle x) {
    py::object asarray = g["np"].attr("asarray");
    py::object float64 = g["np"].attr("float64");
    py::list arrays;
    for (py::handle name : self.attr("decision_var_names"))
        arrays.append(asarray(x[name], py::arg("dtype") = float64, py::arg("order") = "C"));
    return py::tuple(arrays);
}

py::tuple create_previous_solutions_tuple(const ModuleGlobals& g, py::object self, py::object start_x,
                                          py::object final_solutions) {
    py::list solutions;
    solutions.append(solution_arrays(g, self, start_x));
    for (py::handle entry : final_solutions) solutions.append(solution_arrays(g, self, unpack(entry, 4)[0]));
    return py::tuple(solutions);
}

}  // namespace

void check_pasted_names(const ModuleGlobals& g, py::handle self) { check_names(g, self); }

void define_codegen_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "compile_from_objective",
               [g](py::object self, py::object p, py::object c) { compile_from_objective(g, self, p, c); },
               py::arg("p"), py::arg("c"),
               "Fills the flat layout from the objective's decision variables, p and c, and generates the search.\n\n"
               "The search module's source goes into code and is written into the package as <model_name>.py.\n\n"
               "Args:\n"
               "    p (dict): the instance.\n"
               "    c (dict): the constants.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when the layout fails a check (names of\n"
               "        p, c and x unique and usable, bounds finite and ordered).");
    add_method(cls, "compile_from_pyomo",
               [g](py::object self, py::object) {
                   self.attr("code") = py::str("");
                   g["error"]("TabuSearch.compile_from_pyomo is currently not implemented");
               },
               py::arg("pyomo_code"),
               "Not available: compiling from Pyomo code is not implemented.\n\n"
               "Clears code.\n\n"
               "Args:\n"
               "    pyomo_code (str): ignored.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing \"TabuSearch.compile_from_pyomo is currently not\n"
               "        implemented\".");
    add_method(cls, "_create_previous_solutions_tuple",
               [g](py::object self, py::object start_x, py::object final_solutions) {
                   return create_previous_solutions_tuple(g, self, start_x, final_solutions);
               },
               py::arg("start_x"), py::arg("final_solutions"));
    add_method(cls, "_write_code_to_file", [g](py::object self) { return write_code_to_file(g, self); });
}

}  // namespace tovarin::tabu_search
