// DataBridgeModel's constructor, training, text and valuation: checks of its
// own, everything else forwarded to the core model as it stands.
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/DataBridge/parts.hpp"

namespace tovarin::data_bridge {
using namespace tovarin::bind;

namespace {

void construct(py::handle self, const ModuleGlobals& g, py::object objective, py::object c, py::object verbose,
               py::object key, py::object params) {
    check_account_key(g, key);
    require(g, params, "params", kind::dict);
    py::setattr(self, "python_objective_function", objective);
    py::setattr(self, "c", c);
    py::setattr(self, kKeyField, key);
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "mainTovarinModel",
                g["Model"](self.attr("python_objective_function"), self.attr("c"), py::arg("params") = params,
                           py::arg("key") = key, py::arg("verbose") = verbose));
}

void compile(py::handle self, const ModuleGlobals& g, py::handle P, py::handle X, py::handle P_val,
             py::handle X_val) {
    py::object frame = g["pd"].attr("DataFrame");
    require(g, P, "P", kind::data_frame(frame));
    require(g, X, "X", kind::data_frame(frame));
    g.info(self.attr("verbose"), "Compilation started.");
    self.attr("mainTovarinModel").attr("train_model")(P, X, P_val, X_val);
}

void load_from_string(py::handle self, const ModuleGlobals& g, py::handle model_str) {
    require(g, model_str, "model", kind::string);
    // The core model replaces its parts only once all of them have loaded,
    // so a failure here leaves it as it was.
    guarded(g, self.attr(kKeyField), cat("Loading failed. Please contact ", settings::support_address),
            OnInterrupt::report, [&] {
                self.attr("mainTovarinModel").attr("load_from_string")(model_str);
                return py::none();
            });
}

}  // namespace

void define_shell(py::handle cls, const ModuleGlobals& g) {
    // One default for every call, never changed here.
    py::dict no_params;
    add_method(
        cls, "__init__",
        [g](py::object self, py::object objective, py::object c, py::object verbose, py::object key,
            py::object params) { construct(self, g, objective, c, verbose, key, params); },
        py::arg("python_objective_function"), py::arg("c"), py::arg("verbose"), py::arg("key"),
        py::arg("params") = no_params);
    add_method(cls, "to_string", [](py::object self) { return self.attr("mainTovarinModel").attr("to_string")(); },
               "The model's text: the text of its core Model, unchanged. Returns a str.");
    add_method(
        cls, "load_from_string",
        [g](py::object self, py::object model_str) { load_from_string(self, g, model_str); }, py::arg("model_str"),
        "Restores the core model from a to_string text.\n\n"
        "model_str (str). Returns None. Any other failure shows \"Loading failed.\n"
        "Please contact\" and the support address, files a failure record under key\n"
        "and raises Exception(\"InternalErrorForwarding\"). A failed load changes\n"
        "nothing.");
    add_method(
        cls, "compile",
        [g](py::object self, py::object P, py::object X, py::object P_val, py::object X_val) {
            compile(self, g, P, X, P_val, X_val);
        },
        py::arg("P"), py::arg("X"), py::arg("P_val"), py::arg("X_val"),
        "Trains the learned model on instances P and chosen solutions X.\n\n"
        "P, X (pandas DataFrames, aligned row by row); P_val, X_val (validation data,\n"
        "or None to split off a shuffled share of the rows). Returns None. Failures\n"
        "are those of the core Model's train_model.");
    add_method(
        cls, "get_value",
        [](py::object self, py::object p, py::object x, py::object use_saved, py::object alpha) {
            return self.attr("mainTovarinModel").attr("get_value")(p, x, use_saved, alpha);
        },
        py::arg("p"), py::arg("x"), py::arg("use_saved") = false, py::arg("alpha") = 0.0,
        "The learned estimate of a solution's value for an instance.\n\n"
        "p (dict or pandas Series); x (solution dict); use_saved (bool, default\n"
        "False); alpha (float, default 0.0). Returns (value, pyomo_value), as the\n"
        "core Model's get_value.");
}

}  // namespace tovarin::data_bridge
