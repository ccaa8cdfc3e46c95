// System classes are ordinary Python classes made with type(); their methods
// are C++ functions. So they keep the bases the system names, a plain
// instance __dict__, and pickle and deep-copy like Python classes.
#pragma once
#include "bind/pch.hpp"
#include "bind/python/signatures.hpp"

#include <cstring>
#include <functional>
#include <initializer_list>

namespace tovarin::bind {
namespace py = pybind11;

// type(name, bases, {"__module__", "__qualname__", "__doc__": None}), bound
// as module.<name>. Bases default to (object,).
py::object make_class(py::module_& module, const char* name, py::tuple bases = py::tuple());
// The same class, bound in no module: for helper classes that no module
// lists among its names.
py::object make_unlisted_class(py::handle module_name, const char* name, py::tuple bases = py::tuple());

// pybind11 treats __init__ and __setstate__ as constructors of its own
// instances; on a plain class they are ordinary methods.
void as_plain_method(py::handle method);

// Attaches a C++ function as a method (dunders and mangled private names
// included). pybind11 names `self` itself: list only the other arguments
// (py::arg, py::arg(...) = default) and then the docstring. inspect.signature
// reads the method's parameters, and the class's from its `__init__`.
template <typename Func, typename... Extra>
void add_method(py::handle cls, const char* name, Func&& func, const Extra&... extra) {
    py::cpp_function method(std::forward<Func>(func), py::name(name), py::is_method(cls), extra...);
    as_plain_method(method);
    publish_signature(method);
    py::setattr(cls, name, method);
    if (std::strcmp(name, "__init__") == 0) publish_class_signature(cls, method);
}

// The body of a direct method: `self`, then one argument per named
// parameter, in the order the parameters were listed, all borrowed.
using DirectBody = std::function<py::object(py::handle self, const py::handle* arguments)>;

// Attaches `body` as a method that the interpreter calls through vectorcall,
// without pybind11's dispatcher: for a method called tens of thousands of
// times in a row (a solver's callback), where the dispatcher's argument
// tuple, overload loop and conversions would cost more than the body. Every
// parameter is required and goes by position or by name; `self` is not
// listed. inspect.signature reads the parameters and __doc__ is `doc`, as
// with add_method.
void add_direct_method(py::handle cls, const char* name, std::initializer_list<const char*> parameters,
                       const char* doc, DirectBody body);

}  // namespace tovarin::bind
