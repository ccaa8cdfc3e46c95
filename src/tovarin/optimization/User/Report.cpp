// Stand-in for the platform's report module tovarin.optimization.User.Report:
// ReportCreator keeps a user's report metrics and writes a plain summary of a
// result, on standard output or as report.json in a folder. It never reads the
// interface it belongs to. Report metrics are written and run by the metric
// module of this package, imported when they are first asked for.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/store/files.hpp"
#include "bind/store/model_text.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

constexpr const char* kNotReportText = "Not a report-creator text.";
constexpr const char* kMetricModule = "tovarin.optimization.User.ScoreFunction";

py::object json() { return py::module_::import("json"); }

// The interface is kept as given and read only when a metric is generated. Each creator gets its
// own new dict, so metrics added to one never show up in another.
void construct(py::handle self, py::handle interface, py::handle user_name) {
    py::setattr(self, "interface", interface);
    py::setattr(self, "user_name", user_name);
    py::setattr(self, "metrics", py::dict());
}

// The counterpart of load_from_string. Exactly two fields are written because fields_of refuses a
// text with more or fewer, so a field added here needs the same change there. With user name "u"
// and metrics {"gap": ("src", "desc")} the text is {"user_name": "u", "metrics": {"gap": ["src",
// "desc"]}}.
py::object to_string(py::handle self) {
    py::dict metrics;
    for (auto [name, entry] : py::dict(self.attr("metrics"))) {
        // An entry may be a tuple or, after load_from_string, a list. Going through tuple()
        // accepts both, and the list made from it is a copy, so the stored entry is not touched.
        py::tuple pair = builtin("tuple")(entry);
        metrics[name] = py::list(pair);
    }
    py::dict fields;
    fields["user_name"] = self.attr("user_name");
    fields["metrics"] = metrics;
    return json().attr("dumps")(fields);
}

// Only a list passes, not a tuple, because this is called on decoded JSON, where every array
// becomes a list. Both elements, source and description, must be str.
bool is_metric_entry(py::handle entry) {
    if (!is_list(entry) || py::len(entry) != 2) return false;
    py::list pair = py::reinterpret_borrow<py::list>(entry);
    return is_str(pair[0]) && is_str(pair[1]);
}

// The decoded fields of a report-creator text, or nothing.
std::optional<py::dict> fields_of(py::handle text_form) {
    if (!is_str(text_form)) return std::nullopt;
    py::object fields;
    try {
        fields = json().attr("loads")(text_form);
    } catch (py::error_already_set& e) {
        // The decoder's own error is a subclass of ValueError, so malformed JSON counts as "not a
        // report-creator text". Any other Python error says nothing about the text and goes on to
        // the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    // The dict test has to come first, since the length and key tests only make sense on a dict.
    // The length of 2 together with both keys rules out extra fields.
    if (!is_dict(fields) || py::len(fields) != 2 || !fields.contains("user_name") || !fields.contains("metrics"))
        return std::nullopt;
    if (!is_str(fields[py::str("user_name")]) || !is_dict(fields[py::str("metrics")])) return std::nullopt;
    for (auto [name, entry] : py::dict(fields[py::str("metrics")]))
        if (!is_str(name) || !is_metric_entry(entry)) return std::nullopt;
    return py::reinterpret_borrow<py::dict>(fields);
}

void load_from_string(py::handle self, py::handle text_form) {
    std::optional<py::dict> fields = fields_of(text_form);
    // Everything is checked before the first attribute is set, so a refused text leaves both the
    // name and the metrics as they were.
    if (!fields) raise(PyExc_ValueError, kNotReportText);
    py::setattr(self, "user_name", (*fields)["user_name"]);
    // The decoded dict replaces the old one; nothing is merged. Metrics held before the call are
    // gone, and a reference to the earlier dict no longer follows this object.
    py::setattr(self, "metrics", (*fields)["metrics"]);
}

py::object metric_module() { return py::module_::import(kMetricModule); }

// Each metric's (labels, values) pairs on the result, one per solution, in
// the map's order: one run of the metric process per metric. A refused
// source or an output-check error raises here, before anything is shown or
// written.
std::vector<std::pair<py::object, py::list>> metric_pairs(py::handle self, py::handle data) {
    std::vector<std::pair<py::object, py::list>> pairs;
    // The list is a snapshot of the (name, (source, description)) items, so the loop does not
    // depend on the metrics dict staying unchanged while the metrics run.
    py::list entries = self.attr("metrics").attr("items")();
    // Leaving here keeps a report without metrics independent of the metric module: it is not
    // imported, and the instance and constants are not read.
    if (entries.size() == 0) return pairs;
    py::object score_function = metric_module().attr("ScoreFunction");
    py::object p = data.attr("get_p")();
    py::object c = data.attr("get_c")();
    // evaluate_many accepts only a dict for c, so a result without constants is given an empty
    // one.
    if (c.is_none()) c = py::dict();
    for (py::handle item : entries) {
        py::object name = item[py::int_(0)];
        py::object source = item[py::int_(1)][py::int_(0)];
        // A new ScoreFunction is built for each metric, which checks its source, and one
        // evaluate_many call covers all the solutions. If a later metric raises, the pairs already
        // collected are dropped with it.
        pairs.emplace_back(name, score_function(source).attr("evaluate_many")(p, c, data.attr("list_of_x")));
    }
    return pairs;
}

// json.dumps cannot write a NumPy array, so arrays become nested lists, for example array([1.0,
// 2.0]) becomes [1.0, 2.0]. The results go into a new dict, so the caller's solution keeps its
// arrays.
py::object plain_solution(py::handle x) {
    py::dict plain;
    for (auto [name, value] : py::dict(builtin("dict")(x)))
        plain[name] = is_ndarray(value) ? value.attr("tolist")() : plain_json_value(value);
    return std::move(plain);
}

py::list plain_values(py::handle values) {
    py::list plain;
    for (py::handle value : values) plain.append(plain_json_value(value));
    return plain;
}

using MetricPairs = std::vector<std::pair<py::object, py::list>>;

void print_summary(py::handle self, py::handle data, const MetricPairs& metrics) {
    // Python's own print is used rather than a C++ stream, so the output follows sys.stdout when
    // the caller has redirected it.
    py::object print = builtin("print");
    py::object values = data.attr("objective_values");
    print(cat("Report for ", self.attr("user_name"), ": ", py::int_(py::len(data.attr("list_of_x"))), " solution(s)"));
    std::size_t i = 0;
    // The counter ties each objective value to the metric pair at the same position. The heading
    // counts list_of_x, while the lines below it follow objective_values.
    for (py::handle value : values) {
        print(cat("  ", py::int_(i), ": objective ", value));
        for (const auto& [name, pairs] : metrics) {
            // A metric with fewer pairs than there are objective values is skipped for the
            // remaining ones instead of being read past its end.
            if (i >= pairs.size()) continue;
            py::tuple pair = pairs[i];
            py::list labels = pair[0], figures = pair[1];
            // Labels and values are printed side by side up to the shorter list. A solution on
            // which the metric failed needs no special case: its pair is (["RUNTIME ERROR"],
            // [trace]), so the trace is printed after that label.
            for (std::size_t j = 0; j < labels.size() && j < figures.size(); ++j)
                print(cat("    ", labels[j], ": ", figures[j]));
        }
        ++i;
    }
}

void write_report(py::handle self, py::handle data, py::handle folder, const MetricPairs& metrics) {
    py::list solutions;
    for (py::handle x : data.attr("list_of_x")) solutions.append(plain_solution(x));
    py::dict report;
    report["user_name"] = self.attr("user_name");
    report["solutions"] = solutions;
    report["pyomo_values"] = plain_values(data.attr("pyomo_values"));
    report["objective_values"] = plain_values(data.attr("objective_values"));
    // The "metrics" key is written only when there are metrics, so a reader of report.json must
    // allow for its absence.
    if (!metrics.empty()) {
        py::dict by_name;
        for (const auto& [name, pairs] : metrics) {
            py::list plain;
            for (py::handle pair : pairs) {
                // Each pair becomes a two-element list, and the list of pairs is in solution
                // order. For a metric "gap" with one solution and the pair (["cost"], [3]), the
                // report holds {"gap": [[["cost"], [3]]]}.
                py::list entry;
                entry.append(pair[py::int_(0)]);
                entry.append(plain_values(pair[py::int_(1)]));
                plain.append(entry);
            }
            by_name[name] = plain;
        }
        report["metrics"] = by_name;
    }
    // The whole text is built before the folder is made, so a value that JSON cannot encode raises
    // while the disk is still unchanged.
    py::object content = json().attr("dumps")(report);
    py::object os = py::module_::import("os");
    os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    replace_file(os.attr("path").attr("join")(folder, "report.json"), content, py::str("utf-8"));
}

void generate_reports(py::handle self, py::handle data, py::handle saving_folder_path) {
    // The folder argument is checked first, so a wrong type is refused before any metric process
    // is started.
    require(saving_folder_path, "saving_folder_path", kind::string_or_none);
    // Metrics run before the choice between printing and writing, so both forms show the same
    // pairs and neither leaves a partial report when a metric raises.
    MetricPairs metrics = metric_pairs(self, data);
    if (saving_folder_path.is_none()) {
        print_summary(self, data, metrics);
        return;
    }
    write_report(self, data, saving_folder_path, metrics);
}

py::object generate_metric_with_user_prompt(py::handle self, py::handle request) {
    py::object generate_metric = metric_module().attr("generate_metric");
    // The model is asked for at each call, so the metric is written for whichever model the
    // interface returns at that moment, not the one it had when this object was made.
    py::object model = self.attr("interface").attr("get_model")();
    // The metrics dict itself is passed, not a copy, and nothing is stored here. A new metric is
    // kept only because the called function can add it to this dict.
    return generate_metric(model.attr("get_key")(), model.attr("to_string")(), "", "", request,
                           self.attr("metrics"));
}

}  // namespace

TOVARIN_MODULE(Report, m) {
    m.doc() = "Stand-in for the platform's report module: ReportCreator(interface, user_name) keeps the user's "
              "report metrics (written by the language model, run by tovarin.optimization.User.ScoreFunction) and "
              "writes a summary of a result with their values, printed or as report.json in a folder.";
    py::object cls = make_class(m, "ReportCreator");
    // The metrics by name: their sources are long.
    add_model_repr(cls, {shown_attribute("user_name"),
                         {"metrics", [](py::handle self) -> py::object { return py::list(self.attr("metrics")); }}});
    cls.attr("__doc__") =
        "Stand-in report creator: keeps a user's report metrics and writes a summary of a result.\n"
        "\n"
        "The metrics (attribute metrics: name -> (source, description)) are written by the language model and run\n"
        "by tovarin.optimization.User.ScoreFunction.\n"
        "\n"
        "Args:\n"
        "    interface (tovarin.optimization.User.Interface.Interface): the interface it belongs to; its model is\n"
        "        read when a metric is generated.\n"
        "    user_name (str): the user's name, shown in the reports.\n"
        "\n"
        "Attributes:\n"
        "    interface (tovarin.optimization.User.Interface.Interface): the interface it belongs to.\n"
        "    user_name (str): the user's name.\n"
        "    metrics (dict): name -> (source, description) of each metric.";
    add_method(cls, "__init__", [](py::object self, py::object interface, py::object user_name) {
        construct(self, interface, user_name);
    }, py::arg("interface"), py::arg("user_name"),
    "Starts without metrics.\n"
    "\n"
    "Args:\n"
    "    interface (tovarin.optimization.User.Interface.Interface): the interface it belongs to.\n"
    "    user_name (str): the user's name.");
    add_method(cls, "to_string", [](py::object self) { return to_string(self); },
        "The report creator as JSON text: the user name and the metrics.\n"
        "\n"
        "Returns:\n"
        "    str: the text; load_from_string restores it.");
    add_method(cls, "load_from_string", [](py::object self, py::object text_form) { load_from_string(self, text_form); },
               py::arg("text"),
               "Restores the user name and the metrics in place from a text of to_string().\n"
               "\n"
               "Args:\n"
               "    text (str): the report-creator text.\n"
               "\n"
               "Returns:\n"
               "    None.\n"
               "\n"
               "Raises:\n"
               "    ValueError: \"Not a report-creator text.\"; nothing changes.");
    add_method(cls, "generate_reports", [](py::object self, py::object data, py::object saving_folder_path) {
        generate_reports(self, data, saving_folder_path);
    }, py::arg("data"), py::arg("saving_folder_path") = py::none(),
    "Writes a report of a result: every solution's objective value and every metric's labels and values.\n"
    "\n"
    "Args:\n"
    "    data (tovarin.optimization.Data.Data): the result of an optimize.\n"
    "    saving_folder_path (str or None, default None): a folder for report.json (made when missing); None\n"
    "        prints the summary on standard output.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: saving_folder_path is neither a str nor None.\n"
    "    Errors of running the metrics (a refused source, a failing output check) raise before anything is shown\n"
    "        or written.");
    add_method(cls, "generate_metric_with_user_prompt",
               [](py::object self, py::object request) { return generate_metric_with_user_prompt(self, request); },
               py::arg("user_request"),
               "Has the language model write a report metric for the interface's active model and keeps it.\n"
               "\n"
               "Args:\n"
               "    user_request (str): what the metric should measure, in free text (at most 5000 characters).\n"
               "\n"
               "Returns:\n"
               "    str: \"\" on success, or the service's quota notice (see ScoreFunction.generate_metric).\n"
               "\n"
               "Raises:\n"
               "    As tovarin.optimization.User.ScoreFunction.generate_metric, and as the interface's get_model.");
    add_method(cls, "get_all_user_metric_names", [](py::object self) {
        return builtin("list")(self.attr("metrics"));
    },
    "The names of the user's metrics, in the order they were added.\n"
    "\n"
    "Returns:\n"
    "    list of str: a new list.");
    add_method(cls, "delete_metric", [](py::object self, py::object name) {
        // A py::dict made from an existing dict refers to the same object, so the deletion below
        // acts on the attribute itself and nothing has to be written back.
        py::dict metrics = self.attr("metrics");
        // Testing first turns an unknown name into False instead of a KeyError.
        if (!metrics.contains(name)) return false;
        PyDict_DelItem(metrics.ptr(), name.ptr());
        return true;
    }, py::arg("name"),
    "Deletes one metric by name.\n"
    "\n"
    "Args:\n"
    "    name (str): the metric's name.\n"
    "\n"
    "Returns:\n"
    "    bool: True when it was deleted, False when there was none of that name.");
}
