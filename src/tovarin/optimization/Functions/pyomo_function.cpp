// Pyomo_Function: a user's Pyomo builder kept as source text. The text runs
// only when a model is first built from it; its namespace is then kept for
// the later builds and never copied or pickled.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/pyomo/pyomo_readback.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Functions/parts.hpp"
#include "tovarin/optimization/Functions/source_origins.hpp"

namespace tovarin::functions {
using namespace tovarin::bind;

namespace {

constexpr const char* kNamespace = "_namespace";
// name -> (file, first line) of the builder's functions and classes, set
// where the text was just captured from the user's files. Never part of the
// text: once saved, the files may change or be elsewhere, and a failure
// would point at lines that no longer hold the code.
constexpr const char* kOrigins = "origins";
constexpr const char* kNotBuilderText =
    "Not a Pyomo builder text: expected a JSON object with 'code' and 'maximize'.";
// Serves two cases of evaluate: code is still None, or builder_name finds no match in the text.
constexpr const char* kNoBuilder = "The Pyomo builder text defines no top-level function of (p, c).";

constexpr ArgumentKind kCodeKind{"a str or None", is_str_or_none};

// Whether the arguments of a def or lambda take exactly p and c by position.
bool takes_p_c(py::handle arguments) {
    // The names are gathered in signature order, positional-only ones first, so def build(p, /, c)
    // gives ["p", "c"] and matches. def build(c, p) gives ["c", "p"] and does not: evaluate passes
    // the two by position, so their order matters.
    std::vector<std::string> names;
    for (const char* kind : {"posonlyargs", "args"})
        for (py::handle arg : arguments.attr(kind)) names.push_back(text(arg.attr("arg")));
    return names == std::vector<std::string>{"p", "c"};
}

// The name of the first top-level def (or name = lambda) of (p, c).
py::object builder_name(py::handle code) {
    // The text is only parsed here, so finding the name runs none of it. A text that does not
    // parse leaves through the SyntaxError of ast.parse.
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(code);
    for (py::handle statement : tree.attr("body")) {
        // A def with other parameters is passed over and the search goes on, so helpers may stand
        // before the builder: def scale(v) followed by def build(p, c) gives "build". Methods,
        // nested functions and async defs are not considered.
        if (py::isinstance(statement, ast.attr("FunctionDef"))) {
            if (takes_p_c(statement.attr("args"))) return statement.attr("name");
        } else if (py::isinstance(statement, ast.attr("Assign"))) {
            py::list targets = statement.attr("targets");
            py::object value = statement.attr("value");
            // build = lambda p, c: ... counts. a = b = lambda p, c: ... has two targets and
            // m.build = lambda p, c: ... has an attribute as its target, so both are passed over.
            if (targets.size() == 1 && py::isinstance(targets[0], ast.attr("Name")) &&
                py::isinstance(value, ast.attr("Lambda")) && takes_p_c(value.attr("args")))
                return targets[0].attr("id");
        }
    }
    // None, not an exception: evaluate turns it into the ValueError.
    return py::none();
}

// The code is not parsed here, so a text with a syntax error or without a builder is accepted and
// fails only in evaluate. The None in origins means that the text runs under no file of the
// user's, and the None in the namespace that it has not run yet.
void init(py::object self, py::object code, py::object maximize) {
    require(code, "code", kCodeKind);
    py::setattr(self, "code", code);
    py::setattr(self, "maximize", maximize);
    py::setattr(self, kOrigins, py::none());
    py::setattr(self, kNamespace, py::none());
}

// A builder pickled before origins were kept has none.
py::object origins_of(py::handle self) { return py::getattr(self, kOrigins, py::none()); }

// Origins and namespace are left out. A builder that is still empty can be written too: code None
// with maximize True gives {"code": null, "maximize": true}, and load_from_string accepts the
// null.
py::object to_string(py::object self) {
    py::dict fields;
    fields["code"] = self.attr("code");
    fields["maximize"] = self.attr("maximize");
    return py::module_::import("json").attr("dumps")(fields);
}

// Nothing of the text runs here; a failure changes nothing.
void load_from_string(py::object self, py::object text_form) {
    require(text_form, "text", kind::str_);
    py::object fields = py::module_::import("json").attr("loads")(text_form);
    // The dict test stands first because valid JSON may also be a list or a number: the text [1]
    // parses and is refused here. The type test stands last because it needs the key to be there.
    // maximize is taken as it comes, with no check of its type.
    if (!PyDict_Check(fields.ptr()) || !fields.contains("code") || !fields.contains("maximize") ||
        !is_str_or_none(fields[py::str("code")]))
        raise(PyExc_ValueError, kNotBuilderText);
    py::setattr(self, "code", fields[py::str("code")]);
    py::setattr(self, "maximize", fields[py::str("maximize")]);
    // Both belong to the text just replaced. Old origins would move the new functions to unrelated
    // lines, and an old namespace would make evaluate skip running the new text and look for its
    // builder among the old names.
    py::setattr(self, kOrigins, py::none());
    py::setattr(self, kNamespace, py::none());
}

// Failures leave in two ways. Up to the call of the builder they are raised: no builder, a syntax
// error, an error while the text runs. Only the call itself stands in the try, so only its
// exceptions become text. The name is found again by parsing on each call, while the text runs
// only when no namespace is kept.
py::object evaluate(py::object self, py::object p, py::object c, py::object /*solver_params*/) {
    py::object code = self.attr("code");
    if (code.is_none()) raise(PyExc_ValueError, kNoBuilder);
    py::object name = builder_name(code);
    // Checked before anything runs, so a text without a builder is refused with no side effects.
    if (name.is_none()) raise(PyExc_ValueError, kNoBuilder);
    // The default is needed because pyomo_function_state drops the attribute, so a copied or
    // unpickled builder may not have it.
    py::object names = py::getattr(self, kNamespace, py::none());
    if (names.is_none()) {
        py::dict fresh;
        // The namespace is kept only once the whole text has run. If the text raises halfway, the
        // half-filled dict is dropped and the next evaluate starts with an empty one. The dict is
        // also the globals of the builder, so its helpers and imports stay reachable, and global
        // values that it changes carry over to later builds.
        exec_at_origins(code, fresh, origins_of(self));
        py::setattr(self, kNamespace, fresh);
        names = fresh;
    }
    // Gives what the name stands for after the whole text has run: if build = wrap(build) follows
    // the def, the wrapped function is called.
    py::object builder = names[name];
    try {
        return builder(p, c);
    } catch (py::error_already_set& caught) {
        // The user's own failure comes back as its traceback text; an
        // interrupt or an exit request goes on.
        if (!caught.matches(PyExc_Exception)) throw;
        // An exception can come without a traceback; format_exception takes None for that, while a
        // null handle cannot be passed to a Python call.
        py::object trace = caught.trace() ? py::object(caught.trace()) : py::object(py::none());
        // format_exception returns a list of strings that bring their own line ends, hence the
        // empty separator.
        py::object lines =
            py::module_::import("traceback").attr("format_exception")(caught.type(), caught.value(), trace);
        return py::str("").attr("join")(lines);
    }
}

// The dict is copied before the entry is removed, else taking a copy would make the live object
// lose its namespace and run its text again. The namespace can hold modules and functions made by
// exec, which pickle refuses. Origins stay in the state.
py::object pyomo_function_state(py::object self) {
    py::dict state = py::dict(self.attr("__dict__")).attr("copy")();
    if (state.contains(kNamespace)) PyDict_DelItemString(state.ptr(), kNamespace);
    return state;
}

[[noreturn]] void no_fine_tuning() {
    raise(PyExc_NotImplementedError, "constant fine-tuning is not provided by this build");
}

}  // namespace

void define_pyomo_function(py::module_& m) {
    py::object cls = make_class(m, "Pyomo_Function");
    add_model_repr(cls, {shown_attribute("maximize"), shown_attribute("code")});
    cls.attr("__doc__") =
        "Stand-in Pyomo builder object: the source text of a function of (p, c) that returns a Pyomo model.\n"
        "\n"
        "It also keeps whether the objective is maximised. The text is code: load_from_string runs nothing, but\n"
        "the first evaluate() runs the whole text, so a builder text (and a model file that carries one) must be\n"
        "trusted like code.\n"
        "\n"
        "Its attribute origins (None, or name -> (file, first line) of the functions and classes the text holds)\n"
        "is set where the text was just captured from the user's files, and makes a failure of the builder point\n"
        "at the user's own file and line. It is no part of the text: a loaded builder has none.\n"
        "\n"
        "Args:\n"
        "    code (str or None): the builder's self-contained source; None until load_from_string fills it.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "\n"
        "Attributes:\n"
        "    code (str or None): the builder's self-contained source.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    origins (dict or None): name -> (file, first line) of what the text holds, where it was just\n"
        "        captured.";
    add_method(cls, "__init__", &init, py::arg("code"), py::arg("maximize"),
        "Keeps the builder text; nothing of it runs yet.\n"
        "\n"
        "Args:\n"
        "    code (str or None): the builder's source, or None to be filled by load_from_string.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "\n"
        "Raises:\n"
        "    TypeError: code is neither a str nor None.");
    add_method(cls, "to_string", &to_string,
        "The builder as JSON text with the members \"code\" and \"maximize\".\n"
        "\n"
        "Returns:\n"
        "    str: the text; load_from_string restores it.");
    add_method(cls, "load_from_string", &load_from_string, py::arg("text"),
        "Restores the builder in place from a text of to_string(); nothing of the code runs.\n"
        "\n"
        "Args:\n"
        "    text (str): the builder text.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    TypeError: text is not a str.\n"
        "    ValueError: not a builder text (invalid JSON included); the object is then unchanged.");
    add_method(cls, "evaluate", &evaluate, py::arg("p"), py::arg("c"), py::arg("solver_params"),
        "Builds the Pyomo model of an instance with the user's builder.\n"
        "\n"
        "The first call runs the whole text; the builder is its first top-level function (or name = lambda) of\n"
        "exactly (p, c).\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    solver_params (dict): solver options; no effect here.\n"
        "\n"
        "Returns:\n"
        "    pyomo.environ.ConcreteModel or str: the model, or the traceback text when the builder itself raises.\n"
        "\n"
        "Raises:\n"
        "    ValueError: \"The Pyomo builder text defines no top-level function of (p, c).\"\n"
        "    Errors of running the text pass through unchanged.");
    add_method(
        cls, "get_x",
        [](py::object, py::object, py::object, py::object model, py::object opt) {
            // Only model and opt are used. Nothing of the builder is read, so this also works on
            // an object whose code is None or has not run.
            return read_pyomo_pair(model, opt);
        },
        py::arg("p"), py::arg("c"), py::arg("model"), py::arg("opt") = py::none(),
        "Reads the solution of a solved model back into a solution dict.\n"
        "\n"
        "One entry per variable of the model, named like its component: a float for a scalar, a float64 array for\n"
        "a variable indexed by range(n1) x ... x range(nk), a dict of floats otherwise.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance (not read).\n"
        "    c (dict): the constants (not read).\n"
        "    model (pyomo.environ.ConcreteModel): the solved model.\n"
        "    opt (object or None, default None): Gurobi's persistent solver object, to read the pool solution\n"
        "        that SolutionNumber selects (each variable's Xn, or X in a model without integer variables);\n"
        "        None reads the model's own values.\n"
        "\n"
        "Returns:\n"
        "    tuple[dict, dict] or tuple[None, None]: (x, x_complete): x without auxiliary and cut variables,\n"
        "        x_complete with every variable; (None, None) when the model holds no solution.");
    // The lambda takes eight objects, self and the seven named arguments; the two lists must be
    // changed together.
    for (const char* name :
         {"finetune_constants_with_preferences", "finetune_constants_with_real_world_obj_values"})
        add_method(
            cls, name,
            [](py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object) {
                no_fine_tuning();
            },
            py::arg("dataset"), py::arg("c"), py::arg("bounds"), py::arg("save_aux_vars"), py::arg("batchSize"),
            py::arg("max_iterations"), py::arg("numSteps"),
            "Not provided by this stand-in: fine-tuning of the builder's constants.\n"
            "\n"
            "Args:\n"
            "    dataset (tovarin.optimization.Data.Dataset): runs with chosen solutions.\n"
            "    c (dict): the constants to tune.\n"
            "    bounds (tovarin.optimization.Bounds.Bounds): bounds of the constants.\n"
            "    save_aux_vars (bool): whether to keep the auxiliary variables.\n"
            "    batchSize (int): training batch size.\n"
            "    max_iterations (int): the most iterations.\n"
            "    numSteps (int): search steps.\n"
            "\n"
            "Raises:\n"
            "    NotImplementedError: constant fine-tuning is not provided by this build.");
    // copy and pickle ask this method for the state to carry over.
    add_method(cls, "__getstate__", &pyomo_function_state);
}

}  // namespace tovarin::functions
