/*
 * Runs a C++ callable inside a Python context manager, handing Python errors to its exit method.
 */
#include "bind/python/context.hpp"

#include "bind/python/guard.hpp"

namespace tovarin::bind {

py::object with_context_as(py::handle context, const std::function<py::object(py::handle entered)>& body) {
    // Fetched before entering, so an object without it fails with nothing entered.
    py::object exit = context.attr("__exit__");
    py::object entered = context.attr("__enter__")();
    py::object result;
    try {
        result = body(entered);
    } catch (py::error_already_set& caught) {
        if (py::bool_(exit(caught.type(), caught.value(), trace_of(caught)))) return py::none();
        throw;
    }
    // Outside the try, so an error raised here is not fed back to exit.
    exit(py::none(), py::none(), py::none());
    return result;
}

py::object with_context(py::handle context, const std::function<py::object()>& body) {
    return with_context_as(context, [&](py::handle) { return body(); });
}

}  // namespace tovarin::bind
