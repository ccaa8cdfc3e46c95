// The facade's working operations: solutions with the pool parameters set,
// temporary variants of the main model made from requests, questions to the
// main model and the report creator's metric calls. get_solutions,
// adjust_model and the model call of ask answer a failure with its traceback
// text instead of raising it.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/text.hpp"
#include "bind/python/traceback.hpp"
#include "tovarin/optimization/User/Interface/parts.hpp"

namespace tovarin::interface {
using namespace tovarin::bind;

namespace {

// Solves the active model, files its temporary variants and switches between them, and passes
// questions and metric requests on to other objects. A variant starts as a copy of the main model
// made through a scratch file, is adjusted, and is stored in list_of_temp_models as text beside
// its request; load_temp_model rebuilds a model from that text. The attribute temp_model holds the
// one variant in use, and get_solutions finds it through get_model. A variant becomes active only
// after the steps that build it have succeeded. The numbers in variant names run up to the limit
// set here.
constexpr int kLastTempModelNumber = 9998;
// A fixed name is enough because each call writes it into a new folder of its own.
constexpr const char* kScratchName = "user_adjusted_model_temp.tovarin_model";

// Runs the body and hands back either its result or, for a Python error, the traceback as a str.
// Callers of the Python methods therefore have to look at the returned value to notice such a
// failure.
py::object answered(const std::function<py::object()>& body) {
    return run_answered(body, [](py::error_already_set& caught) -> py::object {
        return py::str(traceback_text_with_caller(caught));
    });
}

bool is_number_or_none(py::handle h) { return h.is_none() || is_number(h); }
constexpr ArgumentKind kTimeLimitKind{"a number or None", is_number_or_none};

py::object get_solutions(const ModuleGlobals& g, py::handle self, py::handle p, py::handle num_solutions,
                         py::handle time_limit, py::handle solver_params, py::handle live_progress,
                         py::handle saving_folder_path) {
    return answered([&] {
        g.check(is_dict(p) || isinstance_of(p, g["pd"].attr("Series")),
                type_rule_message("p", "of type dict or pd.Series", p));
        // The type checks come before the range checks, because comparing a str with 1, for
        // example, would raise Python's own error instead of the message meant for the user.
        require(g, num_solutions, "num_solutions", kind::int_);
        require(g, time_limit, "time_limit", kTimeLimitKind);
        require(g, saving_folder_path, "saving_folder_path", kind::string_or_none);
        g.check(compare(num_solutions, py::int_(1), Py_GE), cat("'num_solutions' must be >= 1, but got ", num_solutions));
        if (!time_limit.is_none())
            g.check(compare(time_limit, py::int_(0), Py_GT), cat("'time_limit' must be > 0, but got ", time_limit));

        // The caller's mapping, and the shared default, stay as they are.
        py::object params = g["copy"].attr("deepcopy")(solver_params);
        // Written after the copy, so the argument wins over the same entry in solver_params. With
        // num_solutions = 3 and {"PoolSolutions": 50, "MIPGap": 0.01} the model gets PoolSolutions
        // 3, PoolSearchMode 2 and MIPGap 0.01; with num_solutions = 1 the search mode is 0.
        params[py::str("PoolSolutions")] = num_solutions;
        params[py::str("PoolSearchMode")] = py::int_(compare(num_solutions, py::int_(1), Py_GT) ? 2 : 0);
        if (!time_limit.is_none()) params[py::str("time_limit")] = time_limit;

        // Goes through get_model and not the model attribute, so an active variant is solved in
        // place of the main model. Without a main model this raises, and the caller gets the
        // traceback text.
        py::object model = self.attr("get_model")();
        py::object data = model.attr("optimize")(p, num_solutions, py::arg("solver_params") = params,
                                                 py::arg("live_progress") = live_progress);
        // A result without solutions is returned without calling the report creator. An error
        // while the reports are written makes the answer a traceback text, even when the solve
        // itself succeeded.
        if (py::len(data.attr("list_of_x")) > 0)
            self.attr("reportCreator").attr("generate_reports")(data, saving_folder_path);
        return data;
    });
}

// The first free name "temp_model_<i>", i from 1, or None.
py::object free_name(py::handle mapping) {
    // The lowest gap is filled first: with temp_model_1 and temp_model_3 on file the result is
    // temp_model_2. The name of a deleted variant can therefore come back for a different one.
    for (int i = 1; i <= kLastTempModelNumber; ++i) {
        py::str name(cat("temp_model_", py::int_(i)));
        int taken = PySequence_Contains(mapping.ptr(), name.ptr());
        if (taken < 0) throw py::error_already_set();
        if (taken == 0) return std::move(name);
    }
    return py::none();
}

// A private folder of this call only (mkdtemp: 0700, made exclusively),
// removed before the call returns.
class ScratchFolder {
public:
    ScratchFolder() : path_(py::module_::import("tempfile").attr("mkdtemp")()) {}
    ~ScratchFolder() {
        // The destructor also runs while an error from saving, loading or adjusting unwinds the
        // stack. An exception leaving it would end the process, so both rmtree and the catch
        // swallow failures; a folder that cannot be removed then stays behind.
        try {
            py::module_::import("shutil").attr("rmtree")(path_, py::arg("ignore_errors") = true);
        } catch (...) {
        }
    }
    // A copy would remove the folder when it is destroyed, while the other object may still use
    // it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const py::object& path() const { return path_; }

private:
    py::object path_;
};

// Every step works on a local model: temp_model and the mapping change only
// once the new model is loaded, adjusted and written as text.
py::object adjust_model(const ModuleGlobals& g, py::handle self, py::handle user_request) {
    // The variant starts from the main model, even when another variant is active. Two requests in
    // a row give two separate variants, and the second does not contain the change made by the
    // first.
    return answered([&] {
        py::object main_model = self.attr("model");
        if (main_model.is_none()) utility_error(g)(kNoModel);
        // Has to live to the end of the body: its destructor deletes the folder that the save and
        // load below share.
        ScratchFolder scratch;
        py::object path = g["os"].attr("path").attr("join")(scratch.path(), kScratchName);
        // Saving and reloading yields a second model object, so the adjustment is made on that one
        // and not on the main model.
        main_model.attr("save")(path);
        // The facade's own key, never one read back from a model file.
        py::object adjusted = g["Model"](py::arg("key") = self.attr(kKeyField),
                                         py::arg("model_name") = main_model.attr("get_model_name")());
        adjusted.attr("load")(path);
        adjusted.attr("adjust_model")(user_request);
        py::object mapping = self.attr("list_of_temp_models");
        py::object name = free_name(mapping);
        // When the name is None nothing is filed. Otherwise to_string runs before the entry is
        // stored, so a failure there leaves the mapping and temp_model as they were. The text is
        // taken after the adjustment, so it includes the change.
        if (!name.is_none())
            mapping[name] = py::make_tuple(adjusted.attr("to_string")(), user_request);
        py::setattr(self, "temp_model", adjusted);
        return name;
    });
}

// entry unpacked into exactly two elements, as `a, b = entry` does.
std::pair<py::object, py::object> pair_of(py::handle entry) {
    // Going through tuple takes both forms an entry can have: the tuple filed by adjust_model and
    // the two-element list that comes back from an interface file.
    py::tuple items = builtin("tuple")(entry);
    if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        raise(PyExc_ValueError, cat("not enough values to unpack (expected 2, got ", py::int_(items.size()), ")"));
    return {items[0], items[1]};
}

// Rebuilds the variant from its filed text. Two kinds of miss are told apart: an empty mapping
// raises, while an unknown name only shows the names on file and gives None. An earlier active
// variant stays active in both cases.
py::object load_temp_model(const ModuleGlobals& g, py::handle self, py::handle key) {
    require(g, key, "key", kind::string);
    py::object mapping = self.attr("list_of_temp_models");
    if (py::len(mapping) == 0)
        utility_error(g)(
            "No temporary models are stored. Create a temporary model first before attempting to load one.");
    int known = PySequence_Contains(mapping.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 0) {
        // raise_exception is off so that the list of names can follow the message, which ends by
        // announcing it.
        utility_error(g)(cat("No temporary model with name ", key, ". Available models:"),
                         py::arg("raise_exception") = false);
        self.attr("print_all_temp_models")();
        return py::none();
    }
    auto [model_text, request] = pair_of(mapping[key]);
    py::object loaded = g["Model"](py::arg("key") = self.attr(kKeyField),
                                   py::arg("model_name") = self.attr("model").attr("get_model_name")());
    loaded.attr("load_from_string")(model_text);
    py::setattr(self, "temp_model", loaded);
    g.info(py::int_(1),
           cat("Successfully loaded the temporary model that encodes the following user request: ", request));
    return request;
}

py::object print_all_temp_models(const ModuleGlobals& g, py::handle self) {
    py::object print = g.lookup("print");
    py::object mapping = self.attr("list_of_temp_models");
    print("TEMP MODELS:\n");
    for (py::handle name : mapping) {
        // An entry that does not have exactly two elements raises here, after the entries before
        // it have been printed.
        auto [model_text, request] = pair_of(mapping[name]);
        print(cat("Key: '", name, "'"));
        print(cat("User request: ", request));
        print("");
    }
    return mapping;
}

// Uses the model attribute directly and not get_model, so the question goes to the main model even
// while a variant is active.
py::object ask(const ModuleGlobals& g, py::handle self, py::handle data, py::handle user_metrics,
               py::handle chat_so_far, py::handle summary_path, py::handle explanations) {
    py::object main_model = self.attr("model");
    if (main_model.is_none()) utility_error(g)(kNoModel);
    require(g, user_metrics, "user_metrics", kind::dict);
    require(g, chat_so_far, "chat_so_far", kind::string);
    require(g, explanations, "explanations", kind::string);
    return answered([&] {
        return main_model.attr("_Model__ask")(data, user_metrics, chat_so_far, summary_path, explanations);
    });
}

}  // namespace

void define_operations(py::handle cls, const ModuleGlobals& g) {
    // One default for every call; get_solutions works on a deep copy of it.
    py::dict no_solver_params;
    // The default of 3 is fixed here; changing default_num_solutions on an interface does not
    // alter it.
    add_method(
        cls, "get_solutions",
        [g](py::object self, py::object p, py::object num_solutions, py::object time_limit, py::object solver_params,
            py::object live_progress, py::object saving_folder_path) {
            return get_solutions(g, self, p, num_solutions, time_limit, solver_params, live_progress,
                                 saving_folder_path);
        },
        py::arg("p"), py::arg("num_solutions") = 3, py::arg("time_limit") = py::none(),
        py::arg("solver_params") = no_solver_params, py::arg("live_progress") = false,
        py::arg("saving_folder_path") = py::none(),
        "Solves the active model for an instance and has the report creator write reports on the solutions.\n"
        "\n"
        "The model gets a deep copy of solver_params with PoolSolutions = num_solutions, PoolSearchMode = 2 for\n"
        "more than one solution (else 0) and, when given, time_limit.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    num_solutions (int, default 3): solutions wanted, at least 1.\n"
        "    time_limit (int, float or None, default None): seconds, > 0; None keeps solver_params' own.\n"
        "    solver_params (dict, default {}): further solver options, not changed.\n"
        "    live_progress (bool, default False): publish progress files for the graphical front end (Gurobi).\n"
        "    saving_folder_path (str or None, default None): where the reports go; None prints them.\n"
        "\n"
        "Returns:\n"
        "    tovarin.optimization.Data.Data or str: the model's result, or the traceback text of any failure (a\n"
        "        failed argument check included, after its message was shown).");
    add_method(
        cls, "adjust_model", [g](py::object self, py::object user_request) { return adjust_model(g, self, user_request); },
        py::arg("user_request"),
        "Makes a temporary variant of the main model, adjusted to a request, files it and makes it active.\n"
        "\n"
        "Args:\n"
        "    user_request (str): the change wished, in natural language.\n"
        "\n"
        "Returns:\n"
        "    str or None: the variant's name \"temp_model_<i>\" (i from 1 to 9998); None when every name is taken\n"
        "        (the variant is active but not filed); or the traceback text of a failure, after which nothing\n"
        "        changed.");
    add_method(
        cls, "delete_temp_model",
        [](py::object self, py::object key) {
            // Python's own KeyError for an unknown name goes to the caller unchanged. After a
            // deletion the freed name is available to adjust_model again.
            if (PyObject_DelItem(self.attr("list_of_temp_models").ptr(), key.ptr()) < 0) throw py::error_already_set();
        },
        py::arg("key"),
        "Deletes a filed temporary model; an active one stays active.\n"
        "\n"
        "Args:\n"
        "    key (str): the temporary model's name.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    KeyError: no temporary model has that name.");
    add_method(
        cls, "ask",
        [g](py::object self, py::object data, py::object user_metrics, py::object chat_so_far, py::object summary_path,
            py::object explanations) {
            return ask(g, self, data, user_metrics, chat_so_far, summary_path, explanations);
        },
        py::arg("data"), py::arg("user_metrics"), py::arg("chat_so_far"), py::arg("summary_path"),
        py::arg("explanations"),
        "Passes a question with its context to the main model, which asks the language-model service.\n"
        "\n"
        "Args:\n"
        "    data (tovarin.optimization.Data.Data or None): the result the question is about.\n"
        "    user_metrics (dict): the user's report metrics.\n"
        "    chat_so_far (str): the conversation so far, the question included.\n"
        "    summary_path (str or None): a report summary file to include, if it exists.\n"
        "    explanations (str): explanations given so far.\n"
        "\n"
        "Returns:\n"
        "    str: the answer, or the traceback text of a failure of the model's call.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, with no main model or an argument of the\n"
        "        wrong type.");
    // The filed text stays in list_of_temp_models, so load_temp_model can bring the variant back.
    // A variant that got no name was not filed and cannot be brought back this way.
    add_method(cls, "reset_model", [](py::object self) { py::setattr(self, "temp_model", py::none()); },
        "Goes back to the main model: no temporary model is active any more.\n"
        "\n"
        "Returns:\n"
        "    None.");
    add_method(
        cls, "load_temp_model", [g](py::object self, py::object key) { return load_temp_model(g, self, key); },
        py::arg("key"),
        "Makes a filed temporary model the active one.\n"
        "\n"
        "Args:\n"
        "    key (str): the temporary model's name.\n"
        "\n"
        "Returns:\n"
        "    str or None: the request filed with it; None, after showing the names available, when no temporary\n"
        "        model has that name.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a key that is not a str or when no\n"
        "        temporary model is filed.");
    // Changes the caller makes to the returned dict change the stored variants as well.
    add_method(cls, "print_all_temp_models", [g](py::object self) { return print_all_temp_models(g, self); },
        "Prints the name and request of every filed temporary model.\n"
        "\n"
        "Returns:\n"
        "    dict: list_of_temp_models itself (not a copy).");
    // Here and in the two metric methods below, reportCreator is read at call time, so after a
    // load they work on the creator built from the file. Errors from it reach the caller as
    // exceptions, not as text.
    add_method(
        cls, "generate_metric_with_user_prompt",
        [](py::object self, py::object user_request) {
            return self.attr("reportCreator").attr("generate_metric_with_user_prompt")(user_request);
        },
        py::arg("user_request"),
        "Has the language model write a report metric for the active model (see ReportCreator).\n"
        "\n"
        "Args:\n"
        "    user_request (str): what the metric should measure.\n"
        "\n"
        "Returns:\n"
        "    str: \"\" on success, or the service's quota notice.");
    add_method(cls, "get_all_user_metric_names",
               [](py::object self) { return self.attr("reportCreator").attr("get_all_user_metric_names")(); },
                   "The names of the user's report metrics.\n"
                   "\n"
                   "Returns:\n"
                   "    list of str: the report creator's metric names.");
    add_method(
        cls, "delete_metric",
        [](py::object self, py::object name) { return self.attr("reportCreator").attr("delete_metric")(name); },
        py::arg("name"),
        "Deletes one report metric by name.\n"
        "\n"
        "Args:\n"
        "    name (str): the metric's name.\n"
        "\n"
        "Returns:\n"
        "    bool: whether a metric of that name was deleted.");
    add_method(
        cls, "recommendation",
        [g](py::object, py::object /*list_of_x*/) {
            utility_error(g)("This method will be available in a future version of tovarin AI toolkit.",
                             py::arg("raise_exception") = false);
        },
        py::arg("list_of_x"),
        "Not offered yet: shows that recommendations will come in a future version.\n"
        "\n"
        "Args:\n"
        "    list_of_x (list of dict): solutions (not used).\n"
        "\n"
        "Returns:\n"
        "    None.");
}

}  // namespace tovarin::interface
