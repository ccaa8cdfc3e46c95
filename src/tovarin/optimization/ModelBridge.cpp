// tovarin.optimization.ModelBridge: PyomoModel, the model kind of a user who
// writes the Pyomo model directly as a builder function of (p, c), and
// get_sense, which reads an objective's sense out of Pyomo source.
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/module.hpp"
#include "bind/settings/settings.hpp"
#include "bind/code/syntax_tree.hpp"
#include "bind/python/text.hpp"
#include "bind/python/model_repr.hpp"

#include <optional>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Gives Python a model class around a user's own Pyomo builder, and a reader of the objective's
// sense in Pyomo source. compile checks the function, captures its source and stores a
// Pyomo_Function on the object as pyomo_func. Building a model, reading a solution back and
// fine-tuning constants all delegate to that stored builder, so one must be compiled or loaded
// first. get_sense stands apart: it walks a syntax tree and needs no model. Both use the module's
// imported names through ModuleGlobals.
constexpr const char* kCompileFirst = "Compile a pyomo model before fine-tuning its constants.";

// Where the user wrote the captured functions, so that the builder's
// failures name the user's file and line. Only a help to the reader: a
// function whose files cannot be told gets none, and the text runs the same.
py::object origins_of(py::handle func) {
    try {
        return py::module_::import("tovarin.optimization.SourceText").attr("source_origins")(func);
    } catch (py::error_already_set& caught) {
        // Ordinary failures give None, while KeyboardInterrupt and SystemExit are not subclasses
        // of Exception and pass on.
        if (!caught.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The builder is assigned to pyomo_func last, after the signature checks and the source capture,
// so a function refused on the way leaves the earlier builder in place.
void compile(const ModuleGlobals& g, py::object self, py::object func, py::object maximize) {
    require(g, maximize, "maximize", kind::bool_);
    py::setattr(self, "maximize", maximize);
    py::object signature = g["inspect"].attr("signature")(func);
    py::object name = func.attr("__name__");
    // Making a list of the parameters mapping yields its names in declaration order, which the
    // comparison below relies on.
    py::list names(signature.attr("parameters"));
    // The count is tested first to give the clearer message: f(p) fails here, while f(c, p) has
    // two parameters and fails only at the next check.
    g.check(names.size() == 2, cat("Function '", name, "' must have exactly two parameters: (p, c)"));
    py::list expected;
    expected.append("p");
    expected.append("c");
    // List equality compares order as well as names, because the builder is later called with p
    // and c by position.
    g.check(equals(names, expected), cat("Function '", name, "' parameters must be named ", expected, ". Found ", names));
    py::object source = captured_source(g, func);
    py::object builder = g["Pyomo_Function"](source, maximize);
    // Origins are attached only to a builder that has a place for them, and a None from origins_of
    // is stored like any other value.
    if (py::hasattr(builder, "origins")) builder.attr("origins") = origins_of(func);
    py::setattr(self, "pyomo_func", builder);
}

// The whole body runs inside guarded, so a failure while the model is built goes through the
// shared error handling with this message and the user's key.
py::object get_pyomo_model(const ModuleGlobals& g, py::object self, py::object p, py::object c,
                           py::object solver_params) {
    return guarded(g, self.attr("key"),
                   cat("Creating a pyomo model failed. Please contact ", tovarin::settings::support_address),
                   pyomo_model_options(), [&]() -> py::object {
                       // The builder is read inside the guarded step, so an object lacking the
                       // attribute fails by the same road as a builder that raises.
                       py::object builder = self.attr("pyomo_func");
                       // pyomo_func is None until compile. Testing it here gives a message that
                       // says what to do, where calling on None would end in the general failure
                       // text.
                       if (builder.is_none())
                           g.error("You need to compile a pyomo model before creating a pyomo model for some 'p'");
                       return evaluated_builder(g, builder, p, c, solver_params);
                   });
}

// Each lambda that needs the module globals captures g by value, because the methods live as long
// as the class while the reference passed in ends with this function's caller.
void define_pyomo_model(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "PyomoModel");
    cls.attr("__doc__") =
        "The Pyomo model kind of a user's own Pyomo builder.\n\n"
        "PyomoModel(verbose, key). verbose (output level, stored); key (non-empty\n"
        "str, account key). compile(func, maximize) captures a function func(p, c)\n"
        "that returns a Pyomo model; get_pyomo_model builds the model of an instance;\n"
        "get_x(p, c, pyomo_model, opt=None) reads its solution back as (x,\n"
        "x_complete), the form solve_pyomo_model takes. A key that is not a non-empty\n"
        "str shows its message and raises Exception(\"InternalErrorForwarding\").\n"
        "\n"
        "Attributes:\n"
        "    verbose: the output level.\n"
        "    key (str): the account key.\n"
        "    pyomo_func: the compiled builder (a Pyomo_Function); None until compile.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "\n"
        "Args:\n"
        "    verbose (int): the output level, stored.\n"
        "    key (str): the account key, not empty.";
    add_model_repr(cls, {shown_attribute("maximize"), shown_when_set("compiled", "pyomo_func")});
    add_method(cls, "__init__",
               [g](py::object self, py::object verbose, py::object key) {
                   init_bridge_model(g, self, verbose, key, {});
               },
               py::arg("verbose"), py::arg("key"),
               "Starts without a builder, maximising.\n\n"
               "Args:\n"
               "    verbose (int): the output level, stored.\n"
               "    key (str): the account key.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when key is not a non-empty str.");
    add_method(cls, "to_string", [g](py::object self) { return bridge_model_text(g, self, {}); },
               "The model as a JSON text: maximize and the builder's own text.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    add_method(
        cls, "load_from_string",
        [g](py::object self, py::object text) { load_bridge_model_text(g, self, text, {}); },
        py::arg("model_as_string"),
        "Restores the model from a text of to_string().\n\n"
        "Nothing runs while it loads, but the builder's code in the text runs when a model is first built: load\n"
        "only texts you would trust as code.\n\n"
        "Args:\n"
        "    model_as_string (str): a to_string text.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when the text or one of its fields has the\n"
        "        wrong type.\n"
        "    orjson.JSONDecodeError: for a text that is not JSON.\n"
        "    KeyError: for a text without a field it needs.");
    add_method(
        cls, "compile",
        [g](py::object self, py::object func, py::object maximize) { compile(g, self, func, maximize); },
        py::arg("func"), py::arg("maximize"),
        "Captures a Pyomo builder function as self-contained source text.\n\n"
        "Args:\n"
        "    func (callable): a function of exactly the parameters p and c that returns a Pyomo model.\n"
        "    maximize (bool): whether the objective is maximised.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: \"InternalErrorForwarding\", after a bad func or maximize has shown its message; the\n"
        "        earlier builder stays.");
    add_method(
        cls, "get_pyomo_model",
        [g](py::object self, py::object p, py::object c, py::object solver_params) {
            return get_pyomo_model(g, self, p, c, solver_params);
        },
        py::arg("p"), py::arg("c"), py::arg("solver_params"),
        "Builds the Pyomo model of one instance with the compiled builder.\n\n"
        "Ctrl-C prints \"Keyboard interrupt.\" and ends the process.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    solver_params (dict): the solver options.\n\n"
        "Returns:\n"
        "    pyomo.environ.ConcreteModel: the builder's model.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding' before compile, after showing \"You need to compile a pyomo model\n"
        "        before creating a pyomo model for some 'p'\"; for any other failure, after showing \"Creating a\n"
        "        pyomo model failed. Please contact\" and the support address and filing a failure record under the\n"
        "        key.");
    // No guard surrounds this call, so errors from the builder's read-back reach the caller
    // unchanged. opt may be left out for an ordinary Pyomo model; a persistent solve passes its
    // solver object along.
    add_method(
        cls, "get_x",
        [](py::object self, py::object p, py::object c, py::object pyomo_model, py::object opt) {
            return self.attr("pyomo_func").attr("get_x")(p, c, pyomo_model, opt);
        },
        py::arg("p"), py::arg("c"), py::arg("pyomo_model"), py::arg("opt") = py::none(),
        "Reads the solution of a solved model back through the builder, one entry per variable.\n\n"
        "On Gurobi it reads the pool entry that SolutionNumber selects: each variable's Xn, or its X in a model\n"
        "without integer variables (an LP, a QP, a QCP), for which Gurobi keeps no pool. Hand it to\n"
        "solve_pyomo_model as it is; a read-back of your own must read the same attributes, since pyo.value on\n"
        "the Pyomo model gives the best solution for every pool entry.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    pyomo_model (pyomo.environ.ConcreteModel or gurobipy.Model): the solved Pyomo model, or the gurobipy\n"
        "        Model of a persistent Gurobi solve.\n"
        "    opt (object or None, default None): the persistent Gurobi solver object when pyomo_model is a\n"
        "        gurobipy Model.\n\n"
        "Returns:\n"
        "    tuple[dict, dict] or tuple[None, None]: (x, x_complete): the solution dict (name -> number,\n"
        "        numpy.ndarray or dict) without the auxiliary and cut variables, and with every variable; (None,\n"
        "        None) when the model holds no solution.\n\n"
        "Raises:\n"
        "    AttributeError: before compile (there is no builder).");
    // Both fine-tuning methods take the same arguments and differ only in name, so one loop
    // registers them. The name serves twice: as the method on this class and as the builder's
    // method it forwards to, so the two must stay equal.
    for (const char* name :
         {"finetune_constants_with_preferences", "finetune_constants_with_real_world_obj_values"}) {
        std::string method = name;
        add_method(
            cls, name,
            [g, method](py::object self, py::object dataset, py::object c, py::object bounds, py::object save_aux_vars,
                        py::object batch_size, py::object max_iterations, py::object num_steps) {
                py::object builder = self.attr("pyomo_func");
                // Without this test a model that was never compiled would fail with an attribute
                // error on None instead of the message that names the missing step.
                if (builder.is_none()) g.error(kCompileFirst);
                // The arguments go on by position, so their order must match the builder's own
                // method. Keyword callers use the names registered below, where batchSize and
                // numSteps are spelled differently from the parameters here.
                return builder.attr(method.c_str())(dataset, c, bounds, save_aux_vars, batch_size, max_iterations,
                                                    num_steps);
            },
            py::arg("dataset"), py::arg("c"), py::arg("bounds"), py::arg("save_aux_vars"), py::arg("batchSize"),
            py::arg("max_iterations"), py::arg("numSteps"), finetune_constants_doc(name).c_str());
    }
}


// What a sense value stands for: a constant's value, a name, a dotted name
// (one level of prefix kept), a negated int literal, or else the rendered
// source.
py::object node_value(py::handle ast, py::handle node) {
    // Covers literals such as sense=1 and sense="maximize", whose value is returned with its
    // Python type; sense_of then tells strings from ints.
    if (py::isinstance(node, ast.attr("Constant"))) return node.attr("value");
    if (py::isinstance(node, ast.attr("Name"))) return node.attr("id");
    if (py::isinstance(node, ast.attr("Attribute"))) {
        // For pyo.maximize the base is a plain name and the result is "pyo.maximize". For
        // pyo.environ.maximize the base is itself an attribute, so only "maximize" is returned.
        // sense_of recognises both forms.
        py::object base = node.attr("value");
        if (py::isinstance(base, ast.attr("Name"))) return py::str(cat(base.attr("id"), ".", node.attr("attr")));
        return node.attr("attr");
    }
    // Python parses -1 as a minus applied to the constant 1, not as a constant. Without this
    // branch sense=-1 would come back as the string "-1" and have no known sense.
    if (py::isinstance(node, ast.attr("UnaryOp")) && py::isinstance(node.attr("op"), ast.attr("USub"))) {
        py::object operand = node.attr("operand");
        // Bools and floats are left out: -True and -1.0 fall through to their source text, which
        // matches no sense.
        if (py::isinstance(operand, ast.attr("Constant")) && is_int_not_bool(operand.attr("value")))
            return operand.attr("value").attr("__neg__")();
    }
    // Other expressions become text, so a call such as pick(1) yields "pick(1)", which sense_of
    // does not know and which leaves the sense open.
    return ast.attr("unparse")(node);
}

bool ends_with(py::handle s, const char* suffix) { return s.attr("endswith")(suffix).cast<bool>(); }

// True for maximise, False for minimise, nothing for a value of no known sense.
std::optional<bool> sense_of(py::handle value) {
    if (is_str(value)) {
        // The suffix includes the dot, so "pyo.maximize" counts but a name such as "my_maximize"
        // does not. Case matters too: "Maximize" has no known sense.
        if (equals(value, py::str("maximize")) || ends_with(value, ".maximize")) return true;
        if (equals(value, py::str("minimize")) || ends_with(value, ".minimize")) return false;
        return std::nullopt;
    }
    // Pyomo's own constants: maximize is -1, minimize 1.
    if (is_int_not_bool(value)) {
        if (equals(value, py::int_(-1))) return true;
        if (equals(value, py::int_(1))) return false;
    }
    return std::nullopt;
}

// Only the last part of the callee counts: Objective(...) and pyo.Objective(...) match, while
// pyo.ObjectiveList(...) does not. A callee that is neither a name nor an attribute, such as the
// result of another call, is refused.
bool is_objective_call(py::handle ast, py::handle node) {
    if (!py::isinstance(node, ast.attr("Call"))) return false;
    py::object callee = node.attr("func");
    if (py::isinstance(callee, ast.attr("Name"))) return equals(callee.attr("id"), py::str("Objective"));
    if (py::isinstance(callee, ast.attr("Attribute"))) return equals(callee.attr("attr"), py::str("Objective"));
    return false;
}

// Parses only: nothing of the text is compiled to code, run or imported.
bool get_sense(const ModuleGlobals& g, py::object pyomo_code) {
    py::object ast = g["ast"];
    py::object tree = ast.attr("parse")(pyomo_code);
    // Stays empty until an Objective call yields a known sense, so an earlier Objective with no
    // sense, or an unreadable one, does not keep a later one from deciding.
    std::optional<bool> decided;
    walk_syntax_tree(tree, [&](py::handle node) {
        // The callback returns no stop signal, so once a sense is decided the remaining nodes are
        // simply passed over. The first known sense in the walk's order therefore wins.
        if (decided || !is_objective_call(ast, node)) return;
        for (py::handle keyword : node.attr("keywords")) {
            // An argument unpacked with ** has None as its arg, which does not equal "sense" and
            // is skipped.
            if (!equals(keyword.attr("arg"), py::str("sense"))) continue;
            decided = sense_of(node_value(ast, keyword.attr("value")));
            if (decided) return;
        }
    });
    // With nothing decided the answer is False, in line with Pyomo, whose objectives minimise
    // unless told otherwise.
    return decided.value_or(false);
}

}  // namespace

// Loads the helpers into the module's namespace before the globals object is made and the class
// defined. The functions above look up "inspect", "ast" and "Pyomo_Function" by exactly these
// names, so renaming an import here breaks them when they are called, not when they are built.
TOVARIN_MODULE(ModelBridge, m) {
    import_names(m, "tovarin.utils.utils", {"assert_error", "error", "info", "error_log"});
    import_names(m, "tovarin.optimization.SourceText", {"one_file"});
    import_names(m, "tovarin.optimization.Functions", {"Pyomo_Function"});
    import_as(m, "numpy", "np");
    import_as(m, "pyomo.environ", "pyo");
    for (const char* name : {"orjson", "inspect", "textwrap", "ast", "traceback"}) import_as(m, name, name);

    ModuleGlobals g(m);
    define_pyomo_model(m, g);
    m.def("get_sense", [g](py::object pyomo_code) { return get_sense(g, pyomo_code); }, py::arg("pyomo_code"),
          "Whether Pyomo source code maximises its objective.\n\n"
          "The text is parsed only: nothing of it is run or imported.\n\n"
          "Args:\n"
          "    pyomo_code (str): a module or a function starting at the left margin.\n\n"
          "Returns:\n"
          "    bool: True when the deciding Objective call declares maximisation, False for minimisation or when no\n"
          "        objective with a known sense is found.\n\n"
          "Raises:\n"
          "    SyntaxError: for a text that does not parse.");
}
