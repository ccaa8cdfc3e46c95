// Room bind/demos: what several demo modules share and nothing else uses.
//
// Random symmetric distance tables drawn from numpy's global generator, as
// the tour-instance demos make them.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// np.zeros((num_cities, num_cities)) (float64; a bad count fails there with
// numpy's own error), then one value of `values` (a Python list) per pair
// above the diagonal, row by row, written at [i, j] and [j, i]. The draws are
// one np.random.choice(values, size=L) for all L pairs, which on the legacy
// generator gives the stream of L scalar choices; no pair makes no call.
py::object random_symmetric_table(py::handle np, py::handle num_cities, py::handle values);

}  // namespace tovarin::bind
