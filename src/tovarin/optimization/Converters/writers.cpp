// Solutions x into Excel, CSV, JSON, pickle and YAML files. Each writer
// replaces the target only once the whole content is written, so a failure
// never leaves a half-written or emptied file behind.
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/python/recursion.hpp"
#include "bind/store/files.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Converters/parts.hpp"

#include <utility>

namespace tovarin::converters {
using namespace tovarin::bind;

namespace {

constexpr Py_ssize_t kSheetNameLength = 31;
constexpr const char* kSharedSheet =
    " would share one Excel sheet: a sheet name is the key's text cut to 31 characters, and letter case does "
    "not tell sheet names apart.";

using Entries = std::vector<std::pair<py::object, py::object>>;

// x.items() in the dict's own order (an OrderedDict may differ from its
// storage order).
Entries entries_of(py::handle x) {
    Entries entries;
    for (py::handle item : x.attr("items")()) entries.emplace_back(item[py::int_(0)], item[py::int_(1)]);
    return entries;
}

// The writers' first steps, before any file is touched: a Series becomes
// the dict of its labels, anything else but a dict is refused.
py::object solution_dict(const ModuleGlobals& g, py::object x) {
    if (isinstance_of(x, g["pd"].attr("Series"))) x = x.attr("to_dict")();
    if (!is_dict(x)) raise(PyExc_TypeError, cat("Expected dict or pandas Series for 'x', got ", type_text(x)));
    return x;
}

// A list or tuple as the numpy array it makes. numpy refuses a ragged one
// (items of different lengths or depths) with a ValueError that names no
// key, so the refusal is said again in the writer's words.
py::object array_of_sequence(const ModuleGlobals& g, py::handle key, py::handle sequence) {
    try {
        return g["np"].attr("array")(sequence);
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError,
              cat("The value of key ", py::repr(key), " cannot be written as a table: a list or tuple is written as "
                  "the numpy array it makes, and this ", is_tuple(sequence) ? "tuple" : "list",
                  " is ragged (its items differ in length or depth)."));
    }
}

// One value as a table: an array as it is (a list or tuple as its array),
// anything else as one cell headed by its key.
py::object table_for(const ModuleGlobals& g, py::handle key, py::handle value) {
    py::object frame = g["pd"].attr("DataFrame");
    if (is_ndarray(value)) return frame(value);
    if (is_list(value) || is_tuple(value)) return frame(array_of_sequence(g, key, value));
    py::list row, columns;
    row.append(value);
    columns.append(key);
    return frame(row, py::arg("columns") = columns);
}

bool is_object_array(py::handle array) { return text(array.attr("dtype").attr("kind")) == "O"; }

py::object plain(py::handle value);

py::dict plain_values(const Entries& entries) {
    py::dict out;
    for (const auto& [key, value] : entries) out[key] = plain(value);
    return out;
}

// numpy values as plain Python values, tuples as lists: json can write them
// and the YAML dumper writes them without interpreter tags, which the safe
// loader of yaml_to_p would refuse.
py::object plain(py::handle value) {
    RecursionGuard level(" while converting a value for the file");
    if (is_ndarray(value)) {
        // Arrays of other element types already list plain values.
        py::object items = value.attr("tolist")();
        return is_object_array(value) ? plain(items) : items;
    }
    if (is_np_generic(value)) return value.attr("item")();
    if (is_tuple(value) || is_list(value)) {
        py::list out;
        for (py::handle item : value) out.append(plain(item));
        return out;
    }
    if (is_exact_dict(value)) return plain_values(entries_of(value));
    return py::reinterpret_borrow<py::object>(value);
}

// Sheet names, refusing two keys that would land on one sheet: the workbook
// ignores letter case and would rename the second sheet.
std::vector<py::object> sheet_names(const Entries& entries) {
    std::vector<py::object> names;
    py::dict first_key_of;
    for (const auto& [key, value] : entries) {
        py::object name = py::str(key)[py::slice(0, kSheetNameLength, 1)];
        py::object folded = name.attr("lower")();
        if (first_key_of.contains(folded))
            raise(PyExc_ValueError, cat("Keys ", py::repr(first_key_of[folded]), " and ", py::repr(key), kSharedSheet));
        first_key_of[folded] = key;
        names.push_back(name);
    }
    return names;
}

void x_to_excel(const ModuleGlobals& g, py::object x, py::object path) {
    x = solution_dict(g, x);
    py::object full = complete_path(path, kExcel);
    Entries entries = entries_of(x);
    std::vector<py::object> names = sheet_names(entries);
    std::vector<py::object> tables;
    for (const auto& [key, value] : entries) tables.push_back(table_for(g, key, value));

    const char* engine = ends_with(lowered(full), ".xlsx") ? "openpyxl" : "xlwt";
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    with_context_as(g["pd"].attr("ExcelWriter")(buffer, py::arg("engine") = engine), [&](py::handle writer) {
        for (std::size_t i = 0; i < tables.size(); ++i)
            tables[i].attr("to_excel")(writer, py::arg("sheet_name") = names[i], py::arg("index") = false,
                                       py::arg("header") = false);
        return py::none();
    });
    replace_file(full, buffer.attr("getvalue")());
}

void x_to_csv(const ModuleGlobals& g, py::object x, py::object path) {
    x = solution_dict(g, x);
    py::object full = complete_path(path, kCsv);
    // Checked also under python -O.
    Py_ssize_t count = py::len(x);
    if (count != 1)
        raise(PyExc_AssertionError,
              cat("To convert 'x' into a CSV file 'x' must only have one key, but got ", py::int_(count)));
    auto [key, value] = entries_of(x).front();
    py::object content = table_for(g, key, value).attr("to_csv")(py::arg("index") = false);
    // As pandas writes to a path itself.
    replace_file(full, content, py::str("utf-8"), py::str(""));
}

void x_to_json(const ModuleGlobals& g, py::object x, py::object path) {
    x = solution_dict(g, x);
    py::object full = complete_path(path, kJson);
    py::object content = g["json"].attr("dumps")(plain_values(entries_of(x)), py::arg("indent") = 2);
    replace_file(full, content);
}

void x_to_pickle(const ModuleGlobals& g, py::object x, py::object path) {
    x = solution_dict(g, x);
    py::object full = complete_path(path, kPickle);
    // Straight into the temporary file: a pickle is mostly array bytes, and
    // an extra copy in memory would cost as much as the writing.
    py::object dump = g["pickle"].attr("dump");
    replace_file(full, [&](py::handle stream) { dump(x, stream); });
}

void x_to_yaml(const ModuleGlobals& g, py::object x, py::object path) {
    x = solution_dict(g, x);
    py::object full = complete_path(path, kYaml);
    replace_file(full, g["yaml"].attr("dump")(plain_values(entries_of(x))));
}

constexpr const char* kExcelWriterDoc =
    "Writes the solution x to a workbook, one sheet per key named by the key's text cut to 31 characters.\n\n"
    "A numpy array fills its sheet as a table (a 1-D one as one column), a list or tuple as the numpy array it\n"
    "makes, and any other value one cell. \".xls\" files cannot be written. The file is replaced only once the\n"
    "whole content is written.\n\n"
    "Args:\n"
    "    x (dict or pandas.Series): the solution.\n"
    "    path (str): the file; \".xlsx\" is appended unless the path ends with .xlsx or .xls.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: when x is neither a dict nor a Series.\n"
    "    ValueError: for keys whose sheet names would agree regardless of letter case, or a ragged list or\n"
    "        tuple (its items differ in length or depth), named by its key.";
constexpr const char* kCsvWriterDoc =
    "Writes the only entry of the solution x as a CSV table with a header line.\n\n"
    "A numpy array is the table, headed by its column numbers (a 1-D one as one column), a list or tuple the\n"
    "numpy array it makes, and any other value one cell headed by its key. The file is replaced only once the\n"
    "whole content is written.\n\n"
    "Args:\n"
    "    x (dict or pandas.Series): the solution, with exactly one key.\n"
    "    path (str): the file; \".csv\" is appended when missing.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: when x is neither a dict nor a Series.\n"
    "    AssertionError: when x has another number of keys than one.\n"
    "    ValueError: for a ragged list or tuple (its items differ in length or depth), named by its key.";
constexpr const char* kJsonWriterDoc =
    "Writes the solution x as a JSON object indented by 2 spaces, numpy values as plain numbers and lists.\n\n"
    "The file is replaced only once the whole content is written.\n\n"
    "Args:\n"
    "    x (dict or pandas.Series): the solution.\n"
    "    path (str): the file; \".json\" is appended when missing.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: when x is neither a dict nor a Series, or holds a value JSON cannot write.";
constexpr const char* kPickleWriterDoc =
    "Pickles the solution x (a dict, or the dict of a pandas Series).\n\n"
    "The file is replaced only once the whole content is written.\n\n"
    "Args:\n"
    "    x (dict or pandas.Series): the solution.\n"
    "    path (str): the file; \".pkl\" is appended unless the path ends with .pkl or .pickle.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: when x is neither a dict nor a Series.";
constexpr const char* kYamlWriterDoc =
    "Writes the solution x as a YAML mapping, numpy values as plain numbers and lists.\n\n"
    "The file is replaced only once the whole content is written.\n\n"
    "Args:\n"
    "    x (dict or pandas.Series): the solution.\n"
    "    path (str): the file; \".yaml\" is appended unless the path ends with .yaml or .yml.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: when x is neither a dict nor a Series.";

template <typename Writer>
void define_writer(py::module_& module, const ModuleGlobals& g, const char* name, Writer writer, const char* doc) {
    module.def(name, [g, writer](py::object x, py::object path) { writer(g, x, path); }, py::arg("x"),
               py::arg("path"), doc);
}

}  // namespace

void define_writers(py::module_& module, const ModuleGlobals& g) {
    define_writer(module, g, "x_to_excel", x_to_excel, kExcelWriterDoc);
    define_writer(module, g, "x_to_csv", x_to_csv, kCsvWriterDoc);
    define_writer(module, g, "x_to_json", x_to_json, kJsonWriterDoc);
    define_writer(module, g, "x_to_pickle", x_to_pickle, kPickleWriterDoc);
    define_writer(module, g, "x_to_yaml", x_to_yaml, kYamlWriterDoc);
}

}  // namespace tovarin::converters
