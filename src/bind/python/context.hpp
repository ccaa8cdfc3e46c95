// `with context: body()` for context managers such as torch.no_grad().
#pragma once
#include "bind/pch.hpp"

#include <functional>

namespace tovarin::bind {
namespace py = pybind11;

// An exception of the body goes through __exit__ and on, unless __exit__
// swallows it (then the result is None).
py::object with_context(py::handle context, const std::function<py::object()>& body);

}  // namespace tovarin::bind
