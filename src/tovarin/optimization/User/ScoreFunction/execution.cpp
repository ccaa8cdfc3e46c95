// ScoreFunction: one metric source, checked at construction and again before
// every run, run on copies of p, c and x in the metric host (never in the
// caller's process). The caller turns each returned record into the pair the
// metric gave, or into the failure pair and a failure record.
#include "tovarin/optimization/User/ScoreFunction/parts.hpp"

#include "bind/code/code_check.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"

#include <array>
#include <string_view>

namespace py = pybind11;
using namespace tovarin::bind;
namespace settings = tovarin::settings;

namespace {

// The NumPy scalar types a result may carry, by dtype name.
constexpr std::array<std::string_view, 12> kIntegerTypes = {"int8",  "int16",  "int32",  "int64", "uint8", "uint16",
                                                            "uint32", "uint64", "intc",  "uintc", "longlong", "ulonglong"};
// The widest names do not exist on every platform. One that the local NumPy lacks passes this list
// but makes numpy.dtype raise, which value_of reports as an invalid record.
constexpr std::array<std::string_view, 5> kFloatTypes = {"float16", "float32", "float64", "float96", "float128"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    for (std::string_view entry : list)
        if (entry == name) return true;
    return false;
}

// The signal that a record from the host lacks the expected form. The helpers below throw it, and
// run_solutions catches it for each record and files that solution as failed. It carries no data
// and is no std::exception, so it must not get beyond that catch.
struct Invalid {};

// PyDict_GetItemString gives a borrowed reference, or null for a missing key. The borrow here
// takes a reference of its own, so the value outlives changes to the record.
py::object item_of(py::handle record, const char* key) {
    PyObject* value = PyDict_GetItemString(record.ptr(), key);
    if (value == nullptr) throw Invalid{};
    return py::reinterpret_borrow<py::object>(value);
}

// A value as the metric returned it: JSON's bool, int, float and str as they
// are; a NumPy scalar rebuilt with its dtype from its exact value.
py::object value_of(py::handle item) {
    // Only the exact built-in types pass. A bool has a test of its own because it is a subclass of
    // int, not an exact one.
    if (PyBool_Check(item.ptr()) || is_exact_int(item) || PyFloat_CheckExact(item.ptr()) ||
        PyUnicode_CheckExact(item.ptr()))
        return py::reinterpret_borrow<py::object>(item);
    // Anything else must be a two-key dict naming the dtype and the value, such as {"np":
    // "float32", "v": 0.5}, which becomes numpy.float32(0.5).
    if (!is_exact_dict(item) || PyDict_Size(item.ptr()) != 2) throw Invalid{};
    py::object name = item_of(item, "np");
    py::object value = item_of(item, "v");
    if (!PyUnicode_CheckExact(name.ptr())) throw Invalid{};
    std::string dtype = text(name);
    const bool integer = listed(kIntegerTypes, dtype);
    const bool floating = listed(kFloatTypes, dtype);
    // An integer dtype needs an exact int; a float dtype needs a float or a str; a name in neither
    // list is refused. So {"np": "int8", "v": 1.5} and {"np": "float64", "v": 2} are both invalid,
    // the second because an int is not taken for a float.
    if (integer ? !is_exact_int(value)
                : !floating || !(PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr())))
        throw Invalid{};
    try {
        // The dtype's scalar class is called on the value. Going through numpy.dtype with a listed
        // name means that text from the record is never looked up as an attribute of the numpy
        // module.
        py::object type = py::module_::import("numpy").attr("dtype")(name).attr("type");
        return type(value);
    } catch (py::error_already_set& e) {
        // Ordinary errors, such as a value the type cannot take, mark the record as invalid.
        // KeyboardInterrupt and the like are not subclasses of Exception and pass through, so the
        // caller can still stop the run.
        if (!e.matches(PyExc_Exception)) throw;
        throw Invalid{};
    }
}

// The tuple is made only after every label and value has passed, so a record is accepted whole or
// not at all. {"labels": ["cost"], "values": [{"np": "int64", "v": 3}]} gives (["cost"],
// [numpy.int64(3)]).
py::tuple result_pair(py::handle record) {
    py::object labels = item_of(record, "labels");
    py::object values = item_of(record, "values");
    if (!is_exact_list(labels) || !is_exact_list(values) || py::len(labels) != py::len(values)) throw Invalid{};
    for (py::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) throw Invalid{};
    py::list rebuilt;
    for (py::handle item : values) rebuilt.append(value_of(item));
    return py::make_tuple(labels, rebuilt);
}

std::string invalid_trace() { return "RuntimeError: The metric process sent an invalid result.\n"; }

// The trace of a solution that gave no result: the metric's own, or one the
// caller writes for a solution the host had to end.
std::string failure_trace(py::handle record, const std::string& kind) {
    if (kind == "failure") {
        py::object trace = item_of(record, "trace");
        if (!PyUnicode_CheckExact(trace.ptr())) throw Invalid{};
        return text(trace);
    }
    // The limit is read from the settings, so the message stays right when the limit is changed.
    if (kind == "timeout")
        return cat("TimeoutError: The metric did not finish within ", std::to_string(settings::metric_time_limit_seconds),
                   " seconds.\n");
    if (kind == "ended") {
        py::object status = item_of(record, "status");
        if (!is_exact_int(status)) throw Invalid{};
        return cat("RuntimeError: The metric process ended without a result (exit status ", status, ").\n");
    }
    // An unknown kind is treated like a malformed record, and run_solutions writes the
    // invalid-result trace for it.
    throw Invalid{};
}

// An interrupt, exit or other BaseException of the metric, raised afresh.
[[noreturn]] void raise_base(py::handle record) {
    // A missing "class" leaves an empty object here, which is why each test below first checks
    // that kind is set. Such a record falls through to the plain BaseException at the end.
    py::object kind = py::reinterpret_borrow<py::object>(PyDict_GetItemString(record.ptr(), "class"));
    if (kind && equals(kind, py::str("KeyboardInterrupt"))) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        // error_already_set takes over the Python error that is current at this point, so the
        // error must be set before the throw. The same order holds in the branches below.
        throw py::error_already_set();
    }
    if (kind && equals(kind, py::str("GeneratorExit"))) {
        PyErr_SetNone(PyExc_GeneratorExit);
        throw py::error_already_set();
    }
    if (kind && equals(kind, py::str("SystemExit"))) {
        PyObject* code = PyDict_GetItemString(record.ptr(), "code");
        py::object exit = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(
            code == nullptr ? py::none() : py::reinterpret_borrow<py::object>(code));
        PyErr_SetObject(PyExc_SystemExit, exit.ptr());
        throw py::error_already_set();
    }
    PyObject* said = PyDict_GetItemString(record.ptr(), "text");
    py::object message = said != nullptr && is_str(said) ? py::reinterpret_borrow<py::object>(said) : py::str("");
    // Other classes are not rebuilt: the caller sees a BaseException with the original text, not
    // the original type.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_BaseException)(message);
    PyErr_SetObject(PyExc_BaseException, error.ptr());
    throw py::error_already_set();
}

bool is_list_or_tuple(py::handle h) { return is_list(h) || is_tuple(h); }
// A tuple of solutions serves as well as the list the message names.
constexpr ArgumentKind kSolutionsKind{"a list", is_list_or_tuple};

// Re-checks the current source, runs every solution in the host and returns
// the pairs, in order. Failing solutions are filed as they come, so that an
// error at a later solution leaves the earlier records in place.
py::list run_solutions(const ModuleGlobals& g, py::handle self, py::handle p, py::handle c, py::handle list_of_x) {
    py::object func_code = self.attr("func_code");
    // func_code is a plain attribute that can be set after construction, so the check in __init__
    // does not cover what runs now. It stands before the pickling and the host start, so a source
    // that makes it raise never reaches a process.
    g["check_func_code"](func_code);
    // The rules' appended text is added after the check, which therefore sees only the metric's
    // own source. The joined text is what runs and what the failure log shows.
    py::object executed = func_code + py::str(metric_rules().appended);
    py::object pickle = py::module_::import("pickle");
    // Pickling everything into one tuple is what gives the metric copies of p, c and the
    // solutions. The tuple's order is a contract with the side that unpacks it. Wrapping the
    // solutions in list() gives that side one form, whether a list or a tuple came in. An object
    // that cannot be pickled raises here, before the host is started.
    py::bytes payload = pickle.attr("dumps")(py::make_tuple(executed, p, c, py::list(py::reinterpret_borrow<py::object>(list_of_x))),
                                             py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
    const Py_ssize_t count = py::len(list_of_x);
    py::list pairs;
    // The callback holds references to pairs and executed, so it may be used only while this call
    // lasts. Each record it handles without an exception adds exactly one pair, a result or a
    // failure, which keeps pair i with the i-th record.
    py::object ending = tovarin::score::run_in_host(payload, count, [&](const py::dict& record) {
        std::string kind = PyUnicode_Check(PyDict_GetItemString(record.ptr(), "kind"))
                               ? text(PyDict_GetItemString(record.ptr(), "kind"))
                               : std::string();
        std::string trace;
        try {
            if (kind == "result") {
                pairs.append(result_pair(record));
                return;
            }
            trace = failure_trace(record, kind);
        } catch (Invalid&) {
            trace = invalid_trace();
        }
        // The record is filed before the pair is added, and it holds the trace followed by the
        // source that was run.
        g["error_log"]("None", py::str(trace) + py::str("\n\n\n") + executed);
        py::list labels;
        labels.append("RUNTIME ERROR");
        py::list traces;
        traces.append(py::str(trace));
        // The failure pair has the shape of a normal one, one label and one value, so code that
        // reads pairs needs no separate case for it.
        pairs.append(py::make_tuple(labels, traces));
    });
    // None means that nothing ended the run as a whole. Otherwise the dict's "kind" selects the
    // error, and a run that ended this way normally returns no pairs.
    if (ending.is_none()) return pairs;
    const std::string kind = text(ending["kind"]);
    if (kind == "check") {
        py::object message = ending.attr("get")("message");
        g.fail(is_str(message) ? text(message) : std::string());
        // Reached only if fail returns instead of raising. The list may then be shorter than the
        // number of solutions, which evaluate allows for.
        return pairs;
    }
    // raise_base does not return, so what follows deals only with the remaining kinds.
    if (kind == "base") raise_base(ending);
    py::object said = ending.attr("get")("text");
    raise(PyExc_RuntimeError,
          "The metric process could not read its input: " + (is_str(said) ? text(said) : std::string()));
}

}  // namespace

namespace tovarin::score {

// Each method captures g by value. The methods live as long as the class, longer than this call,
// so they must not hold a reference to the parameter.
void define_score_function(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "ScoreFunction");
    add_model_repr(cls, {shown_attribute("func_code")});
    cls.attr("__doc__") = py::str(
        "One report metric: a source defining metric(p, c, x) that returns (labels, values).\n"
        "\n"
        "The source is checked when the object is made and before every run, and runs in a separate process on\n"
        "copies of p, c and x, with time, memory and file-size limits, no network, no new processes, no signals\n"
        "to or reading of other processes or of files outside the interpreter's own, no writes outside its own\n"
        "folder (and a total budget there, where the kernel gives one) and an empty environment. Where the\n"
        "kernel lacks a layer that keeps it so, no metric runs unless TOVARIN_METRIC_FEWER_LAYERS is 1, and then\n"
        "one warning names what is missing.\n"
        "\n"
        "Args:\n"
        "    func_code (str): the metric's source.\n"
        "\n"
        "Attributes:\n"
        "    func_code (str): the metric's source.");
    add_method(
        cls, "__init__",
        [g](py::object self, py::object func_code) {
            require(g, func_code, "func_code", kind::string, AssertCall::on_refusal);
            // The attribute is set before the source is checked. When the check raises, __init__
            // fails and the constructor call hands out no object.
            self.attr("func_code") = func_code;
            g["check_func_code"](func_code);
        },
        py::arg("func_code"),
        "Keeps a metric source once tovarin.utils.utils.check_func_code accepts it.\n"
        "\n"
        "Args:\n"
        "    func_code (str): the metric's source, defining metric(p, c, x).\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'func_code' must be a string, but got type\n"
        "        ...\" or \"Metric code rejected: <reason>\"; no object is made.");
    add_method(
        cls, "evaluate",
        [g](py::object self, py::object p, py::object c, py::object x) -> py::object {
            require(g, p, "p", kind::dict, AssertCall::on_refusal);
            require(g, c, "c", kind::dict, AssertCall::on_refusal);
            require(g, x, "x", kind::dict, AssertCall::on_refusal);
            // A single solution is run as a batch of one, so evaluate and evaluate_many share the
            // same checks, failure pairs and log records.
            py::list pairs = run_solutions(g, self, p, c, py::make_tuple(x));
            // Without exactly one pair, as when a failed output check returned instead of raising,
            // the answer is None rather than an index error.
            return pairs.size() == 1 ? py::object(pairs[0]) : py::object(py::none());
        },
        py::arg("p"), py::arg("c"), py::arg("x"),
        "Runs the metric once on one solution.\n"
        "\n"
        "Args:\n"
        "    p (dict): the instance.\n"
        "    c (dict): the constants.\n"
        "    x (dict): the solution.\n"
        "\n"
        "Returns:\n"
        "    tuple[list, list]: (labels, values), or ([\"RUNTIME ERROR\"], [trace]) when the metric raised, took\n"
        "        longer than the time limit or ended without a result.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when p, c or x is not a dict or the\n"
        "        metric's output fails its check: a tuple of two lists of the same length, the labels str, the\n"
        "        values numbers, texts, lists, tuples or dicts.\n"
        "    RuntimeError: the metric process cannot start or stops, or lacks a layer it needs (the message names\n"
        "        it and what to do).");
    add_method(
        cls, "evaluate_many",
        [g](py::object self, py::object p, py::object c, py::object list_of_x) -> py::object {
            require(g, p, "p", kind::dict, AssertCall::on_refusal);
            require(g, c, "c", kind::dict, AssertCall::on_refusal);
            require(g, list_of_x, "list_of_x", kSolutionsKind, AssertCall::on_refusal);
            // Every solution is checked before the run starts, so a wrong third element refuses
            // the call before the first two are evaluated.
            for (py::handle x : list_of_x) require(g, x, "x", kind::dict, AssertCall::on_refusal);
            // With no solutions the answer is given at once: the source is not checked again and
            // no process is started.
            if (py::len(list_of_x) == 0) return py::list();
            return run_solutions(g, self, p, c, list_of_x);
        },
        py::arg("p"), py::arg("c"), py::arg("list_of_x"),
        "Runs the metric on every solution, in order, in one run of the metric process.\n"
        "\n"
        "Args:\n"
        "    p (dict): the instance.\n"
        "    c (dict): the constants.\n"
        "    list_of_x (list of dict): the solutions.\n"
        "\n"
        "Returns:\n"
        "    list[tuple[list, list]]: one pair of evaluate per solution; [] for no solution.\n"
        "\n"
        "Raises:\n"
        "    As evaluate; list_of_x must be a list or tuple of dicts.");
}

}  // namespace tovarin::score
