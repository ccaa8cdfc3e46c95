// BlankModel's constructor and its (empty) text.
#include "bind/pyomo/bridges.hpp"
#include "bind/python/classes.hpp"
#include "tovarin/optimization/BlankModel/parts.hpp"

namespace tovarin::blank_model {
using namespace tovarin::bind;

// Sets up the constructor and the text pair to_string and load_from_string, with g copied into the
// constructor's lambda because that outlives this call.
void define_shell(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "__init__",
        [g](py::object self, py::object maximize, py::object objective, py::object c, py::object verbose,
            py::object key) {
            // Checked first, so a refused key leaves the object without any of the attributes
            // below.
            check_account_key(g, key);
            py::setattr(self, "maximize", maximize);
            // Held by reference: get_pyomo_model asks this object anew for its variables on each
            // call, so a change made to it later shows in the next model.
            py::setattr(self, "python_objective_function", objective);
            // get_pyomo_model and get_x work with the c passed to them, not with this one.
            py::setattr(self, "c", c);
            py::setattr(self, "verbose", verbose);
            // get_pyomo_model reads the key back under the same kKeyField and hands it to guarded.
            py::setattr(self, kKeyField, key);
        },
        py::arg("maximize"), py::arg("python_objective_function"), py::arg("c"), py::arg("verbose"), py::arg("key"),
        "Stores the five arguments as they are, after checking the key.\n\n"
        "Args:\n"
        "    maximize (bool): the sense of the objective (its truth value counts).\n"
        "    python_objective_function (object): the objective object; its get_decision_vars gives the\n"
        "        decision variables.\n"
        "    c (dict): the constants.\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when key is not a str or is empty.");
    // Nothing of its own to keep: a container rebuilds it from its
    // construction arguments.
    add_method(cls, "to_string", [](py::object) { return py::str(""); },
               "Always the empty str: a blank model keeps no text of its own.\n\n"
               "Returns:\n"
               "    str: \"\".");
    // The counterpart of to_string. Since the text carries no fields, maximize, the objective and
    // the rest must come from the constructor; this call restores none of them.
    add_method(
        cls, "load_from_string", [](py::object, py::object) {}, py::arg("model"),
        "Accepts any model and changes nothing (a blank model has no text).\n\n"
        "Args:\n"
        "    model (object): anything; it is not read.\n\n"
        "Returns:\n"
        "    None.");
}

}  // namespace tovarin::blank_model
