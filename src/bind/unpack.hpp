// Tuple unpacking as the interpreter does it, with its messages.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// `first, second = result`: TypeError for a non-iterable, ValueError "too
// many values to unpack (expected 2)" or "not enough values to unpack
// (expected 2, got n)" otherwise.
py::tuple unpack_pair(py::handle result);
// The same for `a, b, ..., = result` with `count` names.
py::tuple unpack(py::handle result, std::size_t count);

}  // namespace tovarin::bind
