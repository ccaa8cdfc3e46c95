// Problem data to pandas tables, and one-hot data to category numbers.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/process.hpp"
#include "bind/python/text.hpp"
#include "bind/python/traceback.hpp"
#include "core/one_hot_decode.hpp"
#include "tovarin/utils/PublicTools/parts.hpp"

#include <optional>

namespace tovarin::public_tools {
using namespace tovarin::bind;

namespace {

// [v[i] for i in range(len(v))]: numpy scalars of a 1-D array, views of the
// rows of a larger one.
py::list first_axis_items(py::handle array) {
    // A 0-dimensional array has no length, so PyObject_Length fails with a TypeError here, and
    // that error travels on as a C++ exception.
    Py_ssize_t n = PyObject_Length(array.ptr());
    if (n < 0) throw py::error_already_set();
    py::list items(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(array.ptr(), i);
        if (item == nullptr) throw py::error_already_set();
        // PyList_SET_ITEM takes over the reference that PySequence_GetItem returned, so the item
        // must not be released here. If a later item fails, the list still has null slots, which
        // its destruction tolerates.
        PyList_SET_ITEM(items.ptr(), i, item);
    }
    return items;
}

// Calls visit(key, value) for each entry of mapping.items(), in order. Exact
// dicts are walked directly: the same entries, without an items view and a
// tuple per entry.
template <typename Visit>
void for_each_item(py::handle mapping, Visit&& visit) {
    // A subclass may override items(), so only exact dicts take the direct walk; other mappings go
    // through their own method below.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *key = nullptr, *value = nullptr;
        // PyDict_Next lends its references, so both are wrapped in owning objects before visit
        // runs. The visitor must not add or remove keys of the mapping during the walk; the
        // visitors in use write to a fresh dict instead.
        for (Py_ssize_t pos = 0; PyDict_Next(mapping.ptr(), &pos, &key, &value);)
            visit(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        return;
    }
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        visit(py::object(pair[0]), py::object(pair[1]));
    }
}

// Calls the array's tolist, which yields Python numbers in nested lists: a 2 by 2 array becomes
// [[1, 2], [3, 4]], and a 0-dimensional one a bare number. The interned method name is kept
// between calls because records_frame may come here for every array of every record.
py::object nested_lists(py::handle array) {
    const py::object& tolist = made_once([] {
        PyObject* name = PyUnicode_InternFromString("tolist");
        if (name == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(name);
    });
    PyObject* lists = PyObject_CallMethodNoArgs(array.ptr(), tolist.ptr());
    if (lists == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(lists);
}

// PyDict_SetItem takes references of its own, unlike PyList_SET_ITEM above, so the caller's
// objects stay owned by the caller. It fails when a key cannot be hashed.
void set_item(const py::dict& d, const py::object& key, const py::object& value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Builds a new dict, so the caller's columns stay as they were. An array of shape (3, 2) becomes a
// list of three row views and gives three table rows with one small array per cell; pandas would
// refuse the 2-D array itself as a column. The views share memory with the caller's array.
py::object columns_frame(py::handle columns, py::handle ndarray, const py::object& frame) {
    py::dict lists;
    for_each_item(columns, [&](const py::object& key, const py::object& value) {
        set_item(lists, key, isinstance_of(value, ndarray) ? py::object(first_axis_items(value)) : value);
    });
    return frame(lists);
}

// Each dict is one table row, so its arrays are turned into nested lists as a whole instead of
// being split along the first axis as in columns_frame. Each row is built as a new dict, which
// leaves the caller's records unchanged.
py::object records_frame(py::handle records, py::handle ndarray, const py::object& frame) {
    py::list rows;
    for (py::handle record : records) {
        // A record that is no dict is handed to pandas as it is, which then decides what row it
        // makes.
        if (!is_dict(record)) {
            rows.append(record);
            continue;
        }
        py::dict row;
        for_each_item(record, [&](const py::object& key, const py::object& value) {
            set_item(row, key, isinstance_of(value, ndarray) ? nested_lists(value) : value);
        });
        rows.append(row);
    }
    return frame(rows);
}

// Chooses the layout by the container: a dict means columns, a list means records. Anything else
// comes back as the same object, so a value that is already a table passes through without a copy.
py::object to_frame(const ModuleGlobals& g, py::handle P) {
    py::object ndarray = g["np"].attr("ndarray");
    if (is_dict(P)) return columns_frame(P, ndarray, g["pd"].attr("DataFrame"));
    if (is_list(P)) return records_frame(P, ndarray, g["pd"].attr("DataFrame"));
    return py::reinterpret_borrow<py::object>(P);
}

// A successful conversion returns from inside the try. A Python error is printed and then reported
// through g.error, so the caller sees one uniform failure and the details stand in the printed
// traceback. C++ exceptions of other types are not caught here.
py::object convert_to_pandas(const ModuleGlobals& g, py::object P) {
    try {
        return to_frame(g, P);
    } catch (py::error_already_set& e) {
        // Tested first, because an interrupt would otherwise be printed and reported as a failed
        // conversion.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            g.info(py::int_(1), "Keyboard Interrupt by user.");
            end_process();
        }
        py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), traceback_with_caller(e));
    }
    g.error("Failed to convert to pandas DataFrame");
    // A patched error that returns must still not hand out a table.
    PyErr_SetNone(PyExc_SystemExit);
    // The exception object picks up the pending Python error when it is constructed, so SystemExit
    // has to be set before this line.
    throw py::error_already_set();
}

// What the one-pass kernel made of x: the category numbers (without the
// offset) when every row is one-hot; or that an entry is not 0/1, or that
// some row is not one-hot; or nothing when x is not for the kernel.
struct KernelScan {
    // Empty when the kernel did not run, as in the default value that scan_with_kernel returns for
    // arrays it passes over.
    std::optional<core::OneHotScan> verdict;
    // Usable only with the verdict Ok: the array is allocated without initial values, so after
    // another verdict its entries mean nothing.
    py::object categories;
};

// Subclasses keep the numpy steps: they may redefine indexing and comparison.
KernelScan scan_with_kernel(py::handle x, py::handle ndarray) {
    if (!py::type::handle_of(x).is(ndarray)) return {};
    // The kernel reads through one plain pointer, so a strided or transposed array is first copied
    // into C order; the last axis then lies contiguous in memory.
    py::array a = py::array::ensure(x, py::array::c_style);
    std::optional<core::ElementKind> kind = element_kind(a);
    // Without a last axis there are no rows to read, and a last axis of length 0 would make the
    // division for rows below divide by zero.
    if (!kind || a.ndim() == 0 || a.shape(a.ndim() - 1) == 0) return {};
    const py::ssize_t last = a.shape(a.ndim() - 1);
    // The result drops the last axis: x of shape (2, 5, 3) has 30 entries, so rows is 30 / 3 = 10,
    // and categories has shape (2, 5). For a 1-D x the shape is empty, which makes a 0-dimensional
    // array with one entry for the single row.
    py::array_t<double> categories(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim() - 1));
    const auto rows = static_cast<std::size_t>(a.size() / last);
    // One read per entry of x.
    const core::OneHotScan verdict = run_without_gil(double(a.size()), [&] {
        return core::one_hot_positions(a.data(), *kind, rows, static_cast<std::size_t>(last),
                                       categories.mutable_data());
    });
    return {verdict, categories};
}

// Used only when the kernel gave no verdict. True and False compare equal to 1 and 0 and so pass,
// and so does an empty array, because all() over nothing is true.
bool all_zero_or_one(py::handle np, py::handle x) {
    py::list zero_and_one;
    zero_and_one.append(0);
    zero_and_one.append(1);
    return py::bool_(np.attr("isin")(x, zero_and_one).attr("all")());
}

// The numpy steps themselves: numpy's own ValueError for rows that are not
// one-hot, and every dtype the kernel does not read.
py::object categories_with_numpy(py::handle np, py::handle x) {
    py::tuple shape = x.attr("shape");
    py::object rows = x.attr("reshape")(-1, shape[shape.size() - 1]);
    py::list positions;
    // np.where gives the positions of the ones in a row: [0, 0, 1] yields the one-element array
    // [2]. A row with no 1 or with several yields another length.
    for (py::handle row : rows) positions.append(np.attr("where")(comparison(row, py::int_(1), Py_EQ))[py::int_(0)]);
    py::object leading = shape[py::slice(0, static_cast<py::ssize_t>(shape.size()) - 1, 1)];
    // Rows with differing numbers of ones make a ragged list, which cannot become a float64 array.
    // If ten rows all hold two ones, the array is built but its 20 entries do not fit the 10
    // places of the leading shape. Both cases end in numpy's ValueError.
    return np.attr("array")(positions, py::arg("dtype") = np.attr("float64")).attr("reshape")(leading);
}

// The kernel's verdict settles both the 0/1 check and the result where it ran; otherwise numpy
// does each step. As an example, [[0, 1], [1, 0]] with offset 1 gives the positions 1 and 0 and
// returns [2.0, 1.0].
py::object categorical(const ModuleGlobals& g, py::object x, py::object offset) {
    py::object np = g["np"], ndarray = np.attr("ndarray");
    require(g, x, "x", ArgumentKind("a numpy array", ndarray), AssertCall::on_refusal);
    if (py::len(x.attr("shape")) == 0) g.fail("'x' must have at least one dimension.");
    KernelScan scan = scan_with_kernel(x, ndarray);
    // A verdict that some row is not one-hot still counts as binary here, so that such input gets
    // numpy's ValueError below and not the message about entries.
    bool binary = scan.verdict ? *scan.verdict != core::OneHotScan::NotBinary : all_zero_or_one(np, x);
    if (!binary) g.fail("All entries in x must be 0 or 1.");
    // An empty verdict compares unequal to Ok, so arrays the kernel passed over and rows that are
    // not one-hot both take the numpy path.
    py::object categories = scan.verdict == core::OneHotScan::Ok ? scan.categories : categories_with_numpy(np, x);
    // The addition is Python's, so offset may be an int or a float; a 0-dimensional result turns
    // into a single numpy float here.
    return categories + offset;
}

}  // namespace

void define_tables(py::module_& m, const ModuleGlobals& g) {
    // The lambda captures g by value, because the bound function is called long after the
    // reference passed to define_tables has ended.
    m.def("convert_to_pandas", [g](py::object P) { return convert_to_pandas(g, P); }, py::arg("P"),
        "Turns problem data into a pandas DataFrame with one row per instance.\n"
        "\n"
        "Args:\n"
        "    P (dict, list or any): a dict of columns (a numpy array value gives one item per row along its first\n"
        "        axis, as a view; other values are taken as they are), or a list of records (dicts whose numpy\n"
        "        arrays become nested lists). Any other value is returned unchanged.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: a new table for a dict or a list; P itself otherwise. P is never modified.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after printing the traceback and showing \"Failed to convert to\n"
        "        pandas DataFrame\", when the table cannot be built (for example columns of unequal length).\n"
        "    Ctrl-C during the conversion shows \"Keyboard Interrupt by user.\" and ends the process with status 1.");
    m.def("categorical", [g](py::object x, py::object offset) { return categorical(g, x, offset); }, py::arg("x"),
          py::arg("offset") = 0,
          "Turns one-hot data (0/1 along the last axis) into category numbers.\n"
          "\n"
          "Args:\n"
          "    x (numpy.ndarray): at least one axis, only 0/1 entries (bools count), exactly one 1 per last-axis\n"
          "        row.\n"
          "    offset (int or float, default 0): added to every category number.\n"
          "\n"
          "Returns:\n"
          "    numpy.ndarray: float64, the shape of x without its last axis; a single numpy float for a 1-D x.\n"
          "\n"
          "Raises:\n"
          "    Exception: 'InternalErrorForwarding', after showing \"'x' must be a numpy array, but got type ...\",\n"
          "        \"'x' must have at least one dimension.\" or \"All entries in x must be 0 or 1.\".\n"
          "    ValueError: a row without a 1 or with more than one (from numpy).");
}

}  // namespace tovarin::public_tools
