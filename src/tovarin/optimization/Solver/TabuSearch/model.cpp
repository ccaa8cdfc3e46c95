// TabuSearch as a model: its fields and its text form, a plain JSON object of
// the compiled layout.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

#include <array>

namespace tovarin::tabu_search {
using namespace tovarin::bind;

namespace {

// The members of the text, in their written order.
constexpr std::array<const char*, 7> kMembers = {"code",           "decision_var_names", "constant_names",
                                                 "problem_var_names", "minimum_bounds",  "maximum_bounds",
                                                 "types"};

// Both checks stand before the first assignment, so a refused argument leaves no field set. key
// and python_objective_function are stored as they come.
void init(const ModuleGlobals& g, py::object self, py::object key, py::object model_name,
          py::object python_objective_function, py::object maximize) {
    g.check(is_str(model_name), cat("'model_name' must be a string, bot got type ", type_text(model_name)));
    require(g, maximize, "maximize", kind::bool_);
    // This is the name Python gives to `self.__key` inside the body of a class called TabuSearch,
    // so it has to change together with the class name.
    self.attr("_TabuSearch__key") = key;
    PyObject* file_name = PyNumber_Add(model_name.ptr(), py::str(".py").ptr());
    if (file_name == nullptr) throw py::error_already_set();
    self.attr("file_name") = py::reinterpret_steal<py::object>(file_name);
    self.attr("python_objective_function") = python_objective_function;
    self.attr("maximize") = maximize;
    self.attr("code") = py::str("");
    // Starts at 1 because member 0, the code, is a string. Each member gets a new list, so none is
    // shared. Empty lists pass check_members, so a model that was never compiled can still be
    // written out and read back.
    for (std::size_t k = 1; k < kMembers.size(); ++k) self.attr(kMembers[k]) = py::list();
}

// The dict keeps insertion order, so the JSON follows the order of kMembers. The key, the file
// name, the objective and the direction are not part of the text; a model that loads it keeps its
// own.
py::object to_string(const ModuleGlobals& g, py::object self) {
    py::dict members;
    for (const char* name : kMembers) members[name] = self.attr(name);
    return g["json"].attr("dumps")(members);
}

// An empty list passes, since there is no item to fail. The list test comes first, so nothing else
// is iterated; a string, for example, is not walked letter by letter.
bool all_of(py::handle items, bool (*test)(py::handle)) {
    if (!is_list(items)) return false;
    for (py::handle item : items)
        if (!test(item)) return false;
    return true;
}

// What a search reads from the text has the form it needs: the source a
// str, the names lists of strings, the bounds and types lists of numbers.
void check_members(const ModuleGlobals& g, const std::array<py::object, kMembers.size()>& values) {
    // The indices here and below are positions in kMembers, so reordering or inserting a member
    // there means changing them too.
    require(g, values[0], kMembers[0], kind::string);
    for (std::size_t k : {1, 2, 3})
        g.check(all_of(values[k], is_str), type_rule_message(kMembers[k], "a list of strings", values[k]));
    // The tests for numbers and ints shut out bool explicitly, because JSON's true arrives as a
    // Python bool, which is a kind of int.
    for (std::size_t k : {4, 5})
        g.check(all_of(values[k], is_number_not_bool), type_rule_message(kMembers[k], "a list of numbers", values[k]));
    g.check(all_of(values[6], is_int_not_bool), type_rule_message(kMembers[6], "a list of ints", values[6]));
}

// Works in three steps, look up, check, assign, and every failure happens in the first two.
void load_from_string(const ModuleGlobals& g, py::object self, py::object model_as_string) {
    require(g, model_as_string, "model_as_string", kind::string);
    py::object parsed = g["json"].attr("loads")(model_as_string);
    // Every member is looked up before any field changes, so a text that
    // lacks one leaves the model as it was.
    std::array<py::object, kMembers.size()> values;
    for (std::size_t k = 0; k < kMembers.size(); ++k) {
        // Members beyond the seven are ignored. If the text is a JSON array instead of an object,
        // the lookup by name raises TypeError, not KeyError.
        PyObject* value = PyObject_GetItem(parsed.ptr(), py::str(kMembers[k]).ptr());
        if (value == nullptr) throw py::error_already_set();
        values[k] = py::reinterpret_steal<py::object>(value);
    }
    // Must stay ahead of the assignments: a wrong type in the last member would otherwise be found
    // after the first six had replaced the old fields.
    check_members(g, values);
    for (std::size_t k = 0; k < kMembers.size(); ++k) self.attr(kMembers[k]) = values[k];
}

}  // namespace

// Each lambda holds its own copy of g, so the methods do not depend on how long the caller's
// object lives.
void define_model_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "__init__",
               [g](py::object self, py::object key, py::object model_name, py::object objective, py::object maximize) {
                   init(g, self, key, model_name, objective, maximize);
               },
               py::arg("key"), py::arg("model_name"), py::arg("python_objective_function"), py::arg("maximize"),
               "Keeps the arguments; nothing is compiled yet.\n\n"
               "Args:\n"
               "    key (str): the account key, for failure records.\n"
               "    model_name (str): names the generated source file model_name.py.\n"
               "    python_objective_function (object): the objective object, with get_decision_vars and the\n"
               "        objective's source.\n"
               "    maximize (bool): whether the objective is maximised.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when model_name is not a str or\n"
               "        maximize not a bool.");
    add_method(cls, "to_string", [g](py::object self) { return to_string(g, self); },
               "The compiled layout and the generated search source as a JSON text.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    add_method(cls, "load_from_string",
               [g](py::object self, py::object text) { load_from_string(g, self, text); }, py::arg("model_as_string"),
               "Restores the compiled layout and the generated search source from a to_string text.\n\n"
               "Nothing is run here, but the text carries code: a later search writes it into the package and imports\n"
               "it. Load only texts you trust. A text that fails leaves the model as it was.\n\n"
               "Args:\n"
               "    model_as_string (str): a to_string text.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when the text or one of its members has the\n"
               "        wrong form.\n"
               "    json.JSONDecodeError: for a text that is not JSON.\n"
               "    KeyError: for a text without one of the members.");
}

}  // namespace tovarin::tabu_search
