// Tuple unpacking as the interpreter does it, with its messages.
#pragma once
#include "bind/pch.hpp"

#include <cstddef>

namespace tovarin::bind {
namespace py = pybind11;

// `a, b, ... = result` with `count` names: TypeError for a non-iterable,
// ValueError "too many values to unpack (expected n)" or "not enough values
// to unpack (expected n, got k)" otherwise.
py::tuple unpack(py::handle result, std::size_t count);

// `first, second = result`.
inline py::tuple unpack_pair(py::handle result) { return unpack(result, 2); }

}  // namespace tovarin::bind
