// Instance files into dicts p, and convert_to_p, which picks the reader by
// the file's suffix.
#include "bind/python/checks.hpp"
#include "bind/python/recursion.hpp"
#include "bind/store/files.hpp"
#include "bind/python/text.hpp"

#include <unordered_map>
#include "tovarin/optimization/Converters/parts.hpp"

namespace tovarin::converters {
using namespace tovarin::bind;

namespace {

constexpr const char* kUnsupported = "Unsupported file type";
constexpr const char* kReadFailure = "Error trying to read data from the provided file.";
// This text and kLoadFailure are return values of pickle_to_p, not exceptions; dispatch tells them
// from a result by their being a str.
constexpr const char* kNotADict = "Not a valid pickle. It must contain a dict.";
constexpr const char* kLoadFailure = "Error trying to load the pickle.";

// A file a reader opens itself: closed on every path. When the reading has
// failed, that failure wins over one from close().
class OpenedFile {
public:
    // A FIFO or a device would block the open or the reading for ever: only
    // a regular file is read, anything else fails as a missing file does.
    OpenedFile(py::handle path, const char* mode) : file_(open_regular_file(path, mode)) {}
    // A copy would share the Python file while keeping its own closed_ flag, so one object could
    // close the file under the other.
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    // Does the closing only when close() was never called, which is the case when the reading
    // threw. An exception that left a destructor during that unwinding would end the process, so
    // one from the file's close is swallowed.
    ~OpenedFile() {
        if (closed_) return;
        try {
            file_.attr("close")();
        } catch (...) {
        }
    }
    const py::object& get() const { return file_; }
    // The flag is set before the call, so a close that raises is not tried again by the destructor
    // and its error reaches the caller.
    void close() {
        closed_ = true;
        file_.attr("close")();
    }

private:
    py::object file_;
    bool closed_ = false;
};

// pandas opens the path itself; it must name a regular file first.
void check_regular_file(py::handle path) { OpenedFile(path, "rb").close(); }

// Takes any Python callable that accepts an open file: json.load, pickle.load or the wrapped
// load_yaml. The explicit close on the success path lets a close error surface, where the
// destructor would hide it.
py::object load_file(py::handle path, const char* mode, py::handle load) {
    OpenedFile file(path, mode);
    py::object content = load(file.get());
    file.close();
    return content;
}

// for key, value in mapping.items(): the attribute lookup is what refuses a
// top-level list or None.
template <typename Body>
void for_items(py::handle mapping, Body&& body) {
    // Indexing gives lazy accessors in pybind11; wrapping them in py::object fetches the key and
    // the value before the body gets them.
    for (py::handle item : mapping.attr("items")()) body(py::object(item[py::int_(0)]), py::object(item[py::int_(1)]));
}

void report(const ModuleGlobals& g, py::handle message) { g["error"](message, py::arg("raise_exception") = false); }

// SystemExit() itself, not exit(): that would also close sys.stdin.
[[noreturn]] void raise_exit() {
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

// Tests the lowered path but hands the original one to the reader, so the letter case of the file
// name is kept. The readers are found by their module names through g. A .csv path counts as
// unsupported here; csv_to_p also needs a name for the table.
py::object dispatch(const ModuleGlobals& g, py::handle path) {
    py::object lower = lowered(path);
    if (ends_with(lower, ".xlsx")) return g["excel_to_p"](path);
    if (ends_with(lower, ".json")) return g["json_to_p"](path);
    if (ends_with(lower, ".pkl")) {
        py::object result = g["pickle_to_p"](path);
        // A text instead of a dict is pickle_to_p's report of a failure.
        if (is_str(result)) {
            report(g, result);
            raise_exit();
        }
        return result;
    }
    if (ends_with(lower, ".yaml") || ends_with(lower, ".yml")) return g["yaml_to_p"](path);
    report(g, py::str(kUnsupported));
    raise_exit();
}

// Turns every failure into a message and SystemExit. For "a.txt", dispatch reports kUnsupported
// and throws the exit request; the handler here catches that too, so kReadFailure is reported as a
// second message before a new SystemExit leaves.
py::object convert_to_p(const ModuleGlobals& g, py::object path) {
    try {
        return dispatch(g, path);
    } catch (const std::exception&) {
        // Every failure, Ctrl-C and the exit request above included: a Python
        // exception arrives as py::error_already_set, a std::exception too.
    }
    report(g, py::str(kReadFailure));
    raise_exit();
}

// The order of the tests matters: a 1x1 sheet also has one row, and would come out as a 1-D array
// if the row test ran first. [[5]] gives 5, a 1x3 sheet gives shape (3,), while a 3x1 sheet stays
// (3, 1). A sheet with no cells passes both tests and is returned unchanged.
py::object sheet_value(py::object cells) {
    if (cells.attr("size").cast<Py_ssize_t>() == 1) return cells.attr("item")();
    if (cells.attr("shape")[py::int_(0)].cast<Py_ssize_t>() == 1) return cells.attr("flatten")();
    return cells;
}

py::dict excel_to_p(const ModuleGlobals& g, py::object path) {
    // Unlike the other readers, this one completes no suffix, and it refuses even a subclass of
    // str.
    if (!PyUnicode_CheckExact(path.ptr())) raise(PyExc_TypeError, argument_type_message("path", "str", path));
    check_regular_file(path);
    // sheet_name=None makes pandas return a dict of all sheets, which for_items relies on;
    // header=None keeps the first row as data instead of using it as column labels.
    py::object sheets =
        g["pd"].attr("read_excel")(path, py::arg("sheet_name") = py::none(), py::arg("header") = py::none());
    py::dict p;
    for_items(sheets, [&](py::object name, py::object frame) { p[name] = sheet_value(frame.attr("to_numpy")()); });
    return p;
}

py::dict csv_to_p(const ModuleGlobals& g, py::object name, py::object path) {
    py::object full = complete_path(path, kCsv);
    check_regular_file(full);
    // read_csv takes the first line as the header by default, so to_numpy() holds only the lines
    // after it. The array stays 2-D even for one cell; sheet_value is not applied here.
    py::object rows = g["pd"].attr("read_csv")(full).attr("to_numpy")();
    py::dict p;
    p[name] = rows;
    return p;
}

py::dict json_to_p(const ModuleGlobals& g, py::object path) {
    py::object full = complete_path(path, kJson);
    py::object content = load_file(full, "r", g["json"].attr("load"));
    py::object array = g["np"].attr("array");
    py::dict p;
    // The wrapping gives each scalar an axis: 5 becomes array([5]), just as [5] does. A nested
    // object is wrapped too, giving an array whose one element is the dict.
    for_items(content, [&](py::object key, py::object value) {
        if (is_list(value)) {
            p[key] = array(value);
        } else {
            py::list single;
            single.append(value);
            p[key] = array(single);
        }
    });
    return p;
}

// Only the loading sits inside the try. A path without lower() or endswith() still raises from
// complete_path, while a missing file raises inside load_file and comes back as kLoadFailure.
py::object pickle_to_p(const ModuleGlobals& g, py::object path) {
    py::object full = complete_path(path, kPickle);
    try {
        py::object content = load_file(full, "rb", g["pickle"].attr("load"));
        return is_dict(content) ? content : py::str(kNotADict);
    } catch (py::error_already_set& e) {
        // Ctrl-C and exit requests are not load failures.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
    return py::str(kLoadFailure);
}

// Aliases repeat a node wherever they point, so a few hundred bytes can stand
// for billions of values. Counted once per node (memoised), so the count is
// linear in the text; a node met again inside itself counts once.
class ExpandedCount {
public:
    // Returns 1 for the node plus the totals of everything below it, counting an aliased node
    // again at each place it is used. A list of ten scalars counts 11; an outer list that holds it
    // once and aliases it nine times counts 1 + 10 * 11 = 111, though only 12 nodes are written.
    // The memo is keyed by address, so the caller must keep the root alive while counting.
    std::uint64_t of(py::handle node) {
        auto found = memo_.find(node.ptr());
        if (found != memo_.end()) return found->second;
        // Entered before the descent, so that a node reached again inside itself finds this 1 and
        // the recursion ends.
        memo_[node.ptr()] = 1;
        std::uint64_t total = 1;
        {
            RecursionGuard level(" while counting YAML values");
            py::object value = node.attr("value");
            // In PyYAML a scalar node's value is a text, a sequence's a list of nodes and a
            // mapping's a list of (key, value) tuples. A scalar therefore keeps its total of 1,
            // and a mapping with one scalar pair gives 3.
            if (is_list(value))
                for (py::handle child : value) {
                    if (is_tuple(child))
                        for (py::handle part : child) total = add(total, of(part));
                    else
                        total = add(total, of(child));
                }
        }
        // Looked up afresh, because the recursion may have inserted nodes and rehashed the map,
        // which makes older iterators invalid.
        memo_[node.ptr()] = total;
        return total;
    }
    // The number of distinct nodes met, which is complete only after of() has returned for the
    // root.
    std::uint64_t written() const { return memo_.size(); }

private:
    static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
        constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;
        // Both operands are at most 2^62, so their sum is at most 2^63 and cannot wrap in 64 bits
        // before it is capped.
        return a + b > kSaturated ? kSaturated : a + b;
    }
    std::unordered_map<PyObject*, std::uint64_t> memo_;
};

// A document is refused only when it exceeds both limits. Without aliases the expanded count
// equals the written one, so 2,000,000 plain values pass. An expansion to 1,500,000 passes with
// 20,000 written nodes (limit 2,000,000) but fails with 10,000 (limit 1,000,000).
constexpr std::uint64_t kExpandedValues = 1000000;
constexpr std::uint64_t kExpansionFactor = 100;

// yaml.safe_load, with the composed document checked before any value is
// built from it.
py::object load_yaml(const ModuleGlobals& g, py::handle stream) {
    py::object loader = g["yaml"].attr("SafeLoader")(stream);
    try {
        // Composes the node graph without building values; aliases are still shared nodes here, so
        // the count is cheap. An empty stream gives None, which load_yaml returns as None and
        // for_items then refuses.
        py::object node = loader.attr("get_single_node")();
        py::object data = py::none();
        if (!node.is_none()) {
            ExpandedCount count;
            const std::uint64_t expanded = count.of(node);
            if (expanded > kExpandedValues && expanded > kExpansionFactor * count.written())
                raise(PyExc_ValueError, "The YAML file expands to too many values through aliases.");
            data = loader.attr("construct_document")(node);
        }
        loader.attr("dispose")();
        return data;
    } catch (...) {
        // A second failure from dispose is dropped, so the rethrow below passes on the error that
        // stopped the loading.
        try {
            loader.attr("dispose")();
        } catch (...) {
        }
        throw;
    }
}

py::dict yaml_to_p(const ModuleGlobals& g, py::object path) {
    py::object full = complete_path(path, kYaml);
    // The wrapping makes the lambda a Python callable, so load_file can call it as it calls
    // json.load. The check in load_yaml thus runs while the file is still open.
    py::object content = load_file(full, "r", py::cpp_function([g](py::object stream) { return load_yaml(g, stream); }));
    py::object array = g["np"].attr("array");
    py::dict p;
    // Other values are not wrapped, unlike in json_to_p: 5 stays the plain number 5 here and
    // becomes array([5]) there.
    for_items(content, [&](py::object key, py::object value) { p[key] = is_list(value) ? array(value) : value; });
    return p;
}

constexpr const char* kConvertDoc =
    "Reads an instance file into a dict p, choosing the reader by the suffix.\n\n"
    "A pickle runs code while it loads: open only pickles from a trusted source.\n\n"
    "Args:\n"
    "    path (str): the file; it must end with .xlsx, .json, .pkl, .yaml or .yml (any letter case).\n\n"
    "Returns:\n"
    "    dict: the instance p, as the chosen reader gives it.\n\n"
    "Raises:\n"
    "    SystemExit: for any failure, an unsupported suffix included, after the reason was shown as a message.";
constexpr const char* kExcelReaderDoc =
    "Reads every sheet of a workbook, in workbook order, into p under the sheet's name.\n\n"
    "Args:\n"
    "    path (str): the workbook; exactly a str.\n\n"
    "Returns:\n"
    "    dict: sheet name -> one cell as a plain scalar, one row as a 1-D numpy.ndarray, anything else as a\n"
    "        2-D numpy.ndarray.\n\n"
    "Raises:\n"
    "    TypeError: when path is not a str.\n"
    "    FileNotFoundError: when path names no regular file.";
constexpr const char* kCsvReaderDoc =
    "Reads a CSV file into {name: its data rows as a 2-D array}; the header line is not kept.\n\n"
    "Args:\n"
    "    name (str): the key of the table in p.\n"
    "    path (str): the file; \".csv\" is appended when missing.\n\n"
    "Returns:\n"
    "    dict: {name: numpy.ndarray}.\n\n"
    "Raises:\n"
    "    FileNotFoundError: when the path names no regular file.";
constexpr const char* kJsonDoc =
    "Reads a JSON object into p: an array becomes a numpy array, any other value a one-element array.\n\n"
    "Args:\n"
    "    path (str): the file; \".json\" is appended when missing.\n\n"
    "Returns:\n"
    "    dict: key -> numpy.ndarray.\n\n"
    "Raises:\n"
    "    FileNotFoundError: when the path names no regular file.\n"
    "    json.JSONDecodeError: for a text that is not JSON.\n"
    "    AttributeError: when the JSON text is not an object.";
constexpr const char* kPickleDoc =
    "Reads the dict pickled in a file.\n\n"
    "A pickle runs code while it loads: open only pickles from a trusted source.\n\n"
    "Args:\n"
    "    path (str): the file; \".pkl\" is appended unless the path ends with .pkl or .pickle.\n\n"
    "Returns:\n"
    "    dict or str: the dict; instead of raising, the text \"Not a valid pickle. It must contain a dict.\" or\n"
    "        \"Error trying to load the pickle.\".";
constexpr const char* kYamlDoc =
    "Reads a YAML mapping into p with the safe loader.\n\n"
    "A sequence becomes a numpy array; any other value stays as loaded.\n\n"
    "Args:\n"
    "    path (str): the file; \".yaml\" is appended unless the path ends with .yaml or .yml.\n\n"
    "Returns:\n"
    "    dict: key -> value.\n\n"
    "Raises:\n"
    "    FileNotFoundError: when the path names no regular file.\n"
    "    ValueError: when the text expands to too many values through aliases.\n"
    "    yaml.YAMLError: for a text the safe loader refuses.";

}  // namespace

// The names given here are also the ones dispatch asks g for, so a renamed reader must be renamed
// there as well. Each lambda keeps its own copy of g, because the reference passed in need not
// outlive the module's set-up.
void define_readers(py::module_& module, const ModuleGlobals& g) {
    module.def("convert_to_p", [g](py::object path) { return convert_to_p(g, path); }, py::arg("path"), kConvertDoc);
    module.def("excel_to_p", [g](py::object path) { return excel_to_p(g, path); }, py::arg("path"), kExcelReaderDoc);
    module.def("csv_to_p", [g](py::object name, py::object path) { return csv_to_p(g, name, path); },
               py::arg("name"), py::arg("path"), kCsvReaderDoc);
    module.def("json_to_p", [g](py::object path) { return json_to_p(g, path); }, py::arg("path"), kJsonDoc);
    module.def("pickle_to_p", [g](py::object path) { return pickle_to_p(g, path); }, py::arg("path"), kPickleDoc);
    module.def("yaml_to_p", [g](py::object path) { return yaml_to_p(g, path); }, py::arg("path"), kYamlDoc);
}

}  // namespace tovarin::converters
