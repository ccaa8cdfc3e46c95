// The decision variables of each test problem, and the objective with which
// the system's own solver prices a tower placement: 100 per tower plus 1 per
// fine cell covered by fewer towers than desired.
#include "bind/python/arrays.hpp"
#include "bind/python/calls.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/tower_coverage.hpp"
#include "tovarin/optimization/Solver/dev/casebook/parts.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <span>
#include <vector>

namespace tovarin::casebook {

using Doubles = bind::ContiguousArray<double>;

py::object to_int(py::handle value) {
    py::object converted = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
    if (!converted) throw py::error_already_set();
    return converted;
}

py::object to_float(py::handle value) {
    py::object converted = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (!converted) throw py::error_already_set();
    return converted;
}

py::object item(py::handle container, py::handle key) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(container.ptr(), key.ptr()));
    if (!value) throw py::error_already_set();
    return value;
}

namespace {

py::object binary_vars(const ModuleGlobals& g, const char* name, py::handle shape) {
    py::object registry = g["DecisionVars"]();
    registry.attr("add_binary_vars")(name, shape);
    return registry;
}

// --------------------------------------------------------------- tower maps

// Containers whose [i][j] reads exactly what np.asarray(...)[i, j] holds.
bool indexes_like_its_array(py::handle h) {
    if (bind::is_exact_ndarray(h)) return true;
    if (!PyList_CheckExact(h.ptr()) && !PyTuple_CheckExact(h.ptr())) return false;
    for (py::handle row : h)
        if (!PyList_CheckExact(row.ptr()) && !PyTuple_CheckExact(row.ptr()) && !bind::is_exact_ndarray(row))
            return false;
    return true;
}

// The leading n x n block of a map as float64 cells, when the map is an
// ndarray, list or tuple that np.asarray turns into a two-dimensional
// bool, integer or float array covering that block; nothing otherwise, and
// the caller then reads the map cell by cell as the interpreter does.
std::optional<Doubles> numeric_block(py::handle map, std::int64_t n) {
    if (!indexes_like_its_array(map)) return std::nullopt;
    py::array a;
    if (bind::is_exact_ndarray(map)) {
        a = py::reinterpret_borrow<py::array>(map);
    } else {
        // numpy's own asarray, which the fast path relies on (unlike the
        // module's np, not the caller's to patch).
        const py::object& asarray =
            bind::made_once([] { return py::object(py::module_::import("numpy").attr("asarray")); });
        try {
            a = py::reinterpret_steal<py::array>(PyObject_CallOneArg(asarray.ptr(), map.ptr()));
            if (!a) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            // Ragged rows and the like: read cell by cell instead.
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }
    const auto kind = bind::element_kind(a);
    if (a.ndim() != 2 || !kind) return std::nullopt;
    if (n <= 0) return Doubles(std::vector<py::ssize_t>{0, 0});
    if (a.shape(0) < n || a.shape(1) < n) return std::nullopt;
    // A float64 map of exactly the block's size is read in place.
    if (a.shape(0) == n && a.shape(1) == n && *kind == core::ElementKind::Float64 && bind::is_plain_buffer(a))
        return py::reinterpret_borrow<Doubles>(a);
    return bind::leading_square_block(a, n, "map");
}

std::span<const double> cells(const Doubles& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

constexpr std::int64_t kTowersReservedAtMost = 4096;

// The towers of a two-dimensional ndarray of a native numeric dtype that
// covers the size x size block, read in place through its strides: the cells
// whose float64 value is 1.0, as the converted block would show them. A grid
// of a few cells costs less to read than to convert.
std::optional<std::vector<core::FinePoint>> towers_in_place(py::handle grid, std::int64_t size) {
    if (!bind::is_exact_ndarray(grid) || size < 0) return std::nullopt;
    const auto a = py::reinterpret_borrow<py::array>(grid);
    const auto kind = bind::element_kind(a);
    if (!kind || a.ndim() != 2 || a.shape(0) < size || a.shape(1) < size) return std::nullopt;
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t row_stride = a.strides(0), column_stride = a.strides(1);
    std::vector<core::FinePoint> points;
    // Room for a tower on every cell of a grid of the usual sizes, so that
    // the towers are stored without moving.
    points.reserve(static_cast<std::size_t>(std::min<std::int64_t>(size * size, kTowersReservedAtMost)));
    core::with_element_type(*kind, [&]<typename T>() {
        for (std::int64_t i = 0; i < size; ++i) {
            for (std::int64_t j = 0; j < size; ++j) {
                const char* cell = base + i * row_stride + j * column_stride;
                const double value = static_cast<double>(core::read<T>(cell));
                if (value == 1.0) points.push_back({10 * i + 5, 10 * j + 5});
            }
        }
    });
    return points;
}

// Rows and columns below `size` that hold a value equal to 1, in row-major
// order, read as grid[i][j].
std::vector<core::FinePoint> towers_of(py::handle grid, py::handle size_value) {
    const auto fitting = bind::fitting_int64(size_value);
    // Sizes past 64 bits: the loop ends at the grid's own IndexError.
    const std::int64_t size = fitting ? *fitting : std::numeric_limits<std::int64_t>::max();
    if (auto in_place = towers_in_place(grid, size)) return *std::move(in_place);
    if (auto block = numeric_block(grid, size)) return core::tower_points(cells(*block), size);
    std::vector<core::FinePoint> points;
    py::int_ one(1);
    for (std::int64_t i = 0; i < size; ++i) {
        py::int_ row_index(i);
        for (std::int64_t j = 0; j < size; ++j) {
            py::object value = item(item(grid, row_index), py::int_(j));
            if (bind::equals(value, one)) points.push_back({10 * i + 5, 10 * j + 5});
        }
    }
    return points;
}

// np.sum(grid) of a two-dimensional bool or signed-integer array, which
// numpy adds up as int64, while that sum and the towers' price of 100 each
// fit in int64 (past that numpy wraps around and warns).
std::optional<std::int64_t> tower_price(py::handle grid) {
    if (!bind::is_exact_ndarray(grid)) return std::nullopt;
    const auto a = py::reinterpret_borrow<py::array>(grid);
    const auto kind = bind::element_kind(a);
    if (!kind || a.ndim() != 2) return std::nullopt;
    using core::ElementKind;
    if (*kind != ElementKind::Bool && *kind != ElementKind::Int8 && *kind != ElementKind::Int16 &&
        *kind != ElementKind::Int32 && *kind != ElementKind::Int64)
        return std::nullopt;
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t rows = a.shape(0), columns = a.shape(1), row_stride = a.strides(0), column_stride = a.strides(1);
    // Summed in 128 bits, which no grid that fits in memory overflows; where
    // the sum fits in int64, numpy's wrapping int64 sum ends at the same.
    __int128 total = 0;
    core::with_element_type(*kind, [&]<typename T>() {
        for (py::ssize_t i = 0; i < rows; ++i)
            for (py::ssize_t j = 0; j < columns; ++j)
                total += static_cast<std::int64_t>(core::read<T>(base + i * row_stride + j * column_stride));
    });
    std::int64_t price = 0;
    if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max() ||
        __builtin_mul_overflow(static_cast<std::int64_t>(total), std::int64_t{100}, &price))
        return std::nullopt;
    return price;
}

// The fine cells whose coverage is strictly below desired[i][j], each read
// through the interpreter and compared with the float64 scalar that a numpy
// coverage array would hold, so that mixed comparisons behave (and fail) as
// numpy's do.
std::int64_t shortfall_read_cell_by_cell(py::handle desired, const std::vector<core::FinePoint>& towers,
                                         std::int64_t fine_size) {
    std::vector<double> coverage(static_cast<std::size_t>(fine_size * fine_size));
    core::fine_coverage(towers, fine_size, coverage);
    py::object float64 = py::module_::import("numpy").attr("float64");
    std::vector<py::object> as_scalar;
    std::int64_t short_cells = 0;
    for (std::int64_t i = 0; i < fine_size; ++i) {
        py::int_ row_index(i);
        for (std::int64_t j = 0; j < fine_size; ++j) {
            const auto count = static_cast<std::size_t>(coverage[static_cast<std::size_t>(i * fine_size + j)]);
            while (as_scalar.size() <= count) as_scalar.push_back(float64(as_scalar.size()));
            py::object wanted = item(item(desired, row_index), py::int_(j));
            py::object below = bind::comparison(as_scalar[count], wanted, Py_LT);
            if (bind::truthy(below)) ++short_cells;
        }
    }
    return short_cells;
}

}  // namespace

namespace {

// The entries the objective reads, as interned strings made once: a lookup
// in a dict of literal keys then finds them by identity.
struct TowerKeys {
    py::str desired = bind::interned("desired_coverage"), size = bind::interned("size"),
            grid = bind::interned("tower_placements");
};

}  // namespace

py::object tower_placement(const ModuleGlobals& g, py::object p, py::object c, py::object x) {
    (void)c;
    const TowerKeys& keys = bind::made_once([] { return TowerKeys(); });
    py::object desired = item(p, keys.desired);
    py::object size = to_int(item(p, keys.size));
    py::object grid = item(x, keys.grid);
    py::object fine_size_value = size * py::int_(10);

    const std::vector<core::FinePoint> towers = towers_of(grid, size);
    py::object np = g["np"];
    // The coverage is counted natively; a size that no float64 array of
    // fine_size x fine_size cells can have fails with numpy's own error.
    const auto fitting = bind::fitting_int64(fine_size_value);
    if (!fitting || *fitting < 0 || *fitting > (std::int64_t{1} << 31)) {
        np.attr("zeros")(py::make_tuple(fine_size_value, fine_size_value));
        bind::raise(PyExc_MemoryError, bind::cat("no coverage map of ", fine_size_value, " x ", fine_size_value,
                                                 " fine cells fits in memory"));
    }
    const std::int64_t fine_size = *fitting;

    std::int64_t short_cells;
    if (auto block = numeric_block(desired, fine_size)) {
        // Every fine cell of the map is counted and compared.
        short_cells = bind::run_without_gil(core::coverage_work(towers.size(), fine_size),
                                            [&] { return core::fine_shortfall(towers, fine_size, cells(*block)); });
    } else {
        short_cells = shortfall_read_cell_by_cell(desired, towers, fine_size);
    }
    // numpy's own sum, product and mixed sum as one float64, where the
    // module's np is numpy itself: its Python-level sum costs more than the
    // kernel on small maps.
    const py::object& numpy = bind::made_once([] { return py::object(py::module_::import("numpy")); });
    if (np.ptr() == numpy.ptr())
        if (std::optional<std::int64_t> price = tower_price(grid))
            return bind::numpy_scalar(static_cast<double>(*price) + static_cast<double>(short_cells));
    py::object total_towers = np.attr("sum")(grid);
    py::object shortfall = np.attr("float64")(short_cells);
    return py::int_(100) * total_towers + shortfall;
}

py::object get_decision_vars_couenne(const ModuleGlobals& g, py::object p, py::object) {
    return binary_vars(g, "pointUsed", to_int(item(p, py::str("maxPoints"))));
}

py::object get_decision_vars_bonmin(const ModuleGlobals& g, py::object, py::object) {
    return binary_vars(g, "y", py::int_(1));
}

py::object get_decision_vars_highs(const ModuleGlobals& g, py::object p, py::object) {
    return binary_vars(g, "x", to_int(item(p, py::str("numItems"))));
}

py::object get_decision_vars_scip(const ModuleGlobals& g, py::object p, py::object) {
    return binary_vars(g, "v", to_int(item(p, py::str("num_vars"))));
}

py::object get_decision_vars_ipopt(const ModuleGlobals& g, py::object p, py::object) {
    py::object n = to_int(item(p, py::str("numVars")));
    py::object registry = g["DecisionVars"]();
    registry.attr("add_continuous_vars")("x", py::arg("shape") = n, py::arg("minimum") = -5.0,
                                         py::arg("maximum") = 5.0);
    return registry;
}

py::object get_decision_vars_tovarin(const ModuleGlobals& g, py::object p, py::object) {
    // A table row holds the size as a numpy integer, which a shape refuses.
    py::object size = to_int(item(p, py::str("size")));
    return binary_vars(g, "tower_placements", py::make_tuple(size, size));
}

}  // namespace tovarin::casebook
