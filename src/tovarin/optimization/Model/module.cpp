// Stand-in for the platform's user-front model tovarin.optimization.Model:
// just enough of Model to solve a Pyomo builder or a model learned from data
// through the solver front and hand back a Data result, to write itself as
// text (with the captured sources of the user's functions) and read it back,
// to take adjustments from the language-model service and to pass questions
// on to it. A model of an objective function alone is searched by the
// system's own tabu search. Loading it imports nothing heavy: the solver
// front, GurobiHooks, Pyomo, the tabu search and the data bridge are
// imported when they are used.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Model/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;
using namespace tovarin::model;

// The class is assembled at load time: each method is a thin lambda that hands self to a function
// of tovarin::model. There is no C++ object behind a model. Its whole state lives in Python
// attributes on self, which construct and compile write and the other methods work from.
TOVARIN_MODULE(Model, m) {
    m.doc() = "Stand-in for the platform's user-front model: compile a Pyomo builder or learn a model from data, "
              "optimize it through the solver front and get a Data result; its text carries the captured sources "
              "of the user's functions, which run at the next optimize after a load. A model of an objective "
              "function alone is searched by the tabu search. Adjustments and questions go to the language-model "
              "service that TOVARIN_LLM_URL names.";

    // These three names are bound in the module while it loads. Heavier modules must stay out of
    // this list and be imported inside the function that needs them, as objective_of and
    // learned_bridge do in compile.cpp.
    import_names(m, "tovarin.utils.utils", {"assert_error"});
    import_as(m, "tovarin.utils.utils", "utils");
    import_as(m, "os", "os");
    // g is a local of this load function, which returns long before a method is called. The
    // lambdas below therefore capture it by value; a capture by reference would dangle.
    ModuleGlobals g(m);
    // make_class returns a plain Python object, not a py::class_, so methods are attached one by
    // one through add_method and each lambda takes self as its explicit first parameter.
    py::object cls = make_class(m, "Model");
    // Only these three attributes are named for the repr, which leaves the account key out of
    // printed output and logs. construct sets model_name and solver but not kind, so a repr can be
    // asked for before kind exists.
    add_model_repr(cls, {shown_attribute("model_name"), shown_attribute("kind"), shown_attribute("solver")});
    // The attribute list in this text follows the code: construct writes the first five, key to c,
    // and compile writes the other ten, kind to adjustments. An attribute added to either function
    // belongs here too.
    cls.attr("__doc__") =
        "Stand-in user-front model: a Pyomo builder, a model learned from solved instances, or an objective\n"
        "function alone.\n"
        "\n"
        "A builder or a learned model solves an instance through the solver front\n"
        "(tovarin.optimization.Solver.solver); an objective function alone is searched by the system's tabu search\n"
        "(tovarin.optimization.Solver.TabuSearch), which spends the whole time limit.\n"
        "\n"
        "Build it, compile it once, then optimize it for instances; to_string/save and load_from_string/load\n"
        "carry it with the captured sources of the user's functions.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.\n"
        "    model_name (str): the model's name; for an objective function alone also the name of the search's\n"
        "        generated module (not an identifier, it leaves the search to its pure Python form).\n"
        "    solver (str or None, default None): \"gurobi\", \"highs\", \"scip\", \"couenne\", \"bonmin\",\n"
        "        \"ipopt\", ...; None takes HiGHS for a builder and Gurobi for a learned model. An objective\n"
        "        function alone takes no solver: the tabu search runs whatever is named here.\n"
        "\n"
        "Attributes:\n"
        "    key (str): the account key.\n"
        "    model_name (str): the model's name.\n"
        "    solver (str or None): the solver name; None chooses by the model's kind.\n"
        "    verbose (int): the output level, 1 until set_verbose.\n"
        "    c (dict): the constants passed to the user's functions.\n"
        "    kind: \"builder\", \"search\" or \"learned\": what compile was given; set by compile.\n"
        "    decision_vars_func: the decision-variable function given to compile.\n"
        "    pyomo_func: the Pyomo builder given to compile, or None.\n"
        "    obj_func: the objective function given to compile, or None.\n"
        "    sense: 1 (minimise) or -1 (maximise), as given to compile.\n"
        "    time_limit: the time limit given to compile.\n"
        "    objective: the objective object of a search or a learned model, else None.\n"
        "    data_bridge: the data bridge of a learned model, else None.\n"
        "    sources: the captured sources read from a text; None after compile.\n"
        "    adjustments: the variable fixes taken from the language-model service.";
    // Nothing is checked here: key, model_name and solver are stored as given, so an unknown
    // solver name raises no error at this point. Only solver may be left out.
    add_method(cls, "__init__",
               [](py::object self, py::object key, py::object model_name, py::object solver) {
                   // Each call gives the model a new dict for c, so constants are not shared
                   // between models. Calling __init__ again on a compiled model resets verbose to
                   // 1 and empties c, but leaves the attributes that compile wrote.
                   construct(self, key, model_name, solver);
               },
               py::arg("key"), py::arg("model_name"), py::arg("solver") = py::none(),
                   "Makes an empty, uncompiled model with verbose 1 and empty constants c.\n"
                   "\n"
                   "Args:\n"
                   "    key (str): the account key.\n"
                   "    model_name (str): the model's name.\n"
                   "    solver (str or None, default None): the solver name; None chooses by the model's kind. A\n"
                   "        model of an objective function alone is searched by the tabu search, whatever it names.");
    // The py::arg names are matched to the lambda's parameters by position. Since those are all
    // py::object, two names in the wrong order would still build and would silently swap the
    // values. kw_only stands before the first name, so callers cannot mix up the two kinds of
    // function by position. decision_vars_func is the only argument without a default.
    add_method(cls, "compile",
               [g](py::object self, py::object decision_vars_func, py::object pyomo_func, py::object obj_func,
                   py::object sense, py::object time_limit, py::object P, py::object X, py::object P_val,
                   py::object X_val, py::object params) {
                   // With only decision_vars_func and obj_func given, sense arrives as 1 and P and
                   // X as None: the checks pass, kind becomes kSearch and the objective is built
                   // with its maximise flag false. With decision_vars_func alone, both functions
                   // are None and the call is refused. P_val, X_val and params are used only when
                   // P and X are given.
                   compile(g, self, decision_vars_func, pyomo_func, obj_func, sense, time_limit, P, X, P_val, X_val,
                           params);
               },
               py::kw_only(), py::arg("decision_vars_func"), py::arg("pyomo_func") = py::none(),
               py::arg("obj_func") = py::none(), py::arg("sense") = 1, py::arg("time_limit") = py::none(),
               py::arg("P") = py::none(), py::arg("X") = py::none(), py::arg("P_val") = py::none(),
               py::arg("X_val") = py::none(), py::arg("params") = py::none(),
               "Fixes what the model solves: a Pyomo builder, or a model learned from instances and solutions.\n"
               "\n"
               "Give pyomo_func for a builder; or obj_func with P and X to learn from data (trains at once); or\n"
               "obj_func alone, which optimize searches with the tabu search. All arguments are keyword only.\n"
               "\n"
               "Args:\n"
               "    decision_vars_func (callable): decision_vars_func(p, c) ->\n"
               "        tovarin.optimization.Bounds.DecisionVars.\n"
               "    pyomo_func (callable or None, default None): pyomo_func(p, c) -> pyomo ConcreteModel whose\n"
               "        variables carry the declared names.\n"
               "    obj_func (callable or None, default None): obj_func(p, c, x) -> number.\n"
               "    sense (int, default 1): 1 minimise, -1 maximise.\n"
               "    time_limit (float or None, default None): default seconds per optimize.\n"
               "    P (pandas.DataFrame or None, default None): training instances, one per row.\n"
               "    X (pandas.DataFrame or None, default None): their chosen solutions, aligned row by row with\n"
               "        P.\n"
               "    P_val (pandas.DataFrame or None, default None): validation instances.\n"
               "    X_val (pandas.DataFrame or None, default None): validation solutions.\n"
               "    params (dict or None, default None): training parameters of the learned model.\n"
               "\n"
               "Returns:\n"
               "    None.\n"
               "\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when P and X come apart, when not\n"
               "        exactly one of pyomo_func and obj_func is given, or when sense is not 1 or -1.\n"
               "    Errors of the training pass through unchanged.");
    // The attribute is written only if require accepts the value, so a refused one leaves the old
    // level standing. The test is on the type and not the range: negative levels are stored as
    // they come. learned_bridge reads verbose during compile, so a level meant for the training
    // must be set before that call.
    add_method(
        cls, "set_verbose",
        [g](py::object self, py::object v) {
            // numpy integers set the level too, though the message names an int.
            if (require(g, v, "verbose", ArgumentKind("an int", is_integer), AssertCall::on_refusal))
                py::setattr(self, "verbose", v);
        },
        py::arg("v"),
        "Sets the output level.\n"
        "\n"
        "Args:\n"
        "    v (int): 0 quiet, 1 normal, 2 detailed. At 0 (or below) optimize keeps the notices of its search or\n"
        "        solve back: those of the tabu search of an objective function alone (a kernel it could not\n"
        "        compile, its fallback to the pure search) and those of the solver front on a builder or a\n"
        "        learned model (a solve that found no solution, keys no solver reads); they are shown only when\n"
        "        optimize fails.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'verbose' must be an int, but got type ...\".");
    // Unlike compile, this method takes its arguments by position as well. They are plain
    // py::object, so pybind11 neither converts nor checks them, and a value of the wrong type
    // reaches model::optimize as the caller gave it. None as the default of time_limit and
    // solver_params keeps "not given" distinct from a number or an empty dict.
    add_method(cls, "optimize",
               [g](py::object self, py::object p, py::object num_solutions, py::object time_limit,
                   py::object solver_params, py::object live_progress) {
                   return optimize(g, self, p, num_solutions, time_limit, solver_params, live_progress);
               },
               py::arg("p"), py::arg("num_solutions") = 1, py::arg("time_limit") = py::none(),
               py::arg("solver_params") = py::none(), py::arg("live_progress") = false,
               "Solves the model for one instance and returns the solutions found.\n"
               "\n"
               "Builds the Pyomo model for p, applies the adjustments, solves it through\n"
               "tovarin.optimization.Solver.solver.solve_pyomo_model and reads the solutions back. Solver values\n"
               "within 1e-5 of a whole number are snapped to it. A model of an objective function alone is\n"
               "searched by the tabu search for the whole time limit instead, one start per solution, best first.\n"
               "At verbose 0 the notices of the solve or the search are shown only when optimize fails.\n"
               "\n"
               "Args:\n"
               "    p (dict or pandas.Series): the instance.\n"
               "    num_solutions (int, default 1): solutions wanted (PoolSolutions unless solver_params sets\n"
               "        it).\n"
               "    time_limit (float or None, default None): seconds; else solver_params[\"time_limit\"], else the\n"
               "        compile-time time_limit, else 60.\n"
               "    solver_params (dict or None, default None): solver options, copied; see solve_pyomo_model.\n"
               "    live_progress (bool, default False): with Gurobi, publish progress files for the graphical\n"
               "        front end (tovarin.optimization.GurobiHooks.LiveCallback).\n"
               "\n"
               "Returns:\n"
               "    tovarin.optimization.Data.Data: the instance, constants, solutions, their objective values\n"
               "        and the solving time.\n"
               "\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing \"The model is not compiled: call compile\n"
               "        first.\" or that a declared variable is missing from the Pyomo model.\n"
               "    Errors of the builder and of the solver pass through unchanged.");
    // The attribute is looked up at each call, with no copy kept on the C++ side, so a key
    // reassigned on the model is what callers get.
    add_method(cls, "get_key", [](py::object self) { return self.attr("key"); },
               "The account key.\n"
               "\n"
               "Returns:\n"
               "    str: the key given at construction.");
    add_method(cls, "get_model_name", [](py::object self) { return self.attr("model_name"); },
               "The model's name.\n"
               "\n"
               "Returns:\n"
               "    str: the name given at construction.");
    // No g is captured here, nor in the three methods that follow, because their functions do not
    // take the module globals. compile sets sources back to None, so a text written after it does
    // not carry captures from an earlier load.
    add_method(cls, "to_string", [](py::object self) { return to_string(self); },
               "The model as JSON text, with the captured sources of the user's functions; never the key.\n"
               "\n"
               "Returns:\n"
               "    str: the model text; load_from_string restores it.");
    // The text never holds the key, so restoring starts from a Model already constructed with one.
    // The work is done on self, and other references to the same object therefore see the restored
    // model as well.
    add_method(cls, "load_from_string", [](py::object self, py::object text) { load_from_string(self, text); },
               py::arg("text"),
               "Restores the model in place from a text of to_string(); key and verbose stay.\n"
               "\n"
               "Nothing runs while it loads, but the sources in the text run at the next optimize: load only\n"
               "texts you would trust as code.\n"
               "\n"
               "Args:\n"
               "    text (str): a model text.\n"
               "\n"
               "Returns:\n"
               "    None.\n"
               "\n"
               "Raises:\n"
               "    TypeError: text is not a str.\n"
               "    ValueError: \"Not a model text: <why>\"; the model is then unchanged.");
    // The path goes on as the Python object it is, which leaves both str and path-like values for
    // save to handle.
    add_method(cls, "save", [](py::object self, py::object path) { save(self, path); }, py::arg("path"),
        "Writes the model text (to_string) to a file, replacing it whole.\n"
        "\n"
        "Args:\n"
        "    path (str or path-like): the file.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    OSError: the file cannot be written.");
    // Like load_from_string, this needs an existing model: construct one with the account key,
    // then call load on it.
    add_method(cls, "load", [](py::object self, py::object path) { load(self, path); }, py::arg("path"),
        "Reads a file that save wrote into this model, in place (see load_from_string).\n"
        "\n"
        "Args:\n"
        "    path (str or path-like): a regular file.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    OSError: the file cannot be read.\n"
        "    ValueError: the file holds no model text.");
    // Call this after compile and before optimize. compile puts a new empty list in adjustments,
    // so fixes taken earlier are lost when the model is compiled again and have to be requested
    // anew.
    add_method(cls, "adjust_model",
               [g](py::object self, py::object request) { adjust_model(g, self, request); }, py::arg("request"),
                   "Adjusts the model to a request in natural language.\n"
                   "\n"
                   "The language-model service answers with variables to fix, which every later optimize applies.\n"
                   "\n"
                   "Args:\n"
                   "    request (str): the user's request.\n"
                   "\n"
                   "Returns:\n"
                   "    None.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: 'InternalErrorForwarding', after showing why, for a request that is not a str\n"
                   "        or a model that is not solved through Pyomo.\n"
                   "    ValueError: \"The language model's answer is not a valid adjustment.\"; nothing changes.\n"
                   "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer.");
    // Python rewrites self.__ask inside a class named Model to _Model__ask. A name passed as a
    // string gets no such rewriting, so the full form is spelled out; it must change if the class
    // is renamed. All five arguments are required, and code outside the class has to call the
    // method by this long name.
    add_method(cls, "_Model__ask",
               [g](py::object self, py::object data, py::object user_metrics, py::object chat_so_far,
                   py::object summary_path, py::object explanations) {
                   return ask(g, self, data, user_metrics, chat_so_far, summary_path, explanations);
               },
               py::arg("data"), py::arg("user_metrics"), py::arg("chat_so_far"), py::arg("summary_path"),
               py::arg("explanations"));
}
