// tovarin.optimization.ObjectiveBridge.ObjectiveBridge: ObjectiveBridgeModel,
// the Pyomo model kind of a user who writes the objective in plain Python.
// compile has the outside translation step turn the objective into a Pyomo
// builder, checks that builder's source before anything runs it, registers
// the pair with the maker's server and shows the account's quota.
#include "bind/net/account_form.hpp"
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/code/code_check.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/module.hpp"
#include "bind/net/requests.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "bind/python/model_repr.hpp"

#include <set>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Binds a Python class whose instances carry their whole state as Python attributes; the C++
// functions here keep nothing between calls. compile validates its arguments, stores the sources
// on the object, asks for a translation, and puts the resulting builder in pyomo_func once the
// check has passed. That attribute doubles as the compiled flag: get_pyomo_model and the
// fine-tuning methods test it for None first, while get_x uses it directly. load_from_string is
// the other way to fill the object. Python modules and helpers are reached by name through
// ModuleGlobals, so the imports at the end must have run before a method is called.
constexpr const char* kCompileFirst = "Compile a Pyomo model before fine-tuning its constants.";
constexpr const char* kNotCompiled = "You need to compile a Pyomo model before creating a pyomo model for some 'p'";
constexpr const char* kRegisterPath = "/api/register_solution";
constexpr const char* kQuotaPath = "/api/get_quota";
// The model's own source fields, kept in its text between maximize and the builder.
constexpr std::initializer_list<const char*> kSources = {"python_code", "decision_vars_code"};

// Joins the address straight onto the message, so a message passed here has to end in its own
// space, as "Please contact " does.
std::string support(const char* message) { return cat(message, tovarin::settings::support_address); }

// The reserved names among the keys, each once, sorted, joined by ", ".
std::string reserved_among(py::handle keys) {
    // The set both removes repeats and sorts: keys x, a, p leave {p, x} and give "p, x". With no
    // reserved name among the keys the result is the empty string, which check_arguments takes as
    // a pass.
    std::set<std::string> found;
    // Iterating a dict yields its keys and iterating a DataFrame's columns yields the labels, so
    // one loop serves both 'c' and 'P_val'.
    for (py::handle key : keys)
        for (const char* reserved : {"p", "c", "x"})
            if (equals(key, py::str(reserved))) found.insert(reserved);
    std::string out;
    for (const std::string& name : found) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// The parameter names of a callable, in signature order.
py::list parameter_names(const ModuleGlobals& g, py::handle func) {
    // The parameters attribute is a mapping from name to parameter, and making a list of it keeps
    // the names alone. Defaults and parameter kinds are therefore not seen: a parameter written *p
    // counts as p.
    return py::list(g["inspect"].attr("signature")(func).attr("parameters"));
}

// Compares names as sets, so their order does not matter: (c, p) is accepted where {p, c} is
// expected. The callers pass names from one signature, where Python allows no repeats.
bool names_are(const py::list& names, std::initializer_list<const char*> expected) {
    // Settles a wrong count before any name is converted to text: (p, c, x) against {p, c} is 3
    // against 2 and fails here.
    if (names.size() != expected.size()) return false;
    std::set<std::string> given, wanted(expected.begin(), expected.end());
    for (py::handle name : names) given.insert(text(name));
    return given == wanted;
}

// Type checks come before the code that relies on them: c is known to be a dict before its keys
// are walked, P_val a DataFrame before its columns are read, and both callables functions before
// their signatures are taken. The order also decides which message a user sees when several
// arguments are wrong. Keep a new check behind the type check it depends on. num_trials and solver
// are not examined here.
void check_arguments(const ModuleGlobals& g, py::handle decision_vars_func, py::handle obj_func, py::handle c,
                     py::handle maximize, py::handle P_val, py::handle force) {
    require(g, c, "c", kind::dict);
    require(g, P_val, "P_val", kind::data_frame(g["pd"].attr("DataFrame")));
    std::string keys = reserved_among(c);
    g.check(keys.empty(), cat("'c' contains reserved keys: ", keys, ". Please rename them"));
    // Column labels are held to the same reserved names as the constants, since p, c and x are the
    // parameter names the two user functions must have.
    std::string columns = reserved_among(P_val.attr("columns"));
    g.check(columns.empty(), cat("'P_val' contains reserved columns: ", columns, ". Please rename them"));
    require(g, decision_vars_func, "decision_vars_func", kind::function);
    py::list var_names = parameter_names(g, decision_vars_func);
    g.check(names_are(var_names, {"p", "c"}),
            cat("'decision_vars_func' must have exactly two arguments with names (p, c), but got ", var_names));
    require(g, obj_func, "obj_func", kind::function);
    py::list obj_names = parameter_names(g, obj_func);
    g.check(names_are(obj_names, {"p", "c", "x"}),
            cat("'obj_func' must have exactly three arguments with names (p, c, x), but got ", obj_names));
    require(g, maximize, "maximize", kind::bool_);
    // The length of a DataFrame is its number of rows, so a frame that has columns but no rows is
    // refused too.
    g.check(py::len(P_val) > 0, "'P_val' must not be empty");
    require(g, force, "forceNewCompiling", kind::bool_);
}

// The text kept with a failed translation and sent with a registration:
// the objective's source, a blank line, the decision-variable source.
py::object both_sources(py::handle self) {
    // Reads the attributes rather than taking the texts as arguments, so both must already be set.
    // compile stores them before it reaches either use.
    return py::object(self.attr("python_code")) + py::str("\n\n") + py::object(self.attr("decision_vars_code"));
}

// Registers the sources with the maker's server and shows the quota it
// reports. The registration's reply is not read further. A quota reply with
// a failed status is no quota, whatever its body says (a server error page,
// say): it fails as the server's own "Error" does.
void register_and_show_quota(const ModuleGlobals& g, py::handle self, py::handle pyomo_code) {
    // Runs two exchanges in a fixed order, the registration first and the quota query second, so
    // the quota shown is the one reported after the registration was sent. Both forms are built
    // from the same account key.
    py::object key = self.attr("key");
    py::object url = account_url(g, kRegisterPath);
    py::dict form = account_form(g, key, "1");
    // The form starts as the common account fields, and the two texts are added to it before
    // posting. The quota query below gets a fresh form, so these texts are not sent a second time.
    form["python_code"] = both_sources(self);
    form["pyomo_code"] = g["encrypt"](pyomo_code, py::none(), tovarin::settings::request_password);
    post_form(g, url, form);

    py::object quota_url = account_url(g, kQuotaPath);
    FormReply quota = post_form_reply(g, quota_url, account_form(g, key, "0"));
    // The status is judged before the body. A 500 reply with an HTML page makes answered false,
    // skips check_response and goes to the error. A 200 reply with the body "Error" passes through
    // check_response and is then caught by the text comparison. Other 200 replies that get through
    // check_response are printed as they came.
    const bool answered = is_success_status(quota.status);
    if (answered) g["check_response"](quota.text);
    if (!answered || equals(quota.text, py::str("Error")))
        g.error(support("Failed to load the current quota from the server. Please contact "));
    else
        g.lookup("print")(quota.text);
}

// Returns True or False for the outcome of the translation, while bad arguments and an unreadable
// quota are reported as exceptions. A caller therefore has to look at the result as well as handle
// errors.
py::object compile(const ModuleGlobals& g, py::object self, py::object decision_vars_func, py::object obj_func,
                   py::object c, py::object maximize, py::object P_val, py::object force, py::object num_trials,
                   py::object solver) {
    // Comes before the first attribute is written, so a refused argument leaves the model as it
    // was.
    check_arguments(g, decision_vars_func, obj_func, c, maximize, P_val, force);
    py::setattr(self, "maximize", maximize);
    // The sources are kept on the object because later steps read them from there: the translation
    // call, both_sources, the text form of the model and the fine-tuning methods.
    py::setattr(self, "python_code", captured_source(g, obj_func));
    py::setattr(self, "decision_vars_code", captured_source(g, decision_vars_func));
    py::object verbose = self.attr("verbose");
    g.info(verbose, "Compilation started.");
    // The key, the sources and maximize are read back from the object, whereas c, P_val,
    // num_trials, force and solver are handed over as the caller gave them.
    py::object pyomo_code = g["ObjectiveBridge"].attr("find_pyomo_code")(
        self.attr("key"), self.attr("python_code"), self.attr("decision_vars_code"), c, self.attr("maximize"), P_val,
        py::list(), py::list(), num_trials, force, verbose, solver);
    // An empty answer and one that fails the check alike: nothing of it runs.
    if (check_code(pyomo_code, pyomo_builder_rules())) {
        // A true result from check_code means refusal, so this is the failure branch. It logs the
        // sources under the account key and returns before a Pyomo_Function is made from the
        // refused text.
        g["error_log"](self.attr("key"), both_sources(self));
        g.info(verbose, "Using default Black-Box solver.");
        return py::bool_(false);
    }
    // The builder is stored before the server is contacted. If the registration or the quota query
    // then throws, the exception reaches the caller but pyomo_func is already in place and
    // get_pyomo_model can use it. Swapping these two steps would lose a good translation to a
    // network failure.
    py::setattr(self, "pyomo_func", g["Pyomo_Function"](pyomo_code, maximize));
    register_and_show_quota(g, self, pyomo_code);
    return py::bool_(true);
}

// The whole body runs as a callable inside guarded, so a missing builder, a failure while building
// and a wrong result type all pass through the same handling. Work added outside the lambda would
// miss it.
py::object get_pyomo_model(const ModuleGlobals& g, py::object self, py::object p, py::object c,
                           py::object solver_params) {
    return guarded(g, self.attr("key"), support("Creating a pyomo model failed. Please contact "),
                   pyomo_model_options(), [&]() -> py::object {
                       py::object builder = self.attr("pyomo_func");
                       // None marks a model without a builder. Testing for it here gives the user
                       // the advice to compile instead of whatever error evaluating None would
                       // produce.
                       if (builder.is_none()) g.error(kNotCompiled);
                       py::object model = evaluated_builder(g, builder, p, c, solver_params);
                       // The builder is translated code, so what it returns is known only after it
                       // has run. The test sits inside the guarded callable so that a wrong type
                       // is treated as a failed build.
                       require(g, model, "pyomo_model",
                               ArgumentKind("of type pyo.ConcreteModel", g["pyo"].attr("ConcreteModel")));
                       return model;
                   });
}

// The lambdas that need g capture it by value. The g passed in is a local of the module's
// initialisation and is gone by the time Python calls a method, so a capture by reference would
// dangle.
void define_objective_bridge_model(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "ObjectiveBridgeModel");
    // The "compiled" entry is derived from pyomo_func, so there is no separate flag to keep in
    // step with it.
    add_model_repr(cls, {shown_attribute("maximize"), shown_when_set("compiled", "pyomo_func")});
    cls.attr("__doc__") =
        "The Pyomo model kind of an objective written in plain Python: compile has the language-model service "
        "translate the objective into a Pyomo builder, which then builds a model for any instance.\n"
        "\n"
        "Attributes:\n"
        "    verbose: the output level.\n"
        "    key (str): the account key.\n"
        "    pyomo_func: the translated builder (a Pyomo_Function); None until compile.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    python_code (str): the objective's source.\n"
        "    decision_vars_code (str): the decision-variable function's source.\n"
        "\n"
        "Args:\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key, not empty.";
    // The constructor, to_string and load_from_string all receive the same kSources list. A new
    // source field belongs in that list, so that it is initialised, written and read back
    // together.
    add_method(cls, "__init__",
               [g](py::object self, py::object verbose, py::object key) {
                   init_bridge_model(g, self, verbose, key, kSources);
               },
               py::arg("verbose"), py::arg("key"),
               "Starts without a builder or sources, maximising.\n\n"
               "Args:\n"
               "    verbose (int): the output level.\n"
               "    key (str): the account key.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when key is not a non-empty str.");
    add_method(cls, "to_string", [g](py::object self) { return bridge_model_text(g, self, kSources); },
               "The model as a JSON text: maximize, the translated builder and the source texts it was made from.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    // Loading replaces a call to compile: a text saved from a compiled model brings its builder
    // along, with no translation and no registration requested here.
    add_method(
        cls, "load_from_string",
        [g](py::object self, py::object text) { load_bridge_model_text(g, self, text, kSources); },
        py::arg("model_as_string"),
        "Restores the model from a text of to_string().\n\n"
        "Loading only parses the text, and a text that fails changes nothing. The text carries code: the\n"
        "builder's source runs when a model is first built, so load only texts you would trust as code.\n\n"
        "Args:\n"
        "    model_as_string (str): a to_string text.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when the text or one of its fields has the\n"
        "        wrong type.\n"
        "    orjson.JSONDecodeError: for a text that is not JSON.\n"
        "    KeyError: for a text without a field it needs.");
    // The py::arg names are the keywords Python callers use, and forceNewCompiling is what the C++
    // side calls force. None of the eight arguments has a default, so a call must supply them all.
    add_method(
        cls, "compile",
        [g](py::object self, py::object decision_vars_func, py::object obj_func, py::object c, py::object maximize,
            py::object P_val, py::object force, py::object num_trials, py::object solver) {
            return compile(g, self, decision_vars_func, obj_func, c, maximize, P_val, force, num_trials, solver);
        },
        py::arg("decision_vars_func"), py::arg("obj_func"), py::arg("c"), py::arg("maximize"), py::arg("P_val"),
        py::arg("forceNewCompiling"), py::arg("num_trials"), py::arg("solver"),
        "Translates the objective into a Pyomo builder through the language-model service.\n\n"
        "Translates obj_func(p, c, x) and decision_vars_func(p, c), registers the pair with the maker's server\n"
        "and prints the remaining quota.\n\n"
        "The translated source is checked statically before it is kept: only imports of pyomo.environ, pyomo,\n"
        "numpy, math and itertools, each reached only through its modelling or numeric names (no star imports, no\n"
        "module passed around), only imports and function definitions at the top level, no eval, exec, open,\n"
        "getattr and the like, no names starting with '__' or attributes starting with '_', no attribute that\n"
        "writes files or reaches frames, no decorators and no calls in defaults or annotations.\n\n"
        "The check is no sandbox: accepted code runs in this process with the interpreter's full builtins when a\n"
        "model is built.\n\n"
        "Args:\n"
        "    decision_vars_func (callable): the decision-variable function, with exactly the parameters p and c.\n"
        "    obj_func (callable): the objective function, with exactly the parameters p, c and x.\n"
        "    c (dict): the constants; no key may be p, c or x.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    P_val (pandas.DataFrame): instances, not empty; no column may be p, c or x.\n"
        "    forceNewCompiling (bool): passed on to the translation.\n"
        "    num_trials (int): the number of questions to the service.\n"
        "    solver (str): passed on to the translation.\n\n"
        "Returns:\n"
        "    bool: True once translated, False when no acceptable translation came back.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument, or when the server's\n"
        "        quota cannot be read (a reply \"Error\" or one with a status outside 200 to 299); the model stays\n"
        "        compiled.");
    // Gives the same answer as a compile that found no acceptable translation, so a caller can
    // handle both results alike. The object is left untouched, and unlike compile this takes no
    // solver argument.
    add_method(
        cls, "compile_approximative",
        [](py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object) {
            return py::bool_(false);
        },
        py::arg("decision_vars_func"), py::arg("obj_func"), py::arg("c"), py::arg("maximize"), py::arg("P_val"),
        py::arg("forceNewCompiling"), py::arg("num_trials"),
        "Approximate translation, not offered: always returns False.\n\n"
        "Args:\n"
        "    decision_vars_func (callable): accepted, not read.\n"
        "    obj_func (callable): accepted, not read.\n"
        "    c (dict): accepted, not read.\n"
        "    maximize (bool): accepted, not read.\n"
        "    P_val (pandas.DataFrame): accepted, not read.\n"
        "    forceNewCompiling (bool): accepted, not read.\n"
        "    num_trials (int): accepted, not read.\n\n"
        "Returns:\n"
        "    bool: False.");
    // Both fine-tuning methods share one body and differ in the method they call on the objective:
    // finetune_constants_with_preferences, for example, ends in finetune_with_preferences.
    for (const auto& [name, target] :
         {std::pair{"finetune_constants_with_preferences", "finetune_with_preferences"},
          std::pair{"finetune_constants_with_real_world_obj_values", "finetune_with_real_world_obj_values"}}) {
        // An owned copy for the lambda to capture, so each binding keeps its own target name after
        // the loop has moved on.
        std::string method = target;
        add_method(
            cls, name,
            [g, method](py::object self, py::object dataset, py::object c, py::object bounds,
                        py::object /*save_aux_vars*/, py::object batch_size, py::object max_iterations,
                        py::object num_steps) {
                // The builder is tested but not run here, because the tuning works on the stored
                // Python sources. After a first compile that returned False those sources are set,
                // yet the call still stops at this point since pyomo_func is None.
                if (self.attr("pyomo_func").is_none()) g.error(kCompileFirst);
                // A new objective is made from the stored sources on each call and is not kept on
                // the model; the tuning's result goes straight back to the caller.
                py::object objective = g["Python_Objective_Function"](
                    self.attr("python_code"), self.attr("decision_vars_code"), self.attr("maximize"));
                // The arguments go by position, so their order must match the target method.
                // save_aux_vars is accepted in the signature but not passed on.
                return objective.attr(method.c_str())(dataset, c, bounds, batch_size, max_iterations, num_steps);
            },
            py::arg("dataset"), py::arg("c"), py::arg("bounds"), py::arg("save_aux_vars"), py::arg("batchSize"),
            py::arg("max_iterations"), py::arg("numSteps"), finetune_constants_doc(name).c_str());
    }
    add_method(
        cls, "get_pyomo_model",
        [g](py::object self, py::object p, py::object c, py::object solver_params) {
            return get_pyomo_model(g, self, p, c, solver_params);
        },
        py::arg("p"), py::arg("c"), py::arg("solver_params"),
        "Builds the Pyomo model of one instance with the translated builder.\n\n"
        "Ctrl-C prints \"Keyboard interrupt.\" and ends the process.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    solver_params (dict): the solver options.\n\n"
        "Returns:\n"
        "    pyomo.environ.ConcreteModel: the model.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding' before compile, after showing \"You need to compile a Pyomo model\n"
        "        before creating a pyomo model for some 'p'\"; for any other failure, a builder that returns no\n"
        "        ConcreteModel included, after showing \"Creating a pyomo model failed. Please contact\" and the\n"
        "        support address and filing a failure record under the key.");
    // There is no guard here, unlike get_pyomo_model: an error from the builder's get_x reaches
    // the caller as it was raised. Before compile the lookup lands on None, which has no get_x,
    // hence the AttributeError.
    add_method(
        cls, "get_x",
        [](py::object self, py::object p, py::object c, py::object model, py::object opt) {
            return self.attr("pyomo_func").attr("get_x")(p, c, model, opt);
        },
        py::arg("p"), py::arg("c"), py::arg("model"), py::arg("opt") = py::none(),
        "Reads the solution of a solved model back through the translated builder.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    model (pyomo.environ.ConcreteModel or gurobipy.Model): the solved Pyomo model, or the gurobipy Model\n"
        "        of a persistent Gurobi solve.\n"
        "    opt (object or None, default None): the persistent Gurobi solver object when model is a gurobipy\n"
        "        Model.\n\n"
        "Returns:\n"
        "    tuple[dict, dict]: (x, x_complete), the solution dict (name -> number or numpy.ndarray) twice, as\n"
        "        independent copies.\n\n"
        "Raises:\n"
        "    AttributeError: before compile (there is no builder).");
}

}  // namespace

// The names bound here are the ones the functions above fetch with g["..."], such as pd, pyo,
// inspect, encrypt and error_log. Those lookups are by string, so renaming or dropping an import
// still compiles and shows up only when a method needs it.
TOVARIN_MODULE(ObjectiveBridge, m) {
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_as(m, "requests", "requests");
    import_as(m, "orjson", "orjson");
    import_as(m, "pyomo.environ", "pyo");
    // These standard modules are bound under their own names, so the same string serves as module
    // and as attribute.
    for (const char* name : {"traceback", "inspect", "os", "textwrap", "json"}) import_as(m, name, name);
    import_names(m, "tovarin.optimization.SourceText", {"one_file"});
    import_names(m, "tovarin.utils.utils",
                 {"IP", "error", "assert_error", "info", "error_log", "encrypt", "get_id_and_date_encrypted",
                  "check_response"});
    import_names(m, "tovarin.optimization.Functions", {"Pyomo_Function", "Python_Objective_Function"});
    // Within this module the name ObjectiveBridge stands for the utils module, on which compile
    // calls find_pyomo_code, and not for the module being defined.
    import_as(m, "tovarin.optimization.ObjectiveBridge.utils", "ObjectiveBridge");

    // Created after the imports, then copied into the methods by the definition that follows.
    ModuleGlobals g(m);
    define_objective_bridge_model(m, g);
}
