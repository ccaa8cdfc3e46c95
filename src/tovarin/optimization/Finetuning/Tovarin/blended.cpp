// The blended model's state, its text form and its training.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/model_text.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Finetuning/Tovarin/parts.hpp"

namespace tovarin::blended {
namespace {
using namespace tovarin::bind;

// What the constructor writes into the caller's params before the core model
// reads them: two-literal clauses, and the split and smoothing this model
// trains with unless the caller chose others.
bool holds(py::handle params, const char* name) {
    // PySequence_Contains gives 1, 0 or -1, where -1 means that a Python error is pending. On a
    // dict it looks at the keys.
    const int found = PySequence_Contains(params.ptr(), py::str(name).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Changes the dict in place. The first setting overwrites what the caller gave, while the other
// two only fill gaps: num_reasoning_cycles 5 with buffer 0.1 ends as 2 and 0.1, with
// train_val_split 0.85 added.
void prepare_params(py::handle params) {
    params[py::str("num_reasoning_cycles")] = py::int_(2);
    if (!holds(params, "train_val_split")) params[py::str("train_val_split")] = py::float_(0.85);
    if (!holds(params, "buffer")) params[py::str("buffer")] = py::float_(0.05);
}

// Reads the objective, constants, key and verbosity from self rather than taking them as
// arguments, so these attributes must be set before the call. Both construction and loading go
// through here, which keeps the two core models built alike.
py::object core_model(const ModuleGlobals& g, py::handle self, py::handle params) {
    return g["Model"](self.attr("python_objective_function"), self.attr("c"), py::arg("params") = params,
                      py::arg("key") = self.attr("key"), py::arg("verbose") = self.attr("verbose"));
}

// The attributes come first because core_model reads them back from self. If building the core
// model raises, they are already set but finetunedModel is not.
void construct(const ModuleGlobals& g, py::handle self, py::handle objective, py::handle c, py::handle maximize,
               py::handle verbose, py::handle key, py::handle main_model_type, py::handle params) {
    py::setattr(self, "python_objective_function", objective);
    py::setattr(self, "c", c);
    py::setattr(self, "maximize", maximize);
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "key", key);
    py::setattr(self, "mainModelType", main_model_type);
    // A weight this small leaves the blend almost wholly to the learned term, which gets 1 -
    // 0.00001 = 0.99999, until optimize_alpha or a loaded text sets another alpha.
    py::setattr(self, "alpha", py::float_(1e-05));
    prepare_params(params);
    py::setattr(self, "finetunedModel", core_model(g, self, params));
}

// A text's core model: built as a new one is, before the text loads into it.
py::object fresh_core_model(const ModuleGlobals& g, py::handle self) {
    // Starts from an empty dict, so the defaults of prepare_params apply here even if the
    // constructor was given other settings.
    py::dict params;
    prepare_params(params);
    return core_model(g, self, params);
}

// Hands the data set's instances P and solutions X to the core model's train_model, which trains
// the existing finetunedModel object in place. alpha is not touched, so choosing it is a separate
// call to optimize_alpha.
py::object compile(const ModuleGlobals& g, py::handle self, py::handle dataset, py::handle p_vars_finetuning) {
    // Outside the try, so a wrong argument is refused before the data set is read.
    require(g, p_vars_finetuning, "p_vars_finetuning", kind::list);
    try {
        // Reading the data set is inside the try as well, so an interrupt during get_P or get_X
        // ends the call as quietly as one during training.
        py::object P = dataset.attr("get_P")();
        py::object X = dataset.attr("get_X")();
        py::object frame = g["pd"].attr("DataFrame");
        // Both must be data frames before their shape is read below.
        require(g, P, "P", kind::data_frame(frame));
        require(g, X, "X", kind::data_frame(frame));
        py::object rows_P = P.attr("shape")[py::int_(0)];
        py::object rows_X = X.attr("shape")[py::int_(0)];
        // Each row of P is one instance and the same row of X its chosen solution, so 100 rows
        // against 99 would leave an instance without a partner.
        g.check(equals(rows_P, rows_X),
                cat("'P' and 'X' must have the same number of rows, but got ", rows_P, " vs ", rows_X));
        self.attr("finetunedModel").attr("train_model")(P, X, py::arg("p_vars_finetuning") = p_vars_finetuning);
    } catch (py::error_already_set& e) {
        // Only an interrupt is swallowed. Failed checks and errors from the core model pass
        // through the same handler and are rethrown unchanged.
        if (!is_interrupt(e)) throw;
        // The output level is a fixed 1 here, not self.verbose.
        g.info(py::int_(1), "Training interrupted by user.");
    }
    return py::none();
}

}  // namespace

// Adds the constructor, the text form and training to the class. The lambdas capture g by value
// because they live on in the class after this function has returned.
void define_model(py::handle cls, const ModuleGlobals& g) {
    // A call without params gets a dict of its own; the marker tells an
    // omitted argument from any value a caller can pass.
    py::object omitted = builtin("object")();
    // The marker is compared by identity, so an explicit None is not taken for an omitted argument
    // and goes on to prepare_params as it is. The "{}" is only the text shown in the signature;
    // the dict itself is made anew in each call, so that the settings written into it cannot leak
    // into the next model.
    add_method(
        cls, "__init__",
        [g, omitted](py::object self, py::object objective, py::object c, py::object maximize, py::object verbose,
                     py::object key, py::object main_model_type, py::object params) {
            construct(g, self, objective, c, maximize, verbose, key, main_model_type,
                      params.is(omitted) ? py::dict() : params);
        },
        py::arg("python_objective_function"), py::arg("c"), py::arg("maximize"), py::arg("verbose"), py::arg("key"),
        py::arg("mainModelType"), py::arg_v("params", omitted, "{}"),
        "Keeps the arguments, sets alpha to 1e-05 and builds the core Model.\n\n"
        "Args:\n"
        "    python_objective_function (object): the objective object, with get_decision_vars.\n"
        "    c (dict): the constants.\n"
        "    maximize (bool): whether the objective is maximised (its truth value counts).\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key.\n"
        "    mainModelType (int): the kind of main model being fine-tuned.\n"
        "    params (dict, default {}): the core Model's settings, written into as it is given:\n"
        "        num_reasoning_cycles becomes 2, train_val_split 0.85 and buffer 0.05 unless given.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding' from the core Model, which reports its own failures\n"
        "        (\"Init failed. Please contact\" and the support address).");
    // The list of names saved beside the core model must stay the same as the one in
    // load_from_string; a further attribute has to be added to both.
    add_method(cls, "to_string", [g](py::object self) { return wrapper_model_text(g, self, {"alpha"}); },
               "The model as a JSON text: alpha and the text of its core Model.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    // The callback builds the core model from this object's own objective, constants, key and
    // verbosity, so the text must be loaded into an object that already has them. It captures self
    // by reference and is valid only while this call runs.
    add_method(cls, "load_from_string",
               [g](py::object self, py::object model) {
                   load_wrapper_model_text(g, self, model, {"alpha"},
                                           [&](const std::vector<py::object>&) { return fresh_core_model(g, self); });
               },
               py::arg("model"),
               "Restores alpha and the core Model from a to_string text.\n\n"
               "Args:\n"
               "    model (str): a to_string text.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when model is not a str; for any other\n"
               "        failure, after showing \"Loading failed. Please contact\" and the support address and filing a\n"
               "        failure record under the key.");
    // Uses the same marker as the constructor, so a call without p_vars_finetuning gets a new
    // empty list, which passes the list check in compile. An explicit None reaches that check as
    // None.
    add_method(
        cls, "compile",
        [g, omitted](py::object self, py::object dataset, py::object p_vars_finetuning) {
            return compile(g, self, dataset, p_vars_finetuning.is(omitted) ? py::list() : p_vars_finetuning);
        },
        py::arg("dataset"), py::arg_v("p_vars_finetuning", omitted, "[]"),
        "Trains the core Model on the instances and chosen solutions of a data set.\n\n"
        "Ctrl-C prints \"Training interrupted by user.\" and returns None.\n\n"
        "Args:\n"
        "    dataset (tovarin.optimization.Data.Dataset): the user-front data set, read through get_P and get_X.\n"
        "    p_vars_finetuning (list, default []): the instance columns the model reads; empty for all columns.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
}

}  // namespace tovarin::blended
