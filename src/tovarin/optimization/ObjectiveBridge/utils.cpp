// Stand-in for the platform's tovarin.optimization.ObjectiveBridge.utils, the
// outside step that has the language-model service translate an objective
// written in Python into a Pyomo model builder. It caches nothing and asks
// the service through send_prompt of tovarin.utils.utils, which refuses to
// answer when no service is configured: no translation is ever made up here.
// Every answer is checked statically, then built once on the first row of
// P_val, before it is accepted; the build runs the answer's code.
#include "bind/python/checks.hpp"
#include "bind/code/code_check.hpp"
#include "bind/code/fenced.hpp"
#include "bind/python/module.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"

#include <cstdint>
#include <limits>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// This is the refusal reason when the extracted code has length zero. Like the other reasons, it
// goes into failures, the progress message and the next prompt, so it is worded as a sentence the
// model can act on.
constexpr const char* kNoCode = "The answer holds no code.";

// How a value looks without its data: its type, and an array's shape and
// element type or a sequence's length.
std::string describe(py::handle value) {
    py::object type = py::type::of(value);
    // Builtin types print bare, others with their module: a float gives "float", while a float64
    // array of three elements gives "numpy.ndarray of shape (3,) and dtype float64". A type
    // without __module__ is treated as a builtin.
    py::object module = py::getattr(type, "__module__", py::str("builtins"));
    std::string name = equals(module, py::str("builtins")) ? text(type.attr("__qualname__"))
                                                           : cat(module, ".", type.attr("__qualname__"));
    if (is_ndarray(value)) return cat(name, " of shape ", value.attr("shape"), " and dtype ", value.attr("dtype"));
    // Only the outer length is reported. Elements are not visited, so a list holding two lists of
    // five gives "list of length 2".
    if (is_list(value) || is_tuple(value)) return cat(name, " of length ", std::to_string(py::len(value)));
    return name;
}

// Writes one line per entry of a mapping, for example {"a": 3.0} becomes "- 'a': float". Keys
// appear through repr and so are visible in full, while values go through describe, which keeps
// their contents out. The argument must offer items() yielding pairs.
std::string describe_members(py::handle mapping) {
    std::string out;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        out += cat("- ", py::repr(pair[0]), ": ", describe(pair[1]), "\n");
    }
    // An empty mapping gets an explicit placeholder, so that the heading before it in the prompt
    // is not followed by nothing.
    return out.empty() ? "- (none)\n" : out;
}

// The request to the service: the sources, the sense and the shapes of the
// data, never a data value or the account key.
std::string base_prompt(py::handle python_code, py::handle decision_vars_code, py::handle c, py::handle P_val,
                        bool maximize) {
    // P_val needs at least one row, because iloc[0] raises IndexError on an empty frame. As the
    // prompt is built before the first question, that error reaches the caller without the service
    // being asked. The row becomes a dict from column name to cell, the same form in which
    // build_once later hands p to the builder.
    py::object first_row = P_val.attr("iloc")[py::int_(0)].attr("to_dict")();
    return cat(
        "Translate the optimisation problem below, written in plain Python, into a Pyomo model builder.\n\n"
        "Answer with exactly one Python code block that defines a function build(p, c) returning a "
        "pyomo.environ.ConcreteModel. Give the model one Pyomo variable for each decision variable that the "
        "decision-variable function declares, under the same name, with the same domain and bounds, indexed by "
        "range(n) for a variable of length n. The model's objective must be ",
        maximize ? "maximised" : "minimised",
        " and must equal the objective function on every feasible solution; turn the cases where the objective "
        "function rejects a solution into constraints.\n"
        "The code may import only pyomo.environ, pyomo, numpy, math and itertools, never with import *, and use "
        "them only through their modelling and numeric names (model components, domains, senses, sums and "
        "mathematical functions), never passing a module around. At the top level it may hold only imports and "
        "function definitions. It must not use eval, exec, compile, open, getattr, setattr, globals, locals, "
        "vars, global or nonlocal, decorators, calls in default arguments or annotations, any name that starts "
        "with two underscores or any attribute that starts with an underscore, and must not write or read "
        "files.\n\n"
        "The instance p is a dict with these keys:\n",
        describe_members(first_row),
        "\nThe constants c are a dict with these keys:\n", describe_members(c),
        "\nObjective function (p, c, x):\n```python\n", python_code,
        "\n```\n\nDecision-variable function (p, c):\n```python\n", decision_vars_code, "\n```\n");
}

// The last line of a builder's failure report: the exception and its text.
std::string last_line(py::handle report) {
    // Stripping first matters: a report ending in blank lines would otherwise yield an empty last
    // line. With it, "Traceback ...\nValueError: bad\n\n" gives "ValueError: bad". A blank report
    // splits into an empty list, which must be caught before size() - 1 wraps around.
    py::list lines = report.attr("strip")().attr("splitlines")();
    return lines.empty() ? std::string() : text(lines[lines.size() - 1]);
}

// Builds the accepted code once on the first row of P_val: nothing, or why
// the build failed.
std::optional<std::string> build_once(py::handle code, py::handle c, py::handle P_val, py::handle maximize) {
    // The import and the constructor stay outside the try block, so their exceptions reach the
    // caller instead of counting as a refused answer. Only what evaluate raises is blamed on the
    // translated code.
    py::object builder = py::module_::import("tovarin.optimization.Functions").attr("Pyomo_Function")(code, maximize);
    py::object row = P_val.attr("iloc")[py::int_(0)].attr("to_dict")();
    py::object model;
    try {
        // Failure can show in three ways, each handled below: an exception, a str returned as a
        // report, or a returned object that is not a model.
        model = builder.attr("evaluate")(row, c, py::dict());
    } catch (py::error_already_set& caught) {
        // Translated code may not end the process either.
        if (!caught.matches(PyExc_Exception) && !caught.matches(PyExc_SystemExit)) throw;
        return cat("building a model for the first row of P_val raised ", type_name(caught.value()), ": ",
                   caught.value());
    }
    if (is_str(model)) return cat("building a model for the first row of P_val failed: ", last_line(model));
    py::object concrete = py::module_::import("pyomo.environ").attr("ConcreteModel");
    if (!isinstance_of(model, concrete))
        return cat("the builder returned ", type_text(model), " instead of a pyomo ConcreteModel");
    // An empty optional means success here, as it does for check_code, which lets the caller chain
    // both checks through one reason variable.
    return std::nullopt;
}

// Turns num_trials into a loop bound of at least 1 without raising. True, "5", 2.0, 0 and -3 all
// give 1, 4 gives 4, and an int too large for 64 bits is capped at the largest int64 value.
std::int64_t trials_of(py::handle num_trials) {
    if (!is_int_not_bool(num_trials)) return 1;
    if (compare(num_trials, py::int_(1), Py_LT)) return 1;
    return fitting_int64(num_trials).value_or(std::numeric_limits<std::int64_t>::max());
}

// Runs the ask, check and retry loop. Each round sends the prompt, extracts the code, checks it
// statically and then builds it; the first answer without a reason is returned. A refusal is
// recorded in the caller's two lists and quoted in the next prompt. Exceptions from send_prompt
// are not caught, so they end the loop at once and use up no further trials.
py::object find_pyomo_code(py::object key, py::object python_code, py::object decision_vars_code, py::object c,
                           py::object maximize, py::object P_val, py::object failed_codes, py::object failures,
                           py::object num_trials, py::object /*forceNewCompiling*/, py::object verbose,
                           py::object /*solver*/) {
    py::module_ utils = py::module_::import("tovarin.utils.utils");
    const std::int64_t trials = trials_of(num_trials);
    const std::string base = base_prompt(python_code, decision_vars_code, c, P_val, py::bool_(maximize));
    std::string prompt = base;
    for (std::int64_t i = 1; i <= trials; ++i) {
        py::object answer = utils.attr("send_prompt")(key, prompt, tovarin::settings::MODEL_ID, 0.2, 0.95);
        // Starting from an empty str means an answer that is not a str still has something to
        // append, so failed_codes and failures grow together and entries at the same index belong
        // to the same attempt.
        py::object code = py::str("");
        std::optional<std::string> reason;
        if (!is_str(answer)) {
            reason = cat("the answer is not a str but ", type_text(answer));
        } else {
            code = fenced_code(answer);
            // The order is essential: build_once executes the code, so it may run only after
            // check_code has returned no reason. The assignment inside the condition is
            // deliberate, storing the reason and testing it in one step.
            if (py::len(code) == 0)
                reason = kNoCode;
            else if (!(reason = check_code(code, pyomo_builder_rules())))
                reason = build_once(code, c, P_val, maximize);
        }
        if (!reason) return code;
        // Both lists are changed in place, which is how the caller sees the refusals even when a
        // later attempt succeeds. Entries already in them are kept.
        failed_codes.attr("append")(code);
        failures.attr("append")(*reason);
        utils.attr("info")(verbose, cat("Translation attempt ", std::to_string(i), " of ", std::to_string(trials),
                                        " rejected: ", *reason));
        // Starts again from base rather than extending the last prompt, so its length does not
        // grow with the attempts. The model sees only the latest reason, not the refused code or
        // earlier reasons.
        prompt = cat(base, "\n\nYour previous answer was rejected: ", *reason);
    }
    // The empty str is an unambiguous sign of failure, since code of length zero is refused above
    // and can never be returned as accepted.
    return py::str("");
}

}  // namespace

TOVARIN_MODULE(utils, m) {
    m.doc() = "Stand-in for the platform's translation step of objectives written in Python. find_pyomo_code asks "
              "the language-model service that TOVARIN_LLM_URL names (through tovarin.utils.utils.send_prompt) for "
              "a Pyomo builder build(p, c), checks each answer statically with _check_builder_source and builds it "
              "once on the first row of P_val; the build runs the answer's code in this process. Without a "
              "configured service it raises and translates nothing.";
    // Applies the same rules as the loop in find_pyomo_code, so a source can be tested without
    // asking the service or building a model.
    m.def("_check_builder_source",
          [](py::object source) -> py::object {
              auto reason = check_code(source, pyomo_builder_rules());
              // Both branches are wrapped in py::object because the conditional operator needs one
              // common type for str and None.
              return reason ? py::object(py::str(*reason)) : py::object(py::none());
          },
          py::arg("source"),
          "Checks a translated builder's source statically, with the Pyomo-builder rules.\n"
          "\n"
          "Parses the source only: nothing of it is compiled, run or imported. Modules are reached only through\n"
          "their modelling and numeric names. Passing is no sandbox: accepted code runs with full rights when it\n"
          "is built.\n"
          "\n"
          "Args:\n"
          "    source (str): the builder's source.\n"
          "\n"
          "Returns:\n"
          "    None when the source passes, else the reason (str) naming the line and what broke a rule.");
    // No argument has a default, so callers must pass all twelve, including the two without
    // effect. The py::arg names have to follow the order of the C++ parameters: these are all
    // py::object, so the compiler would not notice a swap.
    m.def("find_pyomo_code", &find_pyomo_code, py::arg("key"), py::arg("python_code"), py::arg("decision_vars_code"),
          py::arg("c"), py::arg("maximize"), py::arg("P_val"), py::arg("failed_codes"), py::arg("failures"),
          py::arg("num_trials"), py::arg("forceNewCompiling"), py::arg("verbose"), py::arg("solver"),
          "Has the language-model service translate a Python objective into a Pyomo builder build(p, c).\n"
          "\n"
          "Asks up to num_trials times and returns the first answer that passes the static check and builds a\n"
          "pyomo ConcreteModel on the first row of P_val (the build runs the answer's code in this process). The\n"
          "prompt holds the two sources, the sense and the shapes of the data, never a data value or the key.\n"
          "\n"
          "Args:\n"
          "    key (str): the account key.\n"
          "    python_code (str): the source of the objective function obj_func(p, c, x).\n"
          "    decision_vars_code (str): the source of the decision-variable function (p, c).\n"
          "    c (dict): the constants.\n"
          "    maximize (bool): whether the objective is maximised.\n"
          "    P_val (pandas.DataFrame): instances; the first row is used for the shapes and the trial build.\n"
          "    failed_codes (list): receives the code of each refused answer.\n"
          "    failures (list): receives the reason of each refused answer.\n"
          "    num_trials (int): the number of questions, at least 1 (anything else counts as 1).\n"
          "    forceNewCompiling (bool): no effect here (nothing is cached).\n"
          "    verbose (int): output level; from 1 on each refusal is shown.\n"
          "    solver (str): no effect here.\n"
          "\n"
          "Returns:\n"
          "    str: the accepted builder code, or \"\" when every answer was refused.\n"
          "\n"
          "Raises:\n"
          "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer.");
}
