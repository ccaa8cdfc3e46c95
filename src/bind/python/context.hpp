// `with context: body()` for context managers such as torch.no_grad().
#pragma once
#include "bind/pch.hpp"

#include <functional>

namespace tovarin::bind {
namespace py = pybind11;

// An exception of the body goes through __exit__ and on, unless __exit__
// swallows it (then the result is None).
py::object with_context(py::handle context, const std::function<py::object()>& body);
// `with context as entered: body(entered)`, for a body that needs what
// __enter__ returned (a writer, an open archive).
py::object with_context_as(py::handle context, const std::function<py::object(py::handle entered)>& body);

}  // namespace tovarin::bind
