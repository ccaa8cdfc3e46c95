// Linearizer: a flat, zero-padded layout learned from one table, rows moved
// into it and back, and the Pyomo variable behind every position.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/text.hpp"
#include "core/flat_layout.hpp"
#include "tovarin/optimization/Bounds/linearizer.hpp"

#include <optional>
#include <span>

namespace tovarin::bounds {
using namespace tovarin::bind;

namespace {

// Lays the columns of a table end to end in one flat vector, each with a block large enough for
// all its cells, and moves rows between the two forms. compile learns the layout and keeps it in
// Python attributes, so it has to run first; the conversions read it back through read_layout,
// which checks it before any write. Going in, a cell becomes a CellData, then a kernel cell, and
// place writes its values and presence marks. Coming back, the marks tell how far each block was
// filled, and the padding is cut off. The Pyomo lookup walks the position names in the same flat
// order.
constexpr const char* kFields[] = {"D", "columns", "dim_counts", "max_shapes", "starts", "lengths", "total_length",
                                   "var_names"};

// numpy as the module's globals hold it at call time.
struct Numpy {
    // np has to stay first: members are initialised in the order of declaration, and the others
    // are read from it.
    py::object np, ndarray, asarray, float64, zeros;
    explicit Numpy(const ModuleGlobals& g)
        : np(g["np"]), ndarray(np.attr("ndarray")), asarray(np.attr("asarray")), float64(np.attr("float64")),
          zeros(np.attr("zeros")) {}
};

// -1 is both a valid result and the error signal, so the pending exception decides. A field that
// is still None raises a TypeError here.
Py_ssize_t as_size(py::handle v) {
    Py_ssize_t n = PyLong_AsSsize_t(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// A shape without axes becomes the empty tuple, which is how a scalar column appears in
// max_shapes.
py::tuple shape_tuple(const core::Shape& shape) {
    py::tuple t(shape.size());
    for (std::size_t axis = 0; axis < shape.size(); ++axis) t[axis] = py::int_(shape[axis]);
    return t;
}

// The cast does not check the type, so the argument must already be an ndarray, as the results of
// to_ndarray are.
core::Shape shape_of(py::handle array) {
    py::array a = py::reinterpret_borrow<py::array>(array);
    return core::Shape(a.shape(), a.shape() + a.ndim());
}

// A plain number becomes an array without dimensions; it is read directly.
bool is_plain_number(py::handle v) {
    // The exact checks leave out subclasses: a numpy.float64 is a Python float by inheritance, yet
    // it takes the numpy route.
    return PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr());
}

// An ndarray, subclasses included, is passed on as the same object without a copy.
py::object to_ndarray(const Numpy& np, py::handle v) {
    if (isinstance_of(v, np.ndarray)) return py::reinterpret_borrow<py::object>(v);
    return np.asarray(v);
}

// Only the shape is wanted while compiling; the elements are not converted to float64 until a cell
// is placed.
core::Shape cell_shape(const Numpy& np, py::handle v) {
    if (is_plain_number(v)) return {};
    return shape_of(to_ndarray(np, v));
}

// One cell as _to_ndarray sees it, and its elements as float64.
struct CellData {
    // The kernel cell made from this struct points at its shape and at its number or array buffer.
    // The struct must therefore stay alive, and in the same place in memory, until place has
    // returned.
    core::Shape shape;
    py::object array;  // unset for a plain number read directly
    double number = 0.0;
};

void read_cell(const Numpy& np, py::handle v, CellData& cell) {
    if (is_plain_number(v)) {
        double d = PyFloat_AsDouble(v.ptr());
        // -1.0 is also a legitimate cell, so it counts as a failure only with an exception
        // pending.
        if (!(d == -1.0 && PyErr_Occurred())) {
            cell.number = d;
            return;
        }
        PyErr_Clear();  // too large for a float: numpy reports it below
    }
    // An integer such as 10**400 arrives here after the failed float conversion: numpy wraps it as
    // an object element, and the conversion to float64 in kernel_cell then raises.
    cell.array = to_ndarray(np, v);
    cell.shape = shape_of(cell.array);
}

// The cell's elements for the kernel: a numeric buffer as it is, anything
// else converted by numpy as its assignment into a float64 array converts
// (True is 1.0; a text that is no number fails with numpy's own error).
core::Cell kernel_cell(const Numpy& np, CellData& cell) {
    // Points into the CellData itself, whose shape is empty in this case.
    if (!cell.array) return {&cell.number, core::ElementKind::Float64, &cell.shape};
    py::array a = py::reinterpret_borrow<py::array>(cell.array);
    std::optional<core::ElementKind> kind = element_kind(a);
    if (!kind || !is_plain_buffer(a)) {
        // The converted array replaces the original in the CellData, which keeps the new buffer
        // alive for the pointer returned below.
        cell.array = cell.array.attr("astype")(np.float64, py::arg("order") = "C");
        a = py::reinterpret_borrow<py::array>(cell.array);
        kind = core::ElementKind::Float64;
    }
    return {a.data(), *kind, &cell.shape};
}

// The compiled layout, read from the fields and checked for consistency so
// that the kernels never write outside the matrices.
struct Block {
    py::object label;
    py::object max_shape_text;  // the stored tuple, for messages
    core::Shape max_shape;
    // The block covers the positions from start up to, but not including, start + length.
    std::ptrdiff_t start;
    std::ptrdiff_t length;
};

struct Layout {
    std::vector<Block> blocks;
    std::ptrdiff_t total;
};

// The fields are ordinary Python attributes that can change between calls, so they are read and
// tested anew for each conversion instead of being cached.
Layout read_layout(py::handle self) {
    py::object columns = self.attr("columns");
    py::object max_shapes = self.attr("max_shapes"), starts = self.attr("starts"), lengths = self.attr("lengths");
    Layout layout{{}, as_size(self.attr("total_length"))};
    for (py::handle label : columns) {
        Block b{py::reinterpret_borrow<py::object>(label), max_shapes[label], {}, as_size(starts[label]),
                as_size(lengths[label])};
        for (py::handle extent : b.max_shape_text) b.max_shape.push_back(as_size(extent));
        // A block of maximum shape (2, 3) at start 4 must have length 6 and needs a total of at
        // least 10. Anything else would let the kernel write outside its row.
        const bool consistent = b.start >= 0 && b.length == core::block_length(b.max_shape) &&
                                b.start + b.length <= layout.total;
        if (!consistent)
            raise(PyExc_ValueError,
                  cat("The layout of column '", label, "' does not match its fields; compile the linearizer again."));
        layout.blocks.push_back(std::move(b));
    }
    return layout;
}

// Value and mask matrices (or vectors) made by numpy, filled by the kernel.
struct Matrices {
    // Both arrays have the same shape; width is the number of positions in one row and so the
    // distance between rows.
    py::array values, mask;
    std::ptrdiff_t width;
};

// The zeros are the padding: a position that no cell covers keeps value 0 and mask 0. A tuple
// shape gives matrices, a plain int gives vectors.
Matrices zero_matrices(const Numpy& np, py::object shape, std::ptrdiff_t width) {
    Matrices m{np.zeros(shape, py::arg("dtype") = builtin("float")), np.zeros(shape, py::arg("dtype") = builtin("int")),
               width};
    // The width of the mask's integers is numpy's choice, and place can only write 4-byte or
    // 8-byte ones.
    const auto mask_bytes = m.mask.itemsize();
    if (mask_bytes != 4 && mask_bytes != 8)
        raise(PyExc_TypeError,
              cat("numpy's default integer has ", py::int_(mask_bytes), " bytes; 4 or 8 are supported"));
    return m;
}

void place(Matrices& m, std::span<const core::Cell> cells, const Block& block) {
    // The pointers and the item size are fetched up front, while the GIL is certainly held. The
    // lambda below may run without it and so touches no Python object.
    double* values = static_cast<double*>(m.values.mutable_data());
    void* mask = m.mask.mutable_data();
    const bool wide = m.mask.itemsize() == 8;
    auto run = [&] {
        if (wide)
            core::place_cells(cells, block.max_shape, block.start, m.width, values, static_cast<std::int64_t*>(mask));
        else
            core::place_cells(cells, block.max_shape, block.start, m.width, values, static_cast<std::int32_t*>(mask));
    };
    // A write per element of each cell's block; linearize places one small
    // cell per call, which stays under the threshold.
    double elements = static_cast<double>(cells.size());
    // Multiplied as doubles, so a huge estimate cannot overflow. 1000 cells in a block of (2, 3)
    // count as 6000 writes.
    for (auto extent : block.max_shape) elements *= static_cast<double>(extent);
    run_without_gil(elements, run);
}

// ---- compile ----

struct ColumnExtent {
    // Unset means that no cell was seen, which is not the same as rank 0, the rank of plain
    // numbers.
    std::optional<Py_ssize_t> rank;
    core::Shape max_shape;
};

// Finds the rank shared by a column's cells and the smallest shape that holds each of them. The
// label serves only for the message.
ColumnExtent column_extent(const ModuleGlobals& g, const Numpy& np, py::handle column, py::handle label) {
    py::array values = column.attr("to_numpy")();
    ColumnExtent extent;
    if (values.dtype().kind() != 'O' && values.ndim() == 1) {
        // A column of numbers: every cell is a number without dimensions.
        if (values.size() > 0) extent.rank = 0;
        return extent;
    }
    // Cells may be arrays of different sizes, so each is looked at on its own.
    for (py::handle cell : py::list(values.attr("tolist")())) {
        core::Shape shape = cell_shape(np, cell);
        const auto ndim = static_cast<Py_ssize_t>(shape.size());
        // The first cell fixes the rank, and later ones can only widen the extents. Cells of (2,
        // 3) and (4, 1) need a block of (4, 3), though neither has that shape.
        if (!extent.rank) {
            extent.rank = ndim;
            extent.max_shape = shape;
        } else if (ndim != *extent.rank) {
            g.fail(cat("All entries in column '", label, "' must have same number of dimensions, got ", py::int_(ndim),
                       " vs ", py::int_(*extent.rank)));
        } else {
            core::cover(extent.max_shape, shape);
        }
    }
    return extent;
}

// The index in this list is the flat position. A scalar column y followed by an x of shape (2)
// gives y, x[0], x[1].
py::list position_names(const py::list& columns, const std::vector<core::Shape>& max_shapes) {
    py::list names;
    for (std::size_t i = 0; i < max_shapes.size(); ++i) {
        py::handle label = columns[i];
        // A scalar column keeps its label object as it is, even when that is not a string;
        // find_variable allows for this.
        if (max_shapes[i].empty()) {
            names.append(label);
            continue;
        }
        py::str base = py::str(label);
        for (const std::string& suffix : core::position_suffixes(max_shapes[i]))
            names.append(py::reinterpret_steal<py::object>(PyUnicode_Concat(base.ptr(), py::str(suffix).ptr())));
    }
    return names;
}

// Works in two passes: the first learns rank and maximum shape column by column, the second turns
// the shapes into offsets. The offsets need the lengths of all earlier columns.
void compile(const ModuleGlobals& g, py::object self, py::object table) {
    if (!isinstance_of(table, g["pd"].attr("DataFrame")))
        g.fail(cat("'D' must be a pandas DataFrame, but got ", type_text(table)));
    py::list columns(table.attr("columns"));
    // Without rows there is no cell to learn a rank from. A table without columns is accepted and
    // yields a layout of zero positions.
    if (py::len(columns) > 0 && py::len(table) == 0) g.fail("'D' must have at least one row");
    Numpy np(g);
    // Later assignments to the caller's table do not reach this copy. Arrays inside object cells
    // are still shared with it, because pandas does not copy them, so check_fits may meet a cell
    // that has changed since.
    self.attr("D") = table.attr("copy")();
    self.attr("columns") = columns;
    py::dict dim_counts, max_shapes;
    // Attached before the loop and filled through the same reference, so after a failure they show
    // the columns handled so far.
    self.attr("dim_counts") = dim_counts;
    self.attr("max_shapes") = max_shapes;
    std::vector<core::Shape> maxima;
    for (py::handle label : columns) {
        ColumnExtent extent = column_extent(g, np, table[label], label);
        if (!extent.rank) {
            // No cell gave a rank (a patched assert_error let an empty table
            // through): the rank stays None and comparing it fails.
            dim_counts[label] = py::none();
            raise(PyExc_TypeError, "'>' not supported between instances of 'NoneType' and 'int'");
        }
        dim_counts[label] = py::int_(*extent.rank);
        max_shapes[label] = shape_tuple(extent.max_shape);
        maxima.push_back(std::move(extent.max_shape));
    }
    py::dict starts, lengths;
    std::ptrdiff_t offset = 0;
    for (std::size_t i = 0; i < maxima.size(); ++i) {
        // Scalar, (2, 3) and (4) columns have lengths 1, 6 and 4, which gives starts 0, 1 and 7
        // and a total of 11.
        const std::ptrdiff_t length = core::block_length(maxima[i]);
        // The addition moves offset past the block at once, which is why the start is taken as
        // offset - length below.
        if (length < 0 || __builtin_add_overflow(offset, length, &offset))
            raise(PyExc_OverflowError, "the layout has too many positions");
        starts[columns[i]] = py::int_(offset - length);
        lengths[columns[i]] = py::int_(length);
    }
    self.attr("starts") = starts;
    self.attr("lengths") = lengths;
    self.attr("total_length") = py::int_(offset);
    // Uses the same column order as the offsets above; any other order would pair names with the
    // wrong positions.
    self.attr("var_names") = position_names(columns, maxima);
}

// ---- get_linearized_D ----

void check_fits(const Block& block, const core::Shape& shape) {
    // A cell larger than its block would spill into the positions of the next column, so it is
    // refused before the kernel sees it.
    if (!core::fits(shape, block.max_shape))
        raise(PyExc_ValueError, cat("A value of column '", block.label, "' has shape ", shape_tuple(shape),
                                    " which exceeds the maximum ", block.max_shape_text,
                                    " of the compiled layout; compile the linearizer again."));
}

// A column of numbers is placed at once, read from its own buffer.
bool place_number_column(Matrices& m, const Block& block, py::array values, Py_ssize_t rows) {
    // Returning false writes nothing and sends the caller to the cell-by-cell path. That happens
    // for object columns, for columns whose block is an array, and when the values are not one per
    // row.
    if (!is_numeric_dtype(values) || !block.max_shape.empty() || values.ndim() != 1 || values.size() != rows)
        return false;
    std::optional<core::ElementKind> element = element_kind(values);
    if (!element || !is_plain_buffer(values)) {
        // The parameter is held by value, so assigning the converted array to it keeps the new
        // buffer alive until place returns.
        values = contiguous<double>(values);
        element = core::ElementKind::Float64;
    }
    const auto* data = static_cast<const char*>(values.data());
    // All cells share this one empty shape by pointer, so it has to outlive the call to place.
    const core::Shape scalar;
    std::vector<core::Cell> cells(static_cast<std::size_t>(rows));
    // The buffer is contiguous at this point, so row r starts r items in: with 4-byte elements,
    // row 3 is at byte 12.
    for (Py_ssize_t r = 0; r < rows; ++r)
        cells[static_cast<std::size_t>(r)] = {data + r * values.itemsize(), *element, &scalar};
    place(m, cells, block);
    return true;
}

void place_object_column(const Numpy& np, Matrices& m, const Block& block, const py::array& values,
                         Py_ssize_t rows) {
    py::list items(values.attr("tolist")());
    // The loop below takes one item for each row, so the lengths must agree before anything is
    // indexed.
    if (py::len(items) != static_cast<std::size_t>(rows))
        raise(PyExc_ValueError, cat("Column '", block.label, "' does not hold one value per row."));
    // Sized once and never grown, because each kernel cell keeps pointers into its element of this
    // vector and a reallocation would leave them dangling.
    std::vector<CellData> data(static_cast<std::size_t>(rows));
    std::vector<core::Cell> cells(data.size());
    for (std::size_t r = 0; r < data.size(); ++r) {
        read_cell(np, items[r], data[r]);
        check_fits(block, data[r].shape);
        cells[r] = kernel_cell(np, data[r]);
    }
    // Placed in one call after each cell has been read and checked, so a bad cell stops the column
    // before any of it is written.
    place(m, cells, block);
}

// Goes column by column, each filling its own block in all rows of the shared matrices. The row
// count comes from the kept table at call time, not from compile.
py::tuple linearized_table(const ModuleGlobals& g, py::object self) {
    Numpy np(g);
    py::object table = self.attr("D");
    const Py_ssize_t rows = py::len(table);
    Layout layout = read_layout(self);
    Matrices m = zero_matrices(np, py::make_tuple(rows, layout.total), layout.total);
    for (const Block& block : layout.blocks) {
        py::array values = table[block.label].attr("to_numpy")();
        // The whole-column path is tried first, and its false result is the only signal to fall
        // back to single cells.
        if (!place_number_column(m, block, values, rows)) place_object_column(np, m, block, values, rows);
    }
    return py::make_tuple(m.values, m.mask);
}

// ---- linearize ----

std::string misfit_message(const Block& block, const core::Shape& shape) {
    // A scalar column gets its own wording, since an empty maximum shape would tell the reader
    // little.
    if (block.max_shape.empty())
        return cat("Column '", block.label, "' was scalar during training but received an array of shape ",
                   shape_tuple(shape), ".");
    return cat("Value for key '", block.label, "' has shape ", shape_tuple(shape), " which exceeds the maximum ",
               block.max_shape_text, " seen in training.");
}

// Tests for unknown keys first and for missing ones during placement, then fills one vector block
// by block in layout order. The order of keys in d does not matter.
py::tuple linearize_row(const ModuleGlobals& g, py::object self, py::object d) {
    if (isinstance_of(d, g["pd"].attr("Series"))) d = d.attr("to_dict")();
    if (!is_dict(d)) g.fail(cat("'d' must be dict or Series, got ", type_text(d)));
    py::object columns = self.attr("columns");
    // With columns x and y and the keys x and z, the difference is z. The missing y is noticed
    // only in the loop below.
    py::set unknown = py::set(d) - py::set(columns);
    if (!unknown.empty())
        g.fail(cat("Unexpected key(s) in provided d: ", builtin("sorted")(unknown)));
    Numpy np(g);
    Layout layout = read_layout(self);
    Matrices m = zero_matrices(np, py::int_(layout.total), layout.total);
    for (const Block& block : layout.blocks) {
        if (!d.contains(block.label)) {
            // Should a patched assert_error return, the column is skipped and its block stays zero
            // in both values and mask.
            g.fail(cat("Missing key '", block.label, "' in provided d."));
            continue;
        }
        CellData cell;
        read_cell(np, d[block.label], cell);
        if (!core::fits(cell.shape, block.max_shape)) {
            // If the report returns, this cell is left out as well; placing it would write past
            // its block.
            g.error(misfit_message(block, cell.shape));
            continue;
        }
        core::Cell placed = kernel_cell(np, cell);
        // The span covers a single local cell, which points into the CellData above; both live
        // until the end of this iteration.
        place(m, std::span<const core::Cell>(&placed, 1), block);
    }
    return py::make_tuple(m.values, m.mask);
}

// ---- delinearize ----

bool is_vector(py::handle v) { return compare(v.attr("ndim"), py::int_(1), Py_EQ); }

// Compared as Python objects, so a total that is still None is simply unequal and raises nothing.
bool has_length(py::handle v, py::handle total) { return compare(py::int_(py::len(v)), total, Py_EQ); }

// For a maximum of (2, 3) and mask marks 1,1,0,1,1,0 the extents are (2, 2): the six values are
// reshaped to 2 by 3 and cut to the first two columns.
py::object cut_to_extents(py::object segment, const Block& block, const std::uint8_t* present) {
    // The flags cover the entire row, so they are advanced to this block's first position.
    core::Shape extents = core::mask_extents(present + block.start, block.max_shape);
    py::tuple index(extents.size());
    for (std::size_t axis = 0; axis < extents.size(); ++axis) index[axis] = py::slice(0, extents[axis], 1);
    // Slices with step 1 make numpy return a view, so for an ndarray the result shares its memory
    // with d_lin.
    return segment.attr("reshape")(block.max_shape_text)[index];
}

// Numbers, numpy floats among them, become plain Python floats; anything else is returned
// untouched.
py::object scalar_value(py::object v) {
    if (!(is_number(v) || is_np_floating(v))) return v;
    PyObject* as_float = PyNumber_Float(v.ptr());
    if (as_float == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(as_float);
}

// Undoes linearize with the same layout. Array columns are cut to what the mask marks, while
// scalar columns need only the value at their start.
py::dict delinearize_row(const ModuleGlobals& g, py::object self, py::object d_lin, py::object d_mask) {
    py::object total = self.attr("total_length");
    // The rank is tested before the length because len() raises on an array without dimensions.
    if (!(is_vector(d_lin) && is_vector(d_mask) && has_length(d_lin, total) && has_length(d_mask, total)))
        g.fail("d_lin and d_mask must be 1-d arrays of length total_length.");
    Layout layout = read_layout(self);
    // One byte for each position, with any nonzero mask entry counting as present, whatever the
    // mask's own dtype.
    py::array present = presence_flags(d_mask);
    // A patched assert_error may have let a wrong length through.
    if (present.size() != layout.total)
        raise(PyExc_ValueError, "d_lin and d_mask must be 1-d arrays of length total_length.");
    const auto* flags = static_cast<const std::uint8_t*>(present.data());
    py::dict result;
    for (const Block& block : layout.blocks) {
        // A scalar has no extent to recover, so its value is returned whatever its mask flag says.
        if (block.max_shape.empty()) {
            result[block.label] = scalar_value(d_lin[py::int_(block.start)]);
            continue;
        }
        py::object segment = d_lin[py::slice(block.start, block.start + block.length, 1)];
        result[block.label] = cut_to_extents(segment, block, flags);
    }
    return result;
}

// ---- get_pyomo_vars ----

// A Pyomo component, plain (a scalar variable) or indexed; anything else
// is no component.
std::optional<bool> pyomo_indexed(py::handle component) {
    // Imported at the time of the lookup, so compiling and converting rows do not need Pyomo.
    py::object kind = py::module_::import("pyomo.core.base.indexed_component").attr("IndexedComponent");
    // An empty optional equals neither true nor false, so in find_variable such an object passes
    // by both special cases for one-element variables.
    if (!isinstance_of(component, kind)) return std::nullopt;
    return py::bool_(component.attr("is_indexed")()).cast<bool>();
}

// Accepts 0 as well as (0, 0), the only index a variable of one element can have in a zero-based
// layout; (0, 1) is refused.
bool all_zero(py::handle key) {
    if (!is_tuple(key)) return equals(key, py::int_(0));
    for (py::handle part : key)
        if (!equals(part, py::int_(0))) return false;
    return true;
}

// A position name "x[1,2]" is the element (1, 2) of the model's x, "y[3]" the
// element 3 of y; any other name is an attribute of the model. A variable of
// one element may be a plain variable in the model and an array of one
// element in the training solutions, or the other way round: "y[0]" then
// names the plain y, and "y" the only element of an indexed y.
py::object find_variable(py::handle model, py::handle name) {
    // Column labels that are no strings skip the parsing and go straight to the attribute lookup.
    if (is_str(name)) {
        py::str text = py::reinterpret_borrow<py::str>(name);
        if (text.contains("[") && py::bool_(text.attr("endswith")("]"))) {
            // Split at the first bracket only: "x[1,2]" gives "x" and "1,2]", and the next step
            // drops the closing bracket.
            py::list parts = text.attr("split")("[", 1);
            py::str index_text = py::str(parts[1])[py::slice(0, py::len(parts[1]) - 1, 1)];
            auto to_int = [](py::handle part) {
                // Text that is no decimal integer raises ValueError here, which lookup_variable
                // reports as a variable not found.
                PyObject* v = PyLong_FromUnicodeObject(part.ptr(), 10);
                if (v == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(v);
            };
            py::object key;
            // Several indices make a tuple key, "1,2" becoming (1, 2), while a single one stays a
            // plain integer, as Pyomo keys one-dimensional components.
            if (index_text.contains(",")) {
                py::list pieces = index_text.attr("split")(",");
                py::tuple indices(py::len(pieces));
                for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = to_int(pieces[i]);
                key = indices;
            } else {
                key = to_int(index_text);
            }
            py::object component = py::getattr(model, parts[0]);
            // Tested before indexing, so that "y[0]" returns the plain variable itself and not the
            // result of subscripting it.
            if (all_zero(key) && pyomo_indexed(component) == false) return component;
            return component[key];
        }
    }
    py::object component = py::getattr(model, name);
    // Takes the single element by iteration, so it does not matter which key the model gave it.
    if (pyomo_indexed(component) == true && py::len(component) == 1)
        return builtin("next")(py::iter(component.attr("values")()));
    return component;
}

py::object lookup_variable(const ModuleGlobals& g, py::handle model, py::handle name) {
    try {
        return find_variable(model, name);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being reported as a missing variable.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Reported outside the handler, so that the report is not chained to the
    // lookup's own exception.
    g.fail(cat("No variable with name ", name));
    // Reached only when the failure report returns; the position is then None, just like an absent
    // one.
    return py::none();
}

// Names and mask are walked together by position. With names y, x[0], x[1] and mask 1, 0, 1 the
// result is the variable y, None and the element x[1].
py::list pyomo_vars(const ModuleGlobals& g, py::object self, py::object model, py::object d_mask) {
    if (!is_ndarray(d_mask)) g.fail("d_lin and d_mask must be numpy arrays.");
    py::list found;
    Py_ssize_t position = 0;
    for (py::handle name : self.attr("var_names")) {
        py::object flag = d_mask[py::int_(position++)];
        // Absent positions are not looked up at all, so the model need not have an element for the
        // padding of a block.
        if (compare(flag, py::int_(0), Py_EQ))
            found.append(py::none());
        else
            found.append(lookup_variable(g, model, name));
    }
    return found;
}

}  // namespace

ContiguousArray<bool> presence_flags(py::handle mask) { return contiguous<bool>(mask); }

void define_linearizer(py::module_& module, const ModuleGlobals& g) {
    py::object cls = make_class(module, "Linearizer");
    // Empty until compile: Linearizer(), as it was made.
    add_model_repr(cls, {shown_size("columns", "columns"), shown_once_set("positions", "total_length")});
    cls.attr("__doc__") =
        "Flat vectors and presence masks for the rows of a table: Linearizer() is\n"
        "empty until compile.\n\n"
        "compile(D) gives every column of the DataFrame D a block of positions as\n"
        "large as its largest cell; linearize and delinearize turn one row into\n"
        "(values, mask) and back, get_linearized_D the whole table, get_pyomo_vars\n"
        "the matching Pyomo variables.\n"
        "\n"
        "Attributes:\n"
        "    D: the compiled table (a copy); None until compile.\n"
        "    columns: the column names; None until compile.\n"
        "    dim_counts: the rank of each column's cells; None until compile.\n"
        "    max_shapes: the largest cell shape of each column; None until compile.\n"
        "    starts (dict[str, int]): column -> first flat position; None until compile.\n"
        "    lengths (dict[str, int]): column -> number of flat positions; None until compile.\n"
        "    total_length: the number of flat positions; None until compile.\n"
        "    var_names: the name of every flat position; None until compile.";
    add_method(cls, "__init__", [](py::object self) {
        // Sets all layout fields to None, so a conversion tried before compile fails on the
        // missing layout instead of returning an empty one.
        for (const char* field : kFields) self.attr(field) = py::none();
    });
    // Numpy is built inside the call, so the method follows whatever np the module's globals hold
    // at that moment.
    add_method(cls, "_to_ndarray", [g](py::object, py::object v) { return to_ndarray(Numpy(g), v); }, py::arg("v"));
    add_method(cls, "compile", [g](py::object self, py::object D) { compile(g, self, D); }, py::arg("D"),
               "Learns the flat layout of a table: one block of positions per column, sized by the largest cell.\n\n"
               "Keeps a copy of D.\n\n"
               "Args:\n"
               "    D (pandas.DataFrame): cells are numbers or arrays of one rank per column.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when D is not a DataFrame or a cell has\n"
               "        another rank than its column.");
    add_method(cls, "get_linearized_D", [g](py::object self) { return linearized_table(g, self); },
               "The compiled table as matrices, one row per table row and one column per flat position.\n\n"
               "Returns:\n"
               "    tuple[numpy.ndarray, numpy.ndarray]: (D_lin, D_mask), the float64 values and the integer presence\n"
               "        masks (numpy.ndarray).\n\n"
               "Raises:\n"
               "    ValueError: when a cell of the kept table no longer fits its column's block.");
    add_method(cls, "linearize", [g](py::object self, py::object d) { return linearize_row(g, self, d); }, py::arg("d"),
               "One row in the compiled layout.\n\n"
               "Args:\n"
               "    d (dict or pandas.Series): column -> number or array.\n\n"
               "Returns:\n"
               "    tuple[numpy.ndarray, numpy.ndarray]: (d_lin, d_mask), the float64 values and the integer presence\n"
               "        mask (numpy.ndarray).\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when d is neither a dict nor a Series, has an\n"
               "        unknown or missing column, or holds a cell larger than its column's block.");
    add_method(cls, "delinearize",
               [g](py::object self, py::object d_lin, py::object d_mask) {
                   return delinearize_row(g, self, d_lin, d_mask);
               },
               py::arg("d_lin"), py::arg("d_mask"),
               "Turns a value vector and its mask back into a row.\n\n"
               "Args:\n"
               "    d_lin (numpy.ndarray): the values, 1-D, of the layout's length.\n"
               "    d_mask (numpy.ndarray): the presence mask, 1-D, of the layout's length.\n\n"
               "Returns:\n"
               "    dict: column -> number, or array cut back to the extent its mask marks.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for vectors of the wrong length.");
    add_method(cls, "get_pyomo_vars",
               [g](py::object self, py::object model, py::object d_mask) {
                   return pyomo_vars(g, self, model, d_mask);
               },
               py::arg("pyomo_model"), py::arg("d_mask"),
               "The Pyomo variables of the present positions.\n\n"
               "Args:\n"
               "    pyomo_model (pyomo.environ.ConcreteModel): one variable component per column, named like the column.\n"
               "    d_mask (numpy.ndarray): the presence mask.\n\n"
               "Returns:\n"
               "    list: one entry per flat position, in flat order: the variable where the mask is 1, else None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when d_mask is not an array or a variable\n"
               "        cannot be found.");
    define_linearizer_text(cls, g);
}

}  // namespace tovarin::bounds
