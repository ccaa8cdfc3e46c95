// tovarin.optimization.Finetuning.Finetuning: the best of four preference
// trainings of the core surrogate model, over one decision variable.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/model_text.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "bind/python/model_repr.hpp"

#include <vector>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Trains several core models on preferences and keeps the most accurate one. compile checks its
// input, cuts chosen and alternative solutions down to the column var, trains a fresh core model
// for each type and repetition, and stores the winner and its type on the instance. core_model
// builds the models both for training and for loading, so the two paths share the instance's
// settings. The text methods agree on their fields through kTextFields. The objective object and c
// must be set before compile, and a model must be trained or loaded before to_string.
const char* const kDoc =
    "Trains the four preference-training types of the core surrogate model (num_repetitions times each) on "
    "solutions users chose over alternatives, and keeps the one with the best validation accuracy.\n\n"
    "The objective object python_objective_function must declare only the variable `var`: the models see the "
    "chosen solutions reduced to that one column, and every declared variable must be a column of them.\n"
    "\n"
    "Attributes:\n"
    "    verbose: the output level.\n"
    "    key (str): the account key.\n"
    "    params (dict): the core Model settings.\n"
    "    var (str): the one variable the models see.\n"
    "    maximize (bool): whether the objective is maximised.\n"
    "    num_repetitions (int): trainings of each type.\n"
    "    best_finetuned_type (int): the type of the best model.\n"
    "    finetunedModel: the best core Model; None until compile or load_from_string.\n"
    "    python_objective_function: the objective object, or None.\n"
    "    c: the constants, or None.\n"
    "\n"
    "Args:\n"
    "    verbose (int): the output level.\n"
    "    key (str): the account key.\n"
    "    params (dict, default {}): the training settings of each core Model.\n"
    "    var (str, default \"\"): the one decision variable the models learn.\n"
    "    maximize (bool, default True): whether the objective is maximised.\n"
    "    num_repetitions (int, default 1): how often each training type is trained, at least 1.\n"
    "    python_objective_function (object or None, default None): the objective object; needed before\n"
    "        compile.\n"
    "    c (dict or None, default None): the constants; needed before compile.";

// Settings are read from the instance at each call, so an objective object or c assigned after
// construction takes effect at the next compile or load. mode and maximize are parameters because
// compile takes them from its loop and the instance, while loading takes them from the stored
// text.
py::object core_model(const ModuleGlobals& g, py::handle self, py::handle mode, py::handle maximize) {
    return g["Model"](py::arg("params") = self.attr("params"), py::arg("key") = self.attr("key"),
                      py::arg("verbose") = self.attr("verbose"), py::arg("finetuning_mode") = mode,
                      py::arg("maximize") = maximize,
                      py::arg("python_objective_function") = self.attr("python_objective_function"),
                      py::arg("c") = self.attr("c"));
}

// Checks num_repetitions alone and stores the rest as given. The objective object and c may still
// be None here; compile is where they become necessary.
void construct(const ModuleGlobals& g, py::handle self, py::handle verbose, py::handle key, py::handle params,
               py::handle var, py::handle maximize, py::handle num_repetitions, py::handle objective, py::handle c) {
    // The type is checked first, because comparing a str with 1 would raise Python's own TypeError
    // in place of this message.
    require(g, num_repetitions, "num_repetitions", kind::int_);
    // At least 1 is needed since compile multiplies its list of types by this number: 0 would
    // leave nothing to train and no model to choose.
    g.check(compare(num_repetitions, py::int_(1), Py_GE),
            cat("'num_repetitions' must be >= 1, but got ", num_repetitions));
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "key", key);
    py::setattr(self, "params", params);
    py::setattr(self, "var", var);
    py::setattr(self, "maximize", maximize);
    py::setattr(self, "num_repetitions", num_repetitions);
    // 0 is also a real training type, so this field cannot tell whether anything was trained;
    // finetunedModel being None does.
    py::setattr(self, "best_finetuned_type", py::int_(0));
    py::setattr(self, "finetunedModel", py::none());
    py::setattr(self, "python_objective_function", objective);
    py::setattr(self, "c", c);
}

// Checks the containers' types before compile indexes into them. Lengths are compared later, and
// the keys of the alternatives are not looked at here: one without var raises KeyError when
// compile reduces it.
void check_types(const ModuleGlobals& g, py::handle P, py::handle X_complete, py::handle A_complete, py::handle Obj_X,
                 py::handle Obj_A) {
    py::object frame = g["pd"].attr("DataFrame");
    require(g, P, "P", kind::data_frame(frame));
    require(g, X_complete, "X_complete", kind::data_frame(frame));
    require(g, A_complete, "A_complete", kind::list);
    for (py::handle entry : A_complete) {
        g.check(is_list(entry),
                cat("'A_complete' must be a list of lists, but it contained an item of type ", type_text(entry)));
        // An empty inner list passes, so an instance may come without alternatives.
        for (py::handle alternative : entry)
            g.check(is_dict(alternative),
                    cat("'A_complete' must be a list of lists of dicts, but it contained an item of type ",
                        type_text(alternative)));
    }
    require(g, Obj_X, "Obj_X", kind::list);
    require(g, Obj_A, "Obj_A", kind::list);
}

// The first position of the largest accuracy, NaN counting lowest: a model
// never validated must not win. All NaN: the first.
std::size_t best_position(const std::vector<py::object>& accuracies) {
    std::size_t best = 0;
    // Kept apart from best, whose starting value 0 may point at a NaN. Since 0.7 > NaN is false, a
    // NaN in first place would otherwise never be replaced.
    bool found = false;
    for (std::size_t i = 0; i < accuracies.size(); ++i) {
        const py::object& a = accuracies[i];
        // a != a through the comparison itself: the truth test of a
        // comparison shortcuts identical objects, and a NaN is itself.
        if (comparison(a, a, Py_NE).cast<bool>()) continue;
        // Strictly greater, so the earlier model wins a tie. For [NaN, 0.7, 0.9, 0.9], position 0
        // is skipped, 1 is taken as the first number, 2 replaces it and 3 does not: the result is
        // 2.
        if (!found || compare(a, accuracies[best], Py_GT)) {
            best = i;
            found = true;
        }
    }
    return best;
}

// Checks, reduces the data, trains all models and only then writes to the instance, so an
// exception on the way leaves an earlier best model and its type in place.
void compile(const ModuleGlobals& g, py::handle self, py::handle P, py::handle X_complete, py::handle A_complete,
             py::handle Obj_X, py::handle Obj_A) {
    check_types(g, P, X_complete, A_complete, Obj_X, Obj_A);

    py::object var = self.attr("var");
    // Indexing with a one-element list keeps X a DataFrame, where the bare name would give a
    // Series. A table without that column raises KeyError.
    py::list columns;
    columns.append(var);
    py::object X = X_complete[columns];
    py::list A;
    // Builds new lists and dicts, so the caller's alternatives stay untouched, and keeps their
    // order, so entry i still belongs to row i of P. With var "x", [{"x": 1, "y": 2}] becomes
    // [{"x": 1}].
    for (py::handle entry : A_complete) {
        py::list reduced;
        for (py::handle alternative : entry) {
            py::dict only;
            only[var] = alternative[var];
            reduced.append(only);
        }
        A.append(reduced);
    }

    auto length = [](py::handle h) { return py::int_(py::len(h)); };
    // Everything is measured against Obj_A, which makes all the lengths equal to each other as
    // well. Five rows in P and four entries in Obj_A give "Shape mismatch of 'Obj_A' and 'P': 4
    // vs. 5". Only outer lengths are compared, not the number of alternatives per instance.
    auto same_length = [&](const char* name, py::handle other) {
        g.check(py::len(Obj_A) == py::len(other), cat("Shape mismatch of 'Obj_A' and '", name, "': ", length(Obj_A),
                                                      " vs. ", length(other)));
    };
    same_length("P", P);
    same_length("X", X);
    same_length("Obj_X", Obj_X);
    same_length("A", A);
    // Tested on each compile and not in the constructor, since both attributes may be assigned in
    // between.
    g.check(!self.attr("python_objective_function").is_none(),
            "'python_objective_function' must be set before compile, but got None");
    g.check(!self.attr("c").is_none(), "'c' must be set before compile, but got None");

    py::list base;
    for (int type = 0; type < 4; ++type) base.append(type);
    // Python's list repetition: with num_repetitions 2 the list is [0, 1, 2, 3, 0, 1, 2, 3], so
    // each type is trained once before any is trained again. The result is a new reference, or
    // null with a Python error set; hence the test before reinterpret_steal takes ownership.
    PyObject* repeated = PyNumber_Multiply(base.ptr(), self.attr("num_repetitions").ptr());
    if (repeated == nullptr) throw py::error_already_set();
    auto model_list = py::reinterpret_steal<py::object>(repeated);
    py::object count = length(model_list);
    py::object key = self.attr("key");
    py::object verbose = self.attr("verbose");
    // Run parallel to model_list: position k in each belongs to the same training. All trained
    // models stay in memory until the best is known.
    std::vector<py::object> models, accuracies;
    py::ssize_t i = 0;
    for (py::handle type : model_list) {
        py::int_ number(++i);
        // A new core model for every training, so no run continues from the weights of another.
        py::object model = core_model(g, self, type, self.attr("maximize"));
        models.push_back(model);
        g.info(verbose, cat("Started to train model ", number, " / ", count, " with training procedure type ", type));
        // The two None stand where P_val and X_val go, so no validation tables are supplied; the
        // preference data follows by position.
        py::object accuracy = model.attr("train_model")(P, X, py::none(), py::none(), A, Obj_X, Obj_A);
        // None could not be ordered against a number later on. Counted as 0, such a model loses to
        // any positive accuracy but still ranks above NaN, and the loop goes on with the next
        // training.
        if (accuracy.is_none()) {
            g["error_log"](key, "Finetuning: accuracy is None. KeyboardInterrupt?");
            accuracy = py::int_(0);
        }
        g.info(verbose, cat("Accuracy of model ", number, ": ", accuracy));
        accuracies.push_back(accuracy);
    }
    const std::size_t best = best_position(accuracies);
    // The position gives both the type and the model. With two repetitions, position 5 is type 1
    // in its second round, and the message below calls it model 6, as the messages count from 1.
    py::object best_type = model_list[py::int_(best)];
    py::object best_model = models.at(best);
    // The type and the model are set together because to_string stores the type and loading passes
    // it to core_model as the mode.
    py::setattr(self, "best_finetuned_type", best_type);
    py::setattr(self, "finetunedModel", best_model);
    g.info(verbose, cat("Best model is model ", py::int_(best + 1)));
    g.info(verbose, "Fine-tuning successfully completed");
}

// The order matters: stored_core_model picks its values by position, so a field added or moved
// here must be matched there. Defined at namespace scope, the list's array lives as long as the
// program, and the method lambdas can use it at any time.
constexpr std::initializer_list<const char*> kTextFields = {"var", "maximize", "best_finetuned_type"};

// The text's core model: the best training type's, with the stored sense
// (fields in the order of kTextFields).
py::object stored_core_model(const ModuleGlobals& g, py::handle self, const std::vector<py::object>& fields) {
    // Index 2 is the training type and index 1 the sense. The other settings, including the
    // objective object and c, come from the instance being loaded into, as they are not among the
    // stored fields.
    return core_model(g, self, fields[2], fields[1]);
}

// Attaches the methods to the new class. The lambdas hold their own copy of g, so they outlast the
// module's initialisation.
void define_class(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "FinetuningModel");
    add_model_repr(cls, {shown_attribute("var"), shown_attribute("best_finetuned_type"), shown_held("trained", "finetunedModel", py::bool_(false))});
    cls.attr("__doc__") = kDoc;
    // A call without params gets a dict of its own.
    py::object omitted = builtin("object")();
    // The default is a unique object recognised by identity, so only a missing params becomes a
    // new empty dict; an explicit None is stored as None. The text "{}" is what the signature
    // shows in place of that object.
    add_method(
        cls, "__init__",
        [g, omitted](py::object self, py::object verbose, py::object key, py::object params, py::object var,
                     py::object maximize, py::object num_repetitions, py::object objective, py::object c) {
            construct(g, self, verbose, key, params.is(omitted) ? py::dict() : params, var, maximize, num_repetitions,
                      objective, c);
        },
        py::arg("verbose"), py::arg("key"), py::arg_v("params", omitted, "{}"), py::arg("var") = "",
        py::arg("maximize") = true, py::arg("num_repetitions") = 1, py::arg("python_objective_function") = py::none(),
        py::arg("c") = py::none(),
        "Keeps the settings; nothing is trained yet.\n\n"
        "Args:\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key.\n"
        "    params (dict, default {}): the training settings of each core Model.\n"
        "    var (str, default \"\"): the one decision variable the models learn.\n"
        "    maximize (bool, default True): whether the objective is maximised.\n"
        "    num_repetitions (int, default 1): how often each training type is trained, at least 1.\n"
        "    python_objective_function (object or None, default None): the objective object; needed before\n"
        "        compile.\n"
        "    c (dict or None, default None): the constants; needed before compile.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when num_repetitions is not an int >= 1.");
    add_method(
        cls, "compile",
        [g](py::object self, py::object P, py::object X_complete, py::object A_complete, py::object Obj_X,
            py::object Obj_A) { compile(g, self, P, X_complete, A_complete, Obj_X, Obj_A); },
        py::arg("P"), py::arg("X_complete"), py::arg("A_complete"), py::arg("Obj_X"), py::arg("Obj_A"),
        "Trains each of the four preference-training types num_repetitions times; keeps the best core Model.\n\n"
        "The best is the one with the highest validation accuracy.\n\n"
        "Args:\n"
        "    P (pandas.DataFrame): the instances.\n"
        "    X_complete (pandas.DataFrame): the chosen solutions; reduced to the column var.\n"
        "    A_complete (list): per instance a list of alternative solution dicts.\n"
        "    Obj_X (list): the objective values of the chosen solutions.\n"
        "    Obj_A (list): the objective values of the alternative solutions.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when a check fails; a core Model's own\n"
        "        failure reaches the caller.");
    // Writes with the same kTextFields that load_from_string reads with, which keeps both sides in
    // step.
    add_method(cls, "to_string", [g](py::object self) { return wrapper_model_text(g, self, kTextFields); },
               "The model as a JSON text: var, maximize, the best training type and the retained core Model's text.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.\n\n"
               "Raises:\n"
               "    AttributeError: before compile or load_from_string.");
    add_method(cls, "load_from_string",
               [g](py::object self, py::object model) {
                   // The stored fields come back as a vector, and the callback turns them into a
                   // core model with the stored type and sense.
                   load_wrapper_model_text(g, self, model, kTextFields, [&](const std::vector<py::object>& fields) {
                       return stored_core_model(g, self, fields);
                   });
               },
               py::arg("model"),
               "Restores the model from a to_string text.\n\n"
               "Args:\n"
               "    model (str): a to_string text.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when model is not a str; for any other\n"
               "        failure, after showing \"Loading failed. Please contact\" and the support address and filing a\n"
               "        failure record under the key.");
    // Preference models change no Pyomo model: the correction lives in the
    // learned model alone.
    add_method(cls, "add_finetuning", [](py::object, py::object, py::object) {}, py::arg("p"),
               py::arg("pyomo_model"),
               "Leaves pyomo_model unchanged: a preference model corrects the learned model only.\n\n"
               "Args:\n"
               "    p (dict): the instance.\n"
               "    pyomo_model (pyomo.environ.ConcreteModel): the Pyomo model.\n\n"
               "Returns:\n"
               "    None.");
}

}  // namespace

// The imports precede the class because its methods find "Model", "pd" and "error_log" by these
// names when they run.
TOVARIN_MODULE(Finetuning, m) {
    import_names(m, "tovarin.optimization.TovarinModel.CoreModel", {"Model"});
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_as(m, "json", "json");
    import_as(m, "os", "os");
    import_as(m, "traceback", "traceback");
    import_names(m, "tovarin.utils.utils", {"error", "assert_error", "info", "error_log"});
    ModuleGlobals g(m);
    define_class(m, g);
}
