// What kernels may read straight from a numpy array's buffer.
#pragma once
#include "bind/pch.hpp"
#include "core/element_kind.hpp"

#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

// The element kind of a numeric array in native byte order; nullopt for any
// other dtype (object, text, float16, complex, swapped byte order ...).
std::optional<core::ElementKind> element_kind(const py::array& a);

// C-contiguous and aligned: the buffer reads as a plain C array.
bool is_plain_buffer(const py::array& a);

}  // namespace tovarin::bind
