// Heuristic as a model: its fields, its text form, the naming of the user's
// three code texts and the runners that execute them.
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/Heuristic/parts.hpp"

#include <array>
#include <functional>

namespace tovarin::heuristic {
using namespace tovarin::bind;

namespace {

// The three texts: their field (and text-form member), the message of a
// text without a function, and the arguments of the appended call.
struct CodeText {
    const char* field;
    const char* no_function;
    const char* call_arguments;
};

constexpr std::array<CodeText, 3> kTexts = {{
    {"heuristic_func_code", "Heuristic code must define a function(p, c) \u2192 list[dict]", "(p, c)"},
    {"neighbor_func_code", "Neighbour code must define a function(p, c, x) \u2192 list[dict]", "(p, c, x)"},
    {"improve_func_code", "Improve code must define a function(p, c, list_of_x, time_limit) \u2192 list[dict]",
     "(p, c, list_of_x, time_limit)"},
}};

constexpr const char* kKey = "_Heuristic__key";
constexpr std::size_t kCompiledTexts = 64;

// The compiled form of a text. The neighbour text runs once per move, so
// its compilation is kept, for a bounded number of texts and beside the
// models; the text itself still runs in full on every call.
py::object compiled(py::handle text) {
    py::dict& cache = made_once([] { return py::dict(); });
    if (!PyUnicode_CheckExact(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    if (PyObject* hit = PyDict_GetItemWithError(cache.ptr(), text.ptr()))
        return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object code = builtin("compile")(text, "<string>", "exec", py::arg("dont_inherit") = true);
    if (py::len(cache) >= kCompiledTexts) cache.clear();
    cache[text] = code;
    return code;
}

void init(const ModuleGlobals& g, py::object self, py::object objective, py::object c, py::object verbose,
          py::object key, py::object maximize) {
    check_account_key(g, key);
    self.attr("python_objective_function") = objective;
    self.attr("c") = c;
    for (const CodeText& t : kTexts) self.attr(t.field) = py::str("");
    self.attr(kKey) = key;
    self.attr("maximize") = maximize;
    self.attr("verbose") = verbose;
}

py::object to_string(const ModuleGlobals& g, py::object self) {
    py::dict members;
    for (const CodeText& t : kTexts) members[t.field] = self.attr(t.field);
    return g["json"].attr("dumps")(members);
}

// All three members are read and checked before any field changes: a text
// that fails leaves the model as it was, and no text that is not code
// reaches optimize.
void load_from_string(const ModuleGlobals& g, py::object self, py::object model_as_string) {
    g.check(is_str(model_as_string), cat("'model_as_string' must be a string, got ", type_text(model_as_string)));
    py::object parsed = g["json"].attr("loads")(model_as_string);
    std::array<py::object, kTexts.size()> values;
    for (std::size_t k = 0; k < kTexts.size(); ++k) {
        PyObject* value = PyObject_GetItem(parsed.ptr(), py::str(kTexts[k].field).ptr());
        if (value == nullptr) throw py::error_already_set();
        values[k] = py::reinterpret_steal<py::object>(value);
        require(g, values[k], kTexts[k].field, kind::string);
    }
    for (std::size_t k = 0; k < kTexts.size(); ++k) self.attr(kTexts[k].field) = values[k];
}

// Appends "\nlist_of_x = name(args)" to each non-empty text, naming its
// first def. A text that already ends in exactly that line keeps it, so
// naming a stored text again never calls its function twice.
void get_names(const ModuleGlobals& g, py::object self) {
    for (const CodeText& t : kTexts) {
        py::object code = self.attr(t.field);
        if (py::len(code) == 0) continue;
        py::object match = g["re"].attr("search")(R"(def\s+(\w+)\s*\()", code);
        if (match.is_none()) {
            g.error(t.no_function);
            continue;
        }
        py::object line = py::str("\nlist_of_x = ") + match.attr("group")(1) + py::str(t.call_arguments);
        if (py::bool_(code.attr("endswith")(line))) continue;
        self.attr(t.field) = code + line;
    }
}

void compile_manually(const ModuleGlobals& g, py::object self, py::object start, py::object neighbours,
                      py::object improve) {
    const std::array<py::object, 3> given = {start, neighbours, improve};
    for (std::size_t k = 0; k < kTexts.size(); ++k)
        g.check(is_str(given[k]), cat("'", kTexts[k].field, "' must be a string"));
    for (std::size_t k = 0; k < kTexts.size(); ++k) self.attr(kTexts[k].field) = given[k];
    get_names(g, self);
}

// Runs one stored text in a fresh scope and returns its list_of_x. A Ctrl-C
// reaches the caller as a new KeyboardInterrupt; any other failure is logged
// with the text that ran, shown once and replaced by the sentinel.
py::object run_text(const ModuleGlobals& g, py::handle self, const CodeText& text, const char* failure,
                    py::handle p, py::handle c, const std::function<void(py::dict&, py::handle)>& fill) {
    py::object ran;
    return run_guarded(
        [&]() -> py::object {
            py::object deepcopy = g["copy"].attr("deepcopy");
            py::dict scope;
            scope["list_of_x"] = py::none();
            scope["p"] = deepcopy(p);
            scope["c"] = deepcopy(c);
            fill(scope, deepcopy);
            ran = self.attr(text.field);
            builtin("exec")(compiled(ran), scope);
            PyObject* result = PyObject_GetItem(scope.ptr(), py::str("list_of_x").ptr());
            if (result == nullptr) throw py::error_already_set();
            py::object list_of_x = py::reinterpret_steal<py::object>(result);
            // The user's functions and the scope refer to each other, so the
            // scope lives until the cycle collector runs; without the result
            // in it, the neighbour lists are freed as soon as a move is made.
            if (PyDict_DelItemString(scope.ptr(), "list_of_x") < 0) throw py::error_already_set();
            g.check(is_list(list_of_x), failure);
            return list_of_x;
        },
        [&](const py::error_already_set& caught) {
            if (caught.matches(PyExc_KeyboardInterrupt)) raise(PyExc_KeyboardInterrupt, "KeyboardInterrupt");
            py::object stored = ran ? ran : py::object(self.attr(text.field));
            g["error_log"](self.attr(kKey), py::str(traceback_text(caught)) + py::str("\n\n\n\n") + py::str(stored));
            const char* shown = "Solving terminated unexpectedly";
            g["error"](shown, py::arg("raise_exception") = false, py::arg("terminate") = false);
            raise_forwarding(shown, caught);
        });
}

}  // namespace

void define_model_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "__init__",
               [g](py::object self, py::object objective, py::object c, py::object verbose, py::object key,
                   py::object maximize) { init(g, self, objective, c, verbose, key, maximize); },
               py::arg("python_objective_function"), py::arg("c"), py::arg("verbose"), py::arg("key"),
               py::arg("maximize"),
               "Keeps the arguments; the three code texts start empty.\n\n"
               "Args:\n"
               "    python_objective_function (object): the objective object that values solutions.\n"
               "    c (dict): the constants.\n"
               "    verbose (int): the output level.\n"
               "    key (str): the account key, for failure records.\n"
               "    maximize (bool): whether the objective is maximised.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when key is not a non-empty str.");
    add_method(cls, "to_string", [g](py::object self) { return to_string(g, self); },
               "The three code texts, call lines included, as a JSON text.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    add_method(cls, "load_from_string",
               [g](py::object self, py::object text) { load_from_string(g, self, text); }, py::arg("model_as_string"),
               "Replaces the three code texts with those of a to_string text.\n\n"
               "Loading runs nothing, but the texts are code that optimize runs with the interpreter's full rights: load\n"
               "only texts you would trust as a Python script. A text that fails leaves the model as it was.\n\n"
               "Args:\n"
               "    model_as_string (str): a to_string text.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when the text or one of its members is not a\n"
               "        str.\n"
               "    json.JSONDecodeError: for a text that is not JSON.\n"
               "    KeyError: for a text without one of the three members.");
    add_method(cls, "compile_manually",
               [g](py::object self, py::object start, py::object neighbours, py::object improve) {
                   compile_manually(g, self, start, neighbours, improve);
               },
               py::arg("heuristic_func_code"), py::arg("neighbor_func_code"), py::arg("improve_func_code"),
               "Stores the user's search code and names the first function defined in each text.\n\n"
               "Args:\n"
               "    heuristic_func_code (str): the code of a function of p and c returning start solutions.\n"
               "    neighbor_func_code (str): the code of a function of p, c and x returning neighbours of x, or empty.\n"
               "    improve_func_code (str): the code of a function of p, c, list_of_x and time_limit returning improved\n"
               "        solutions, or empty.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a text that is not a str or a non-empty\n"
               "        text that defines no function.");
    add_method(cls, "compile_with_LLM",
               [g](py::object self) {
                   self.attr("heuristic_func_code") = py::str("");
                   self.attr("neighbor_func_code") = py::str("");
                   get_names(g, self);
               },
               "Clears the start and neighbour code and names the improvement code; contacts no service.\n\n"
               "Returns:\n"
               "    None.");
    add_method(cls, "_get_names", [g](py::object self) { get_names(g, self); },
               "Appends a call that sets list_of_x to each code text.");
    add_method(cls, "_heuristic",
               [g](py::object self, py::object p, py::object c) {
                   return run_text(g, self, kTexts[0], "Solving terminated unexpectedly [1]", p, c,
                                   [](py::dict&, py::handle) {});
               },
               py::arg("p"), py::arg("c"));
    add_method(cls, "_neighbors",
               [g](py::object self, py::object p, py::object c, py::object x) {
                   return run_text(g, self, kTexts[1], "Solving terminated unexpectedly [2]", p, c,
                                   [&](py::dict& scope, py::handle deepcopy) { scope["x"] = deepcopy(x); });
               },
               py::arg("p"), py::arg("c"), py::arg("x"));
    add_method(cls, "_improve",
               [g](py::object self, py::object p, py::object c, py::object list_of_x, py::object time_limit) {
                   return run_text(g, self, kTexts[2], "Solving terminated unexpectedly [3]", p, c,
                                   [&](py::dict& scope, py::handle deepcopy) {
                                       scope["list_of_x"] = deepcopy(list_of_x);
                                       scope["time_limit"] = time_limit;
                                   });
               },
               py::arg("p"), py::arg("c"), py::arg("list_of_x"), py::arg("time_limit"));
}

}  // namespace tovarin::heuristic
