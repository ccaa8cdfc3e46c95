// Pyomo_Function: a user's Pyomo builder kept as source text. The text runs
// only when a model is first built from it; its namespace is then kept for
// the later builds and never copied or pickled.
#include "bind/classes.hpp"
#include "bind/pyomo_readback.hpp"
#include "bind/source_origins.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/Functions/parts.hpp"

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
constexpr const char* kNoBuilder = "The Pyomo builder text defines no top-level function of (p, c).";

bool is_str_or_none(py::handle h) { return h.is_none() || PyUnicode_Check(h.ptr()); }

// Whether the arguments of a def or lambda take exactly p and c by position.
bool takes_p_c(py::handle arguments) {
    std::vector<std::string> names;
    for (const char* kind : {"posonlyargs", "args"})
        for (py::handle arg : arguments.attr(kind)) names.push_back(text(arg.attr("arg")));
    return names == std::vector<std::string>{"p", "c"};
}

// The name of the first top-level def (or name = lambda) of (p, c).
py::object builder_name(py::handle code) {
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(code);
    for (py::handle statement : tree.attr("body")) {
        if (py::isinstance(statement, ast.attr("FunctionDef"))) {
            if (takes_p_c(statement.attr("args"))) return statement.attr("name");
        } else if (py::isinstance(statement, ast.attr("Assign"))) {
            py::list targets = statement.attr("targets");
            py::object value = statement.attr("value");
            if (targets.size() == 1 && py::isinstance(targets[0], ast.attr("Name")) &&
                py::isinstance(value, ast.attr("Lambda")) && takes_p_c(value.attr("args")))
                return targets[0].attr("id");
        }
    }
    return py::none();
}

void init(py::object self, py::object code, py::object maximize) {
    if (!is_str_or_none(code))
        raise(PyExc_TypeError, cat("'code' must be a str or None, but got type ", type_text(code)));
    py::setattr(self, "code", code);
    py::setattr(self, "maximize", maximize);
    py::setattr(self, kOrigins, py::none());
    py::setattr(self, kNamespace, py::none());
}

// A builder pickled before origins were kept has none.
py::object origins_of(py::handle self) { return py::getattr(self, kOrigins, py::none()); }

py::object to_string(py::object self) {
    py::dict fields;
    fields["code"] = self.attr("code");
    fields["maximize"] = self.attr("maximize");
    return py::module_::import("json").attr("dumps")(fields);
}

// Nothing of the text runs here; a failure changes nothing.
void load_from_string(py::object self, py::object text_form) {
    if (!PyUnicode_Check(text_form.ptr()))
        raise(PyExc_TypeError, cat("'text' must be a str, but got type ", type_text(text_form)));
    py::object fields = py::module_::import("json").attr("loads")(text_form);
    if (!PyDict_Check(fields.ptr()) || !fields.contains("code") || !fields.contains("maximize") ||
        !is_str_or_none(fields[py::str("code")]))
        raise(PyExc_ValueError, kNotBuilderText);
    py::setattr(self, "code", fields[py::str("code")]);
    py::setattr(self, "maximize", fields[py::str("maximize")]);
    py::setattr(self, kOrigins, py::none());
    py::setattr(self, kNamespace, py::none());
}

py::object evaluate(py::object self, py::object p, py::object c, py::object /*solver_params*/) {
    py::object code = self.attr("code");
    if (code.is_none()) raise(PyExc_ValueError, kNoBuilder);
    py::object name = builder_name(code);
    if (name.is_none()) raise(PyExc_ValueError, kNoBuilder);
    py::object names = py::getattr(self, kNamespace, py::none());
    if (names.is_none()) {
        py::dict fresh;
        exec_at_origins(code, fresh, origins_of(self));
        py::setattr(self, kNamespace, fresh);
        names = fresh;
    }
    py::object builder = names[name];
    try {
        return builder(p, c);
    } catch (py::error_already_set& caught) {
        // The user's own failure comes back as its traceback text; an
        // interrupt or an exit request goes on.
        if (!caught.matches(PyExc_Exception)) throw;
        py::object trace = caught.trace() ? py::object(caught.trace()) : py::object(py::none());
        py::object lines =
            py::module_::import("traceback").attr("format_exception")(caught.type(), caught.value(), trace);
        return py::str("").attr("join")(lines);
    }
}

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
    cls.attr("__doc__") =
        "Stand-in for the platform's Pyomo builder object: the source text of a function of (p, c) that "
        "returns a Pyomo model, and whether its objective is maximised. The text is code. load_from_string "
        "runs nothing; the first evaluate() runs the whole text, so a builder text (and a model file that "
        "carries one) must be trusted like code. Its 'origins' (None, or name -> (file, first line) of the "
        "functions and classes the text holds, set where the text was just captured from files; not part of "
        "the text) make a failure of the builder point at the user's own file and line.";
    add_method(cls, "__init__", &init, py::arg("code"), py::arg("maximize"));
    add_method(cls, "to_string", &to_string);
    add_method(cls, "load_from_string", &load_from_string, py::arg("text"));
    add_method(cls, "evaluate", &evaluate, py::arg("p"), py::arg("c"), py::arg("solver_params"));
    add_method(
        cls, "get_x",
        [](py::object, py::object, py::object, py::object model, py::object opt) {
            return read_pyomo_pair(model, opt);
        },
        py::arg("p"), py::arg("c"), py::arg("model"), py::arg("opt") = py::none());
    for (const char* name :
         {"finetune_constants_with_preferences", "finetune_constants_with_real_world_obj_values"})
        add_method(
            cls, name,
            [](py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object) {
                no_fine_tuning();
            },
            py::arg("dataset"), py::arg("c"), py::arg("bounds"), py::arg("save_aux_vars"), py::arg("batchSize"),
            py::arg("max_iterations"), py::arg("numSteps"));
    add_method(cls, "__getstate__", &pyomo_function_state);
}

}  // namespace tovarin::functions
