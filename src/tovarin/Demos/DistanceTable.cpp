// Shortest-path tables of random unit-length graphs, as training data for
// recovering a graph from its table, and the conversions between an
// adjacency matrix and its upper triangle.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/unit_shortest_paths.hpp"

#include <cmath>

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

// Python's int, which numpy reads as its default integer type; int64_cells accepts such a matrix
// only where that type is int64.
py::object int_dtype() { return bind::builtin("int"); }

// A freshly made numpy integer matrix, written in place.
std::int64_t* int64_cells(py::handle matrix) {
    // This reference ends with the function, so the returned pointer is good only while the caller
    // keeps the matrix alive.
    py::array a = py::reinterpret_borrow<py::array>(matrix);
    if (!a.dtype().is(py::dtype::of<std::int64_t>()) || !bind::is_plain_buffer(a) || !a.writeable())
        bind::raise(PyExc_TypeError, "expected a writable C-contiguous int64 matrix");
    return static_cast<std::int64_t*>(a.mutable_data());
}

py::object create_random_graph(py::object size, py::object d) {
    // Both ends are allowed: rand() draws lie in [0, 1), so a density of 1 joins every pair, while
    // 0 joins one only on a draw of exactly 0.0.
    if (bind::compare(d, py::int_(0), Py_LT) || bind::compare(d, py::int_(1), Py_GT))
        bind::raise(PyExc_ValueError, "Density d must be between 0 and 1.");
    py::module_ np = numpy();
    // numpy meets the size first, so a negative one raises numpy's own error before any arithmetic
    // on n.
    py::object adj = np.attr("zeros")(py::make_tuple(size, size), "dtype"_a = int_dtype());
    const std::int64_t n = bind::as_int64(size);
    // One draw per unordered pair: size 4 gives 6. Sizes 0 and 1 give none and return below
    // without advancing the random generator.
    const std::int64_t pairs = n * (n - 1) / 2;
    if (pairs <= 0) return adj;
    // One call for all pairs: the legacy generator gives the same stream as
    // one rand() per pair.
    py::object draws = np.attr("random").attr("rand")(pairs);
    bind::ContiguousArray<bool> joined = bind::contiguous<bool>(bind::comparison(draws, d, Py_LE));
    const bool* edge = joined.data();
    std::int64_t* cells = int64_cells(adj);
    // k follows the pairs row by row, which ties each draw to its pair: for size 4, draws 0 to 2
    // belong to (0,1), (0,2), (0,3) and draw 3 to (1,2). Another loop order would give a different
    // graph for the same seed.
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i + 1; j < n; ++j, ++k)
            if (edge[k]) cells[i * n + j] = cells[j * n + i] = 1;
    return adj;
}

// The table as Floyd-Warshall builds it step by step with Python objects,
// for everything that is not a square matrix: the same result or the same
// numpy error as the plain loops.
py::object distance_table_by_steps(py::handle adj_matrix, py::handle edges) {
    py::module_ np = numpy();
    // The row count bounds all three loops. A 2 x 3 matrix therefore keeps its third column as
    // first filled, and a 3 x 2 matrix ends in numpy's IndexError at column 2.
    const auto size = static_cast<std::int64_t>(py::len(adj_matrix));
    py::object table = np.attr("where")(edges, 1, np.attr("inf"));
    np.attr("fill_diagonal")(table, 0);
    py::object builtin_min = bind::builtin("min");
    // k has to be the outermost loop: after round k each entry is the shortest length using only
    // vertices 0 to k as stops in between, and the next round builds on that.
    for (std::int64_t k = 0; k < size; ++k)
        for (std::int64_t i = 0; i < size; ++i)
            for (std::int64_t j = 0; j < size; ++j) {
                py::object through = py::object(table[py::make_tuple(i, k)]) + py::object(table[py::make_tuple(k, j)]);
                table[py::make_tuple(i, j)] = builtin_min(table[py::make_tuple(i, j)], through);
            }
    return table;
}

py::object get_distance_table(py::object adj_matrix) {
    py::module_ np = numpy();
    py::object edges = bind::comparison(adj_matrix, py::int_(1), Py_EQ);
    bool square = false;
    if (bind::is_ndarray(edges)) {
        py::array e = py::reinterpret_borrow<py::array>(edges);
        // The shape is judged on the comparison's result, since that is what the kernel reads;
        // ndim is tested first because shape(1) exists only from two dimensions up.
        square = e.ndim() == 2 && e.shape(0) == e.shape(1);
    }
    if (!square) return distance_table_by_steps(adj_matrix, edges);
    // np.where's own reading of the condition, as one bool byte per cell.
    py::array mask = bind::contiguous<bool>(np.attr("where")(edges, true, false));
    const std::int64_t n = mask.shape(0);
    py::array_t<double> table({n, n});
    // The kernel gets bare pointers into mask and table. Both arrays stay on this frame until it
    // returns, which keeps the memory alive while the GIL is released.
    const auto* cells = static_cast<const std::uint8_t*>(mask.data());
    double* out = table.mutable_data();
    // A breadth-first search from every vertex: n x n cells, each reached
    // through a pass over one row of (n + 63) / 64 bitset words.
    const double paths_work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>((n + 63) / 64 + 1);
    // The lambda must touch no Python object, so everything it needs was taken out as pointers and
    // an integer beforehand.
    bind::run_without_gil(paths_work, [&] { core::unit_shortest_paths(cells, n, out); });
    return table;
}

// Arrays of a known element kind are indexed in one step and keep their dtype; other input is
// gathered row by row into a list, from which numpy picks the dtype.
py::object get_right_upper_triangular_matrix(py::object adj_matrix) {
    py::module_ np = numpy();
    if (bind::is_ndarray(adj_matrix)) {
        py::array a = py::reinterpret_borrow<py::array>(adj_matrix);
        if (a.ndim() == 2 && bind::element_kind(a)) {
            const std::int64_t rows = a.shape(0), columns = a.shape(1);
            // Row i contributes columns i+1 .. columns-1; none of them at all
            // gives numpy's empty float64 array, as an empty list does.
            std::int64_t count = 0;
            // A 3 x 3 matrix counts 2 + 1 = 3. The second condition stops at the last column, so
            // extra rows of a tall matrix never add a negative amount.
            for (std::int64_t i = 0; i < rows && i + 1 < columns; ++i) count += columns - i - 1;
            // This exit has to precede the indexing, which would return an empty array of the
            // matrix's own dtype.
            if (count == 0) return np.attr("array")(py::list());
            // The offset 1 leaves out the diagonal, and the indices run row by row, the order
            // get_adj_matrix reads back.
            return adj_matrix[np.attr("triu_indices")(rows, 1, columns)];
        }
    }
    py::list entries;
    const auto rows = static_cast<std::int64_t>(py::len(adj_matrix));
    for (std::int64_t i = 0; i < rows; ++i) {
        py::object row = adj_matrix[py::int_(i)];
        // A slice starting past the end of a row is empty, so the last row of a square matrix adds
        // nothing and needs no special case.
        entries.attr("extend")(row[py::slice(py::int_(i + 1), py::none(), py::none())]);
    }
    return np.attr("array")(entries);
}

py::object generate_data(const bind::ModuleGlobals& g, py::object n, py::object size) {
    py::module_ np = numpy();
    py::list P, X;
    const py::float_ density(0.5);
    // Only connected graphs count towards n, so the number of rounds has no fixed bound, and
    // rejected graphs use up random draws too.
    while (bind::compare(py::int_(py::len(P)), n, Py_LT)) {
        py::object adj_matrix = g["create_random_graph"](size, density);
        py::object adj_matrix_tri = g["get_right_upper_triangular_matrix"](adj_matrix);
        py::object distance_table = g["get_distance_table"](adj_matrix);
        // A single unreachable pair leaves an inf and drops the graph; with 4 vertices, one
        // isolated vertex alone leaves six of them.
        const bool connected = !np.attr("isinf")(distance_table).attr("any")().cast<bool>() &&
                               !np.attr("isnan")(distance_table).attr("any")().cast<bool>();
        if (connected) {
            P.append(distance_table);
            X.append(adj_matrix_tri);
        }
        // Lets an interrupt from the user end a loop that may run long.
        bind::check_signals();
    }
    py::object tables = np.attr("array")(P);
    py::object triangles = np.attr("array")(X);
    // unique sorts the tables and gives the index of each one's first occurrence; the same indices
    // then pick the triangles, so row r of both still describes one graph. No graph is lost, as
    // the entries equal to 1 in a table are exactly its edges. The result can hold fewer than n
    // rows.
    py::tuple unique = np.attr("unique")(tables, "axis"_a = 0, "return_index"_a = true);
    tables = unique[0];
    triangles = triangles[unique[1]];
    // One permutation serves both arrays; shuffling them separately would break the pairing. Its
    // length is taken after the duplicates are gone.
    py::object permutation = np.attr("random").attr("permutation")(py::len(tables));
    tables = tables[permutation];
    triangles = triangles[permutation];
    py::dict instances, solutions;
    instances["P"] = tables;
    solutions["X"] = triangles;
    // convert_to_pandas is looked up by name in the module's globals, so it has to be there by the
    // time of this call.
    py::object P_frame = g["convert_to_pandas"](instances);
    py::object X_frame = g["convert_to_pandas"](solutions);
    return py::make_tuple(P_frame, X_frame);
}

// Triangles whose entries an int64 matrix holds exactly as numpy's item
// assignment would store them.
bool exact_in_int64(const py::array& a) {
    auto kind = bind::element_kind(a);
    if (!kind) return false;
    switch (*kind) {
        case core::ElementKind::Bool:
        case core::ElementKind::Int8:
        case core::ElementKind::Int16:
        case core::ElementKind::Int32:
        case core::ElementKind::Int64:
        case core::ElementKind::UInt8:
        case core::ElementKind::UInt16:
        case core::ElementKind::UInt32: return true;
        // UInt64 ends here because values from 2^63 up do not fit, and floats because they need
        // truncation or refusal; get_adj_matrix then assigns them through numpy.
        default: return false;
    }
}

py::object get_adj_matrix(py::object adj_matrix_tri) {
    py::module_ np = numpy();
    const auto length = static_cast<std::int64_t>(py::len(adj_matrix_tri));
    // Solves size * (size - 1) / 2 = length for size: 6 entries give (1 + 7) / 2 = 4. The cast
    // drops a fraction, so 5 entries give 3 and the last two go unread, and an empty triangle
    // gives a 1 x 1 zero matrix.
    const auto size = static_cast<std::int64_t>((1 + std::sqrt(static_cast<double>(1 + 8 * length))) / 2);
    py::object adj = np.attr("zeros")(py::make_tuple(size, size), "dtype"_a = int_dtype());
    if (bind::is_ndarray(adj_matrix_tri)) {
        py::array tri = py::reinterpret_borrow<py::array>(adj_matrix_tri);
        // The last test keeps the unchecked reads of v inside the triangle, should rounding in the
        // square root ever make size too large.
        if (tri.ndim() == 1 && exact_in_int64(tri) && size * (size - 1) / 2 <= length) {
            bind::ContiguousArray<std::int64_t> values = bind::contiguous<std::int64_t>(tri);
            const std::int64_t* v = values.data();
            std::int64_t* cells = int64_cells(adj);
            // index advances in step with the pairs above the diagonal: for size 4, entry 3 is the
            // pair (1,2) and lands in cells 6 and 9.
            std::int64_t index = 0;
            for (std::int64_t i = 0; i < size; ++i)
                for (std::int64_t j = i + 1; j < size; ++j, ++index) cells[i * size + j] = cells[j * size + i] = v[index];
            return adj;
        }
    }
    // numpy's item assignment converts each value (1.9 becomes 1) or refuses
    // it (NaN) itself.
    std::int64_t index = 0;
    // Serves lists, floats and the other inputs turned away above; indexing through Python objects
    // also leaves range errors to the sequence itself.
    for (std::int64_t i = 0; i < size; ++i)
        for (std::int64_t j = i + 1; j < size; ++j, ++index) {
            adj[py::make_tuple(i, j)] = adj_matrix_tri[py::int_(index)];
            adj[py::make_tuple(j, i)] = adj_matrix_tri[py::int_(index)];
        }
    return adj;
}

}  // namespace

TOVARIN_MODULE(DistanceTable, m) {
    m.doc() = "Shortest-path tables of random unit-length graphs, beside the upper triangles of their adjacency "
              "matrices.";

    bind::import_as(m, "numpy", "np");
    // The star import comes before the definitions below, so that a function defined here replaces
    // an imported one of the same name.
    bind::star_import(m, "tovarin");
    bind::import_as(m, "math", "math");

    bind::ModuleGlobals g(m);
    m.def("create_random_graph", &create_random_graph, py::arg("size"), py::arg("d"),
          "Draws a random undirected graph as an adjacency matrix.\n"
          "\n"
          "Args:\n"
          "    size (int): the number of vertices.\n"
          "    d (float): the edge density from 0 to 1; a pair is joined when its draw of numpy.random.rand() is\n"
          "        at most d (numpy's global generator).\n"
          "\n"
          "Returns:\n"
          "    numpy.ndarray: symmetric size x size int matrix with a zero diagonal, 1 for an edge.\n"
          "\n"
          "Raises:\n"
          "    ValueError: \"Density d must be between 0 and 1.\".");
    m.def("get_distance_table", &get_distance_table, py::arg("adj_matrix"),
          "The shortest-path lengths, in edges, between all vertices of a graph.\n"
          "\n"
          "Args:\n"
          "    adj_matrix (array-like): square matrix whose entries equal to 1 are the edges.\n"
          "\n"
          "Returns:\n"
          "    numpy.ndarray: float64 table, 0 on the diagonal and inf where no path leads.");
    m.def("get_right_upper_triangular_matrix", &get_right_upper_triangular_matrix, py::arg("adj_matrix"),
          "The entries above the diagonal of a square matrix, row by row.\n"
          "\n"
          "Args:\n"
          "    adj_matrix (numpy.ndarray): a square matrix.\n"
          "\n"
          "Returns:\n"
          "    numpy.ndarray: 1-D, n * (n - 1) / 2 entries.");
    // g is captured by value because the local one ends with the module's initialisation, while
    // the function lives on.
    m.def(
        "generate_data", [g](py::object n, py::object size) { return generate_data(g, n, size); }, py::arg("n"),
        py::arg("size"),
        "A data set of shortest-path tables (instances) and the graphs they come from (solutions).\n"
        "\n"
        "Draws connected random graphs on size vertices until n are gathered, keeps each distinct table once and\n"
        "shuffles them with numpy's global generator.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of graphs to draw.\n"
        "    size (int): the number of vertices per graph.\n"
        "\n"
        "Returns:\n"
        "    tuple[pandas.DataFrame, pandas.DataFrame]: (P, X), two aligned pandas DataFrames through\n"
        "        convert_to_pandas: column \"P\" holds the distance tables, column \"X\" the upper triangles of the\n"
        "        adjacency matrices.");
    m.def("get_adj_matrix", &get_adj_matrix, py::arg("adj_matrix_tri"),
          "Rebuilds the symmetric adjacency matrix from its upper triangle.\n"
          "\n"
          "Args:\n"
          "    adj_matrix_tri (sequence or numpy.ndarray): 1-D, the entries above the diagonal, row by row, as\n"
          "        get_right_upper_triangular_matrix gives them.\n"
          "\n"
          "Returns:\n"
          "    numpy.ndarray: symmetric int matrix with a zero diagonal.");
}
