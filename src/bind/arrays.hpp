// numpy arrays handed to the clause kernels.
#pragma once
#include "bind/pch.hpp"
#include "core/clause_value.hpp"

#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

// A view of a 2-D numpy int8 array in any layout; nothing for any other
// object. The array must outlive the view.
std::optional<core::ClauseMatrixView> int8_matrix_view(py::handle array);

}  // namespace tovarin::bind
