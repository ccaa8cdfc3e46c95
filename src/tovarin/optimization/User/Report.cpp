// Stand-in for the platform's report module tovarin.optimization.User.Report:
// ReportCreator keeps a user's report metrics and writes a plain summary of a
// result, on standard output or as report.json in a folder. It never reads the
// interface it belongs to. Report metrics need the metric module of this
// package; until it is there, asking for them raises NotImplementedError.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/files.hpp"
#include "bind/model_text.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

constexpr const char* kNotReportText = "Not a report-creator text.";
constexpr const char* kNoMetrics = "Report metrics are not available in this build yet.";
constexpr const char* kMetricModule = "tovarin.optimization.User.ScoreFunction";

py::object json() { return py::module_::import("json"); }

void construct(py::handle self, py::handle interface, py::handle user_name) {
    py::setattr(self, "interface", interface);
    py::setattr(self, "user_name", user_name);
    py::setattr(self, "metrics", py::dict());
}

py::object to_string(py::handle self) {
    py::dict metrics;
    for (auto [name, entry] : py::dict(self.attr("metrics"))) {
        py::tuple pair = py::module_::import("builtins").attr("tuple")(entry);
        metrics[name] = py::list(pair);
    }
    py::dict fields;
    fields["user_name"] = self.attr("user_name");
    fields["metrics"] = metrics;
    return json().attr("dumps")(fields);
}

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
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    if (!is_dict(fields) || py::len(fields) != 2 || !fields.contains("user_name") || !fields.contains("metrics"))
        return std::nullopt;
    if (!is_str(fields[py::str("user_name")]) || !is_dict(fields[py::str("metrics")])) return std::nullopt;
    for (auto [name, entry] : py::dict(fields[py::str("metrics")]))
        if (!is_str(name) || !is_metric_entry(entry)) return std::nullopt;
    return py::reinterpret_borrow<py::dict>(fields);
}

void load_from_string(py::handle self, py::handle text_form) {
    std::optional<py::dict> fields = fields_of(text_form);
    if (!fields) raise(PyExc_ValueError, kNotReportText);
    py::setattr(self, "user_name", (*fields)["user_name"]);
    py::setattr(self, "metrics", (*fields)["metrics"]);
}

// The metric module, imported when first asked for.
py::object metric_module() {
    try {
        return py::module_::import(kMetricModule);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError) || !equals(e.value().attr("name"), py::str(kMetricModule))) throw;
        raise(PyExc_NotImplementedError, kNoMetrics);
    }
}

// The values of the user's metrics on a result: the metric module computes
// them once it is part of the build.
void check_metrics_available(py::handle self) {
    if (py::len(self.attr("metrics")) > 0) raise(PyExc_NotImplementedError, kNoMetrics);
}

py::object plain_solution(py::handle x) {
    py::dict plain;
    for (auto [name, value] : py::dict(py::module_::import("builtins").attr("dict")(x)))
        plain[name] = is_ndarray(value) ? value.attr("tolist")() : plain_json_value(value);
    return std::move(plain);
}

py::list plain_values(py::handle values) {
    py::list plain;
    for (py::handle value : values) plain.append(plain_json_value(value));
    return plain;
}

void print_summary(py::handle self, py::handle data) {
    py::object print = py::module_::import("builtins").attr("print");
    py::object values = data.attr("objective_values");
    print(cat("Report for ", self.attr("user_name"), ": ", py::int_(py::len(data.attr("list_of_x"))), " solution(s)"));
    std::size_t i = 0;
    for (py::handle value : values) print(cat("  ", py::int_(i++), ": objective ", value));
}

void write_report(py::handle self, py::handle data, py::handle folder) {
    py::list solutions;
    for (py::handle x : data.attr("list_of_x")) solutions.append(plain_solution(x));
    py::dict report;
    report["user_name"] = self.attr("user_name");
    report["solutions"] = solutions;
    report["pyomo_values"] = plain_values(data.attr("pyomo_values"));
    report["objective_values"] = plain_values(data.attr("objective_values"));
    py::object content = json().attr("dumps")(report);
    py::object os = py::module_::import("os");
    os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    replace_file(os.attr("path").attr("join")(folder, "report.json"), content, py::str("utf-8"));
}

void generate_reports(py::handle self, py::handle data, py::handle saving_folder_path) {
    check_metrics_available(self);
    if (saving_folder_path.is_none()) {
        print_summary(self, data);
        return;
    }
    if (!is_str(saving_folder_path))
        raise(PyExc_TypeError,
              cat("'saving_folder_path' must be a string or None, but got type ", type_text(saving_folder_path)));
    write_report(self, data, saving_folder_path);
}

py::object generate_metric_with_user_prompt(py::handle self, py::handle request) {
    py::object generate_metric = metric_module().attr("generate_metric");
    py::object model = self.attr("interface").attr("get_model")();
    return generate_metric(model.attr("get_key")(), model.attr("to_string")(), "", "", request,
                           self.attr("metrics"));
}

}  // namespace

TOVARIN_MODULE(Report, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Stand-in for the platform's report module: ReportCreator(interface, user_name) keeps the user's "
              "report metrics and writes a summary of a result, printed or as report.json in a folder. Report "
              "metrics are not available in this build yet.";
    py::object cls = make_class(m, "ReportCreator");
    add_method(cls, "__init__", [](py::object self, py::object interface, py::object user_name) {
        construct(self, interface, user_name);
    }, py::arg("interface"), py::arg("user_name"));
    add_method(cls, "to_string", [](py::object self) { return to_string(self); });
    add_method(cls, "load_from_string", [](py::object self, py::object text_form) { load_from_string(self, text_form); },
               py::arg("text"));
    add_method(cls, "generate_reports", [](py::object self, py::object data, py::object saving_folder_path) {
        generate_reports(self, data, saving_folder_path);
    }, py::arg("data"), py::arg("saving_folder_path") = py::none());
    add_method(cls, "generate_metric_with_user_prompt",
               [](py::object self, py::object request) { return generate_metric_with_user_prompt(self, request); },
               py::arg("user_request"));
    add_method(cls, "get_all_user_metric_names", [](py::object self) {
        return py::module_::import("builtins").attr("list")(self.attr("metrics"));
    });
    add_method(cls, "delete_metric", [](py::object self, py::object name) {
        py::dict metrics = self.attr("metrics");
        if (!metrics.contains(name)) return false;
        PyDict_DelItem(metrics.ptr(), name.ptr());
        return true;
    }, py::arg("name"));
}
