// Python_Objective_Function: a user's objective and decision-variable
// function, kept as source text. Each text runs once, in a namespace of its
// own, the first time it is needed; the namespaces are dropped on copy and
// pickling and rebuilt on first use.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Functions/parts.hpp"

namespace tovarin::functions {
using namespace tovarin::bind;

namespace {

// Cached per instance, never copied or pickled.
constexpr const char* kObjectiveScope = "_objective_entry";
// Despite the name, this entry and the one above hold the function found in the scope, not the
// scope dict.
constexpr const char* kDecisionVarsScope = "_decision_vars_entry";
// Callables handed to from_callables, used in place of the texts.
constexpr const char* kObjectiveCallable = "_objective_callable";
// Unlike the two caches, the given callables stay in the state that python_objective_state
// returns, because the texts may not be able to replace them.
constexpr const char* kDecisionVarsCallable = "_decision_vars_callable";

// The name of the first top-level def of a source text.
py::object entry_name(py::handle code, const char* argument) {
    // Parsing runs nothing, so this can serve both the check at construction and the lookup before
    // a run. A text that does not parse raises SyntaxError here.
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(code);
    py::object function_def = ast.attr("FunctionDef");
    // The first def wins whatever its parameters are, so helpers must stand after the entry
    // function: def cost(p, c, x) followed by def helper(v) gives "cost", the other order gives
    // "helper". Async defs, classes and name = lambda are passed over.
    for (py::handle node : tree.attr("body"))
        if (isinstance_of(node, function_def)) return node.attr("name");
    // The message names the constructor's argument, which for the objective differs from the
    // attribute that holds the text.
    raise(PyExc_ValueError, cat("'", argument, "' defines no top-level function"));
}

// entry_name is called for its errors alone and its result is dropped. The type is checked first,
// so that a value that is no str is refused before it reaches the parser.
void check_code(py::handle code, const char* argument) {
    require(code, argument, kind::str_);
    entry_name(code, argument);
}

// The entry function of one text: a given callable, or the first top-level
// def of the text, which runs on the first call; the function is cached only
// once the text has run.
py::object entry(py::handle self, const char* callable_attr, const char* cache_attr, const char* code_attr,
                 const char* argument) {
    // This is the object's live attribute dict, not a copy, so storing into it below sets the
    // attribute. The lookups give borrowed references, or null for a missing key, hence
    // reinterpret_borrow.
    py::dict state = self.attr("__dict__");
    // A given callable comes before both cache and text. An object from from_callables therefore
    // never runs its texts here, even where they hold no usable def.
    if (PyObject* given = PyDict_GetItemString(state.ptr(), callable_attr))
        return py::reinterpret_borrow<py::object>(given);
    // Returned before the text is read, so later calls neither parse nor run it.
    if (PyObject* cached = PyDict_GetItemString(state.ptr(), cache_attr))
        return py::reinterpret_borrow<py::object>(cached);
    py::object code = self.attr(code_attr);
    // The name is looked up again although the constructor checked the text, because the run needs
    // it and an unpickled object has not been through the constructor. It comes before exec, so a
    // text without a def is refused before any of it runs.
    py::object name = entry_name(code, argument);
    py::dict scope;
    // Each text gets a fresh dict, so the objective and the decision-variable function do not see
    // each other's helpers or imports; each text must bring its own. If the run raises, nothing is
    // cached and the next call runs the text again.
    builtin("exec")(code, scope);
    py::object function = scope[name];
    // Caching the function is enough: a Python function keeps a reference to its globals, so the
    // scope dict lives on with it and helpers stay callable.
    state[cache_attr] = function;
    return function;
}

py::object objective(py::handle self) {
    // The text is kept as func_code but passed in as python_code, and errors name the latter.
    return entry(self, kObjectiveCallable, kObjectiveScope, "func_code", "python_code");
}

py::object decision_vars_function(py::handle self) {
    return entry(self, kDecisionVarsCallable, kDecisionVarsScope, "decision_vars_code", "decision_vars_code");
}

void init_python_objective(py::object self, py::object python_code, py::object decision_vars_code, py::object maximize) {
    // Both texts are checked before the first attribute is set, so a refused constructor call
    // leaves the object as it was. With two bad texts, the error is that of python_code.
    check_code(python_code, "python_code");
    check_code(decision_vars_code, "decision_vars_code");
    self.attr("func_code") = python_code;
    self.attr("decision_vars_code") = decision_vars_code;
    self.attr("maximize") = maximize;
}

// textwrap.dedent(inspect.getsource(f)), or "" where there is no source.
py::object source_of(py::handle f) {
    try {
        // getsource raises OSError when it cannot find the source and TypeError for objects such
        // as built-in functions.
        py::object source = py::module_::import("inspect").attr("getsource")(f);
        // A function defined inside a block comes with its indentation, which would not parse as a
        // text of its own. Dedent turns a def indented by 4 with its body at 8 into a def at 0
        // with its body at 4.
        return py::module_::import("textwrap").attr("dedent")(source);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError)) return py::str("");
        throw;
    }
}

py::object from_callables(py::object cls, py::object obj_func, py::object decision_vars_func, py::object maximize) {
    // __init__ is bypassed because its checks would refuse a callable without source, or a lambda,
    // whose text has no def. An attribute added to init_python_objective must therefore be set
    // here too. Going through cls makes a subclass yield its own type.
    py::object self = cls.attr("__new__")(cls);
    self.attr("func_code") = source_of(obj_func);
    self.attr("decision_vars_code") = source_of(decision_vars_func);
    self.attr("maximize") = maximize;
    self.attr(kObjectiveCallable) = obj_func;
    self.attr(kDecisionVarsCallable) = decision_vars_func;
    return self;
}

py::dict python_objective_state(py::object self) {
    // Calling dict makes a shallow copy, so removing the caches below leaves the live object's own
    // in place.
    py::dict state = builtin("dict")(self.attr("__dict__"));
    // pickle stores a function by module and name, and one made by exec in a private dict cannot
    // be found that way. The test for the key is needed because a cache exists only after its
    // first use, and deleting a missing key sets a KeyError.
    for (const char* scope : {kObjectiveScope, kDecisionVarsScope})
        if (state.contains(scope)) PyDict_DelItemString(state.ptr(), scope);
    return state;
}

[[noreturn]] void no_finetuning() {
    raise(PyExc_NotImplementedError, "constant fine-tuning is not provided by this build");
}

}  // namespace

void define_python_objective(py::module_& module) {
    py::object cls = make_class(module, "Python_Objective_Function");
    add_model_repr(cls, {shown_attribute("maximize"), shown_attribute("func_code"),
                         shown_attribute("decision_vars_code")});
    cls.attr("__doc__") =
        "Stand-in objective object: a user's objective and decision-variable function, kept as source text.\n"
        "\n"
        "Each text runs once, in a namespace of its own, the first time it is needed (never at construction, copy\n"
        "or unpickling); its first top-level function is the one called. The texts are code: a file that carries\n"
        "them must be trusted like code.\n"
        "\n"
        "Args:\n"
        "    python_code (str): source of the objective function (p, c, x) -> number.\n"
        "    decision_vars_code (str): source of the decision-variable function (p, c) -> DecisionVars.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "\n"
        "Attributes:\n"
        "    func_code (str): the objective function's source.\n"
        "    decision_vars_code (str): the decision-variable function's source.\n"
        "    maximize (bool): whether the objective is maximised.";
    add_method(cls, "__init__", &init_python_objective, py::arg("python_code"), py::arg("decision_vars_code"),
               py::arg("maximize"),
               "Keeps the two source texts; nothing of them runs yet.\n"
               "\n"
               "Args:\n"
               "    python_code (str): source of the objective function (p, c, x) -> number.\n"
               "    decision_vars_code (str): source of the decision-variable function (p, c) -> DecisionVars.\n"
               "    maximize (bool): whether the objective is maximised.\n"
               "\n"
               "Raises:\n"
               "    TypeError: a source that is not a str.\n"
               "    ValueError: a source that defines no top-level function.\n"
               "    SyntaxError: a source that does not parse.");
    add_method(cls, "get_decision_vars",
               [](py::object self, py::object p, py::object c) { return decision_vars_function(self)(p, c); },
               py::arg("p"), py::arg("c"),
               "The declared decision variables of an instance.\n"
               "\n"
               "Args:\n"
               "    p (dict or pandas.Series): the instance.\n"
               "    c (dict): the constants.\n"
               "\n"
               "Returns:\n"
               "    tovarin.optimization.Bounds.DecisionVars: what the decision-variable function returns.\n"
               "\n"
               "Raises:\n"
               "    Errors of the user's function (and of running its source the first time) pass through\n"
               "        unchanged.");
    add_method(cls, "evaluate",
               [](py::object self, py::object p, py::object c, py::object x, py::object /*smooth*/) {
                   // maximize is not consulted: the value comes back with the sign that the user's
                   // function gave it.
                   py::object value = objective(self)(p, c, x);
                   // Follows the rules of Python's float(): an int 3 gives 3.0 and None a
                   // TypeError. The result is a new reference, or null with the error already set,
                   // so it is stolen and not borrowed.
                   PyObject* as_float = PyNumber_Float(value.ptr());
                   if (as_float == nullptr) throw py::error_already_set();
                   return py::reinterpret_steal<py::object>(as_float);
               },
               py::arg("p"), py::arg("c"), py::arg("x"), py::arg("smooth") = true,
               "The objective value of a solution: float(objective(p, c, x)).\n"
               "\n"
               "Args:\n"
               "    p (dict or pandas.Series): the instance.\n"
               "    c (dict): the constants.\n"
               "    x (dict): the solution.\n"
               "    smooth (bool, default True): accepted for the platform's signature; no effect here.\n"
               "\n"
               "Returns:\n"
               "    float: the objective value.\n"
               "\n"
               "Raises:\n"
               "    TypeError: the objective returns something float() refuses.\n"
               "    Errors of the user's function pass through unchanged.");
    for (const auto& [name, purpose] :
         {std::pair{"finetune_with_preferences", "the user's preferences"},
          std::pair{"finetune_with_real_world_obj_values", "real-world objective values"}}) {
        // The seven objects are self and the six named arguments. The doc text is a temporary
        // string, so its pointer holds only until this add_method call returns.
        add_method(cls, name,
                   [](py::object, py::object, py::object, py::object, py::object, py::object, py::object)
                       -> py::object { no_finetuning(); },
                   py::arg("dataset"), py::arg("c"), py::arg("bounds"), py::arg("batchSize"),
                   py::arg("max_iterations"), py::arg("numSteps"),
                   (std::string("Not provided by this stand-in: constant fine-tuning to ") + purpose +
                    ".\n"
                    "\n"
                    "Args:\n"
                    "    dataset (tovarin.optimization.Data.Dataset): runs with chosen solutions.\n"
                    "    c (dict): the constants to tune.\n"
                    "    bounds (tovarin.optimization.Bounds.Bounds): bounds of the constants.\n"
                    "    batchSize (int): training batch size.\n"
                    "    max_iterations (int): the most iterations.\n"
                    "    numSteps (int): search steps.\n"
                    "\n"
                    "Raises:\n"
                    "    NotImplementedError: \"constant fine-tuning is not provided by this build\".")
                       .c_str());
    }
    add_method(cls, "__getstate__", &python_objective_state);
    py::object classmethod = builtin("classmethod");
    // make is a plain function, not a method, so cls is listed among its arguments. The
    // classmethod wrapper passes it in, and callers give only the other three.
    py::cpp_function make(&from_callables, py::name("from_callables"), py::arg("cls"), py::arg("obj_func"),
                          py::arg("decision_vars_func"), py::arg("maximize"),
                          "Makes the object from two callables, which it calls in place of running the texts.\n"
                          "\n"
                          "The texts are the callables' sources where inspect finds them, else \"\".\n"
                          "\n"
                          "Args:\n"
                          "    obj_func (callable): obj_func(p, c, x) -> number.\n"
                          "    decision_vars_func (callable): decision_vars_func(p, c) -> DecisionVars.\n"
                          "    maximize (bool): whether the objective is maximised.\n"
                          "\n"
                          "Returns:\n"
                          "    Python_Objective_Function: the new object.");
    py::setattr(cls, "from_callables", classmethod(make));
}

}  // namespace tovarin::functions
