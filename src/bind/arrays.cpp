#include "bind/arrays.hpp"

#include "bind/checks.hpp"

namespace tovarin::bind {

std::optional<core::ClauseMatrixView> int8_matrix_view(py::handle array) {
    if (!is_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 2 || !a.dtype().is(py::dtype::of<std::int8_t>())) return std::nullopt;
    return core::ClauseMatrixView{static_cast<const std::int8_t*>(a.data()), a.shape(0), a.shape(1), a.strides(0),
                                  a.strides(1)};
}

}  // namespace tovarin::bind
