/*
 * Fills a square numpy table with random symmetric values: one bulk draw covers the upper
 * triangle, and the core routine spreads it over the array that is returned.
 */
#include "bind/demos/random_graphs.hpp"
#include "core/symmetric_matrix.hpp"

namespace tovarin::bind {

using namespace pybind11::literals;

py::object random_symmetric_table(py::handle np, py::handle num_cities, py::handle values) {
    using Doubles = py::array_t<double, py::array::c_style>;
    // The float64 table numpy made: the same array, written in place.
    Doubles table = np.attr("zeros")(py::make_tuple(num_cities, num_cities)).cast<Doubles>();
    const auto n = static_cast<std::size_t>(table.shape(0));
    // Four cities give 4 * 3 / 2 = 6 draws.
    const std::size_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
    if (pairs == 0) return std::move(table);
    py::object draws = np.attr("random").attr("choice")(values, "size"_a = pairs);
    // Integer values become doubles here, since the core routine reads a plain run of doubles.
    Doubles upper = np.attr("ascontiguousarray")(draws, "dtype"_a = "float64").cast<Doubles>();
    core::symmetric_from_upper(upper.data(), n, table.mutable_data());
    return std::move(table);
}

}  // namespace tovarin::bind
