// inspect.signature and help() read a builtin's parameters from its
// __text_signature__, which CPython takes from a docstring that opens with
// "name(a, b=None)\n--\n\n". pybind11 writes its own signature line instead,
// with C++-flavoured annotations that inspect cannot read; these helpers
// replace it with the form CPython reads, built from the names and defaults
// that the binding gave (py::arg), followed by the binding's own docstring.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// Rewrites the docstring of one pybind11 function (plain, or wrapped as an
// instance method, bound method, staticmethod or classmethod) so that
// __text_signature__ gives its parameters and __doc__ gives exactly the
// binding's docstring (None when it has none). Anything else is left alone.
void publish_signature(py::handle function);

// Gives `cls` the text signature of its C++ `__init__` (without `self`), so
// that inspect.signature(cls) shows the constructor's parameters.
void publish_class_signature(py::handle cls, py::handle init);

// Runs publish_signature over every function the module defines and every
// function, staticmethod and classmethod of the classes it defines: the
// module entry point calls it once its body has run.
void publish_module_signatures(py::handle module);

}  // namespace tovarin::bind
