// DataBridgeModel's constructor, training, text and valuation: checks of its
// own, everything else forwarded to the core model as it stands.
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/DataBridge/parts.hpp"

namespace tovarin::data_bridge {
using namespace tovarin::bind;

namespace {

// Gives the Python class its constructor and the methods that pass work on to one core model, held
// in mainTovarinModel. The constructor checks the key and params, keeps the arguments as
// attributes and creates that core model last, from the same objects. Training and loading check
// their argument types before they touch the core model; writing the text and valuing a solution
// go straight to it. The attributes set here are also what get_pyomo_model and get_x read, so the
// constructor must have completed before any other method is called.
void construct(py::handle self, const ModuleGlobals& g, py::object objective, py::object c, py::object verbose,
               py::object key, py::object params) {
    // Both checks run before the first attribute is set, so a refused key or params leaves the
    // instance as it was.
    check_account_key(g, key);
    require(g, params, "params", kind::dict);
    py::setattr(self, "python_objective_function", objective);
    py::setattr(self, "c", c);
    // Python mangles a private name only in code compiled inside a class body; setting it from C++
    // needs the mangled name written out, which kKeyField holds.
    py::setattr(self, kKeyField, key);
    py::setattr(self, "verbose", verbose);
    // The core model shares the objective object, c and params with the caller rather than working
    // from copies made here. Calling the constructor again replaces the core model, and with it
    // whatever was learned.
    py::setattr(self, "mainTovarinModel",
                g["Model"](self.attr("python_objective_function"), self.attr("c"), py::arg("params") = params,
                           py::arg("key") = key, py::arg("verbose") = verbose));
}

// Only P and X are checked here, because P_val and X_val may be None and are left to train_model.
// The call is not wrapped in guarded, so an exception from training reaches the caller as it was
// raised.
void compile(py::handle self, const ModuleGlobals& g, py::handle P, py::handle X, py::handle P_val,
             py::handle X_val) {
    py::object frame = g["pd"].attr("DataFrame");
    require(g, P, "P", kind::data_frame(frame));
    require(g, X, "X", kind::data_frame(frame));
    // Announced after the checks, so the message appears only for tables of the right type.
    g.info(self.attr("verbose"), "Compilation started.");
    self.attr("mainTovarinModel").attr("train_model")(P, X, P_val, X_val);
}

void load_from_string(py::handle self, const ModuleGlobals& g, py::handle model_str) {
    // Checked outside guarded, so a wrong type is reported as such and not as a failed load with a
    // failure record.
    require(g, model_str, "model", kind::string);
    // The core model replaces its parts only once all of them have loaded,
    // so a failure here leaves it as it was.
    guarded(g, self.attr(kKeyField), cat("Loading failed. Please contact ", settings::support_address),
            OnInterrupt::report, [&] {
                // load_from_string has no result to pass on; None is returned only to give guarded
                // a Python object, which is then dropped.
                self.attr("mainTovarinModel").attr("load_from_string")(model_str);
                return py::none();
            });
}

}  // namespace

void define_shell(py::handle cls, const ModuleGlobals& g) {
    // One default for every call, never changed here.
    py::dict no_params;
    // A call without params hands this very dict to the core model, so an entry added to it
    // anywhere would show up in later instances built without params.
    add_method(
        cls, "__init__",
        [g](py::object self, py::object objective, py::object c, py::object verbose, py::object key,
            py::object params) { construct(self, g, objective, c, verbose, key, params); },
        py::arg("python_objective_function"), py::arg("c"), py::arg("verbose"), py::arg("key"),
        py::arg("params") = no_params,
        "Keeps the arguments and makes the core Model that learns the problem.\n\n"
        "Args:\n"
        "    python_objective_function (object with get_decision_vars(p, c)): the objective object whose\n"
        "        get_decision_vars(p, c) declares the variables.\n"
        "    c (dict): the constants.\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key.\n"
        "    params (dict, default {}): the training settings of the core Model.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when key is not a non-empty str or\n"
        "        params is not a dict, or from the core Model's own checks of params.");
    // Needs no module globals, unlike the loading method, so the lambda captures nothing.
    add_method(cls, "to_string", [](py::object self) { return self.attr("mainTovarinModel").attr("to_string")(); },
               "The model's text: the text of its core Model, unchanged.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    add_method(
        cls, "load_from_string",
        [g](py::object self, py::object model_str) { load_from_string(self, g, model_str); }, py::arg("model_str"),
        "Restores the core model from a to_string text; a failed load changes nothing.\n\n"
        "Args:\n"
        "    model_str (str): a to_string text.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when model_str is not a str; for any other\n"
        "        failure, after showing \"Loading failed. Please contact\" and the support address and filing a\n"
        "        failure record under the key.");
    // P_val and X_val have no defaults: a caller without validation data has to pass None for
    // both.
    add_method(
        cls, "compile",
        [g](py::object self, py::object P, py::object X, py::object P_val, py::object X_val) {
            compile(self, g, P, X, P_val, X_val);
        },
        py::arg("P"), py::arg("X"), py::arg("P_val"), py::arg("X_val"),
        "Trains the learned model on instances P and chosen solutions X.\n\n"
        "Args:\n"
        "    P (pandas.DataFrame): the instances, aligned with X row by row.\n"
        "    X (pandas.DataFrame): the chosen solutions.\n"
        "    P_val (pandas.DataFrame or None): validation instances, or None to split off a shuffled share of\n"
        "        the rows.\n"
        "    X_val (pandas.DataFrame or None): validation solutions, or None likewise.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when P or X is not a DataFrame; other\n"
        "        failures are those of the core Model's train_model.");
    // All arguments are taken as plain Python objects, so use_saved and alpha reach the core model
    // unconverted and are passed by position, in this order.
    add_method(
        cls, "get_value",
        [](py::object self, py::object p, py::object x, py::object use_saved, py::object alpha) {
            return self.attr("mainTovarinModel").attr("get_value")(p, x, use_saved, alpha);
        },
        py::arg("p"), py::arg("x"), py::arg("use_saved") = false, py::arg("alpha") = 0.0,
        "The learned estimate of a solution's value for an instance, as the core Model's get_value gives it.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    x (dict): the solution.\n"
        "    use_saved (bool, default False): passed on to the core Model.\n"
        "    alpha (float, default 0.0): passed on to the core Model.\n\n"
        "Returns:\n"
        "    tuple[float, float]: (value, pyomo_value).");
}

}  // namespace tovarin::data_bridge
