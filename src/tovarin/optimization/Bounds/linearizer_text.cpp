// Linearizer's text form: the compiled table cell by cell, written and read by
// orjson, so that a loaded linearizer works out its layout anew from the rows.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gc_pause.hpp"
#include "bind/python/gil.hpp"
#include "bind/store/staging.hpp"
#include "bind/python/text.hpp"
#include "core/flat_layout.hpp"
#include "tovarin/optimization/Bounds/linearizer.hpp"

namespace tovarin::bounds {
using namespace tovarin::bind;

namespace {

// orjson writes these arrays exactly as it writes their tolist(), without
// making a Python number per element (float32 excepted: tolist() gives the
// double's digits, orjson the float's).
bool written_natively(const py::array& a) {
    if (!is_exact_ndarray(a)) return false;
    std::optional<core::ElementKind> kind = element_kind(a);
    return kind && *kind != core::ElementKind::Float32 && is_c_contiguous(a);
}

// ravel().tolist(), or a flat view that orjson writes to the same text.
py::object flat_elements(py::handle v) {
    py::array a = py::reinterpret_borrow<py::array>(v);
    if (!written_natively(a)) return v.attr("ravel")().attr("tolist")();
    if (a.ndim() == 1) return a;
    return a.reshape(std::vector<py::ssize_t>{a.size()});
}

py::object new_dict() {
    PyObject* d = PyDict_New();
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

void put(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Makes the cell objects of one column, row after row. Neighbouring arrays
// of one shape share one "shape" list: orjson writes it alike each time.
class CellWriter {
public:
    explicit CellWriter(py::handle ndarray_class) : ndarray_class_(ndarray_class) {}

    py::object cell(py::handle v) {
        py::object cell = new_dict();
        const bool array = is_exact_ndarray(v) || isinstance_of(v, ndarray_class_);
        if (array) {
            put(cell, keys().type, keys().ndarray);
            put(cell, keys().shape, shape_list(v));
            put(cell, keys().data, flat_elements(v));
        } else {
            put(cell, keys().type, keys().scalar);
            put(cell, keys().data, v);
        }
        return cell;
    }

private:
    struct Keys {
        py::str type{"type"}, shape{"shape"}, data{"data"}, ndarray{"ndarray"}, scalar{"scalar"};
    };
    static const Keys& keys() { return made_once([] { return Keys(); }); }

    py::object shape_list(py::handle v) {
        py::array a = py::reinterpret_borrow<py::array>(v);
        const core::Shape shape(a.shape(), a.shape() + a.ndim());
        if (!last_list_ || shape != last_shape_) {
            py::list list(shape.size());
            for (std::size_t axis = 0; axis < shape.size(); ++axis) list[axis] = py::int_(shape[axis]);
            last_shape_ = shape;
            last_list_ = std::move(list);
        }
        return last_list_;
    }

    py::handle ndarray_class_;
    core::Shape last_shape_;
    py::object last_list_;
};

// The frame's rows hold what iterrows() would give: it reads the whole-frame
// values, so numbers of an all-numeric frame share one type. tolist() of
// those values gives numbers that orjson writes alike; other element types
// (float32, datetimes ...) go through iterrows itself.
bool rows_read_directly(py::handle table, py::handle values, py::handle columns) {
    py::array v = py::reinterpret_borrow<py::array>(values);
    const char kind = v.dtype().kind();
    const bool plain = kind == 'O' || kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && v.itemsize() == 8);
    return plain && v.ndim() == 2 && compare(py::list(table.attr("columns")), columns, Py_EQ);
}

py::list table_rows(const ModuleGlobals& g, py::handle table, py::handle columns) {
    py::object ndarray_class = g["np"].attr("ndarray");
    py::list rows;
    py::object values = table.attr("values");
    if (rows_read_directly(table, values, columns)) {
        py::list labels(py::reinterpret_borrow<py::object>(columns));
        std::vector<CellWriter> writers(labels.size(), CellWriter(ndarray_class));
        for (py::handle grid_row : py::list(values.attr("tolist")())) {
            py::object row = new_dict();
            for (std::size_t j = 0; j < labels.size(); ++j)
                put(row, labels[j], writers[j].cell(PyList_GET_ITEM(grid_row.ptr(), static_cast<Py_ssize_t>(j))));
            rows.append(row);
        }
        return rows;
    }
    CellWriter writer(ndarray_class);
    for (py::handle item : table.attr("iterrows")()) {
        py::object series = py::reinterpret_borrow<py::tuple>(item)[1];
        py::object row = new_dict();
        for (py::handle label : columns) put(row, label, writer.cell(series[label]));
        rows.append(row);
    }
    return rows;
}

py::str linearizer_text(const ModuleGlobals& g, py::object self) {
    py::object table = self.attr("D");
    py::object columns = self.attr("columns");
    GcPause pause;
    py::list rows = table_rows(g, table, columns);
    py::dict top;
    top["columns"] = columns;
    top["rows"] = rows;
    return dumps_json(g, top);
}

py::object cell_value(const ModuleGlobals& g, py::handle cell) {
    if (compare(cell["type"], py::str("ndarray"), Py_EQ)) {
        py::object data = cell["data"];
        py::object array = g["np"].attr("array")(data, py::arg("dtype") = g["np"].attr("float64"));
        return array.attr("reshape")(cell["shape"]);
    }
    return cell["data"];
}

py::object load_linearizer(const ModuleGlobals& g, py::object self, py::object s) {
    py::object parsed = loads_json_text(g, s);
    py::object labels = parsed["columns"];
    py::object row_objects = parsed["rows"];
    py::list rows;
    for (py::handle row_object : row_objects) {
        py::dict row;
        for (py::handle label : labels) row[label] = cell_value(g, row_object[label]);
        rows.append(row);
    }
    py::object table = g["pd"].attr("DataFrame")(rows, py::arg("columns") = labels);
    // compile's resets belong to compile; a text that fails to load leaves
    // the linearizer as it was.
    stage_then_commit(self, [&](Stage& stage) {
        py::handle staged = stage.object();
        staged.attr("__init__")();
        staged.attr("compile")(table);
    });
    return self;
}

}  // namespace

py::str dumps_json(const ModuleGlobals& g, py::handle obj) {
    py::object orjson = g["orjson"];
    // orjson recognises its keywords by the identity of the interned name.
    py::dict keywords;
    keywords[py::reinterpret_steal<py::str>(PyUnicode_InternFromString("option"))] = orjson.attr("OPT_SERIALIZE_NUMPY");
    py::object encoded = orjson.attr("dumps")(obj, **keywords);
    return encoded.attr("decode")("utf-8");
}

py::object loads_json_text(const ModuleGlobals& g, py::handle s) {
    if (!PyUnicode_CheckExact(s.ptr())) raise(PyExc_TypeError, argument_type_message("s", "str", s));
    return g["orjson"].attr("loads")(s.attr("encode")("utf-8"));
}

void define_linearizer_text(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "to_string", [g](py::object self) { return linearizer_text(g, consistent_view(self)); },
               "The compiled table as a compact JSON text (columns and rows, arrays with their shapes).\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.\n\n"
               "Raises:\n"
               "    AttributeError: when nothing was compiled.\n"
               "    orjson.JSONEncodeError: for a label or cell orjson cannot write.");
    add_method(cls, "load_from_string", [g](py::object self, py::object s) { return load_linearizer(g, self, s); },
               py::arg("s"),
               "Rebuilds the table from a to_string text and compiles it again.\n\n"
               "Args:\n"
               "    s (str): a to_string text, exactly a str.\n\n"
               "Returns:\n"
               "    Linearizer: this linearizer, so that construction and loading make one expression.\n\n"
               "Raises:\n"
               "    TypeError: when s is not exactly a str.\n"
               "    orjson.JSONDecodeError: for a text that is not JSON.\n"
               "    KeyError: for a text without the columns or rows it needs; in each case the object is unchanged.");
}

}  // namespace tovarin::bounds
