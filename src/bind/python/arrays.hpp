// What the typed kernels of src/core can read of a numpy array.
#pragma once
#include "bind/pch.hpp"
#include "core/element_kind.hpp"
#include "core/clause_value.hpp"

#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

// An array as the kernels read it: C-contiguous, of element type T, converted
// from other dtypes as numpy converts on request (unsafe casts included).
template <typename T>
using ContiguousArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// np.ascontiguousarray(value, dtype=T) without the trip through numpy's
// Python-level function: `value` itself when it already is such an array,
// else numpy's converted copy, with numpy's own error when it cannot be
// converted. A scalar comes back as one element of one dimension, as numpy
// gives it.
template <typename T>
ContiguousArray<T> contiguous(py::handle value) {
    ContiguousArray<T> a(py::reinterpret_borrow<py::object>(value));
    if (a.ndim() == 0) return a.reshape({py::ssize_t{1}});
    return a;
}

// numpy's scalar of T's dtype holding `value` (np.float64, np.int64, ...),
// made by numpy's C API: what indexing an array of that dtype gives.
template <typename T>
py::object numpy_scalar(T value) {
    const py::dtype type = py::dtype::of<T>();
    PyObject* scalar = py::detail::npy_api::get().PyArray_Scalar_(&value, type.ptr(), nullptr);
    if (scalar == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(scalar);
}

// numpy's one-letter kind of the array's dtype: 'b' bool, 'i' signed and
// 'u' unsigned integer, 'f' float, 'c' complex, 'O' object, and so on.
char dtype_kind(const py::array& a);

// A bool, integer or float dtype, any size or byte order: what reads as
// numbers (complex, object, string and time dtypes do not).
bool is_numeric_dtype(const py::array& a);

// The element kind of a native-byte-order bool, integer, float32 or float64
// array; nullopt for every other dtype (float16, complex, object, swapped).
std::optional<core::ElementKind> element_kind(const py::array& a);

// Exactly a numpy ndarray: no subclass (matrix, masked array, a user's own),
// whose indexing or methods may read differently.
bool is_exact_ndarray(py::handle h);

// Stores the elements of `flat`, a C-contiguous array of element type `kind`,
// into the still empty slots list[start], list[start + 1], ... of a list made
// at its full length: the built-in objects tolist gives (bool, int, float),
// made straight from the buffer.
void store_as_builtins(const py::array& flat, core::ElementKind kind, py::handle list, Py_ssize_t start);

// The array's buffer is C-contiguous.
bool is_c_contiguous(const py::array& a);
// The array's elements are aligned for their type.
bool is_aligned(const py::array& a);
// C-contiguous and aligned: the buffer reads as a plain C array.
bool is_plain_buffer(const py::array& a);

// A view of a 2-D numpy int8 array in any layout; nothing for any other
// object. The array must outlive the view.
std::optional<core::ClauseMatrixView> int8_matrix_view(py::handle array);

}  // namespace tovarin::bind

namespace tovarin::bind {

// A new C-contiguous float64 array of rows x columns, unfilled, for a kernel
// that writes every cell. A large new buffer is mapped by the system page by
// page at its first write, a fault per 4 KiB page that costs more than
// writing the page; so the buffers of large arrays made here are kept when
// the arrays die (a few, and a bounded total) and handed to the next array
// of the same size, already mapped and likely still in the cache (each
// module's copy of the kit keeps its own). Such an array's base is the keeper
// of its buffer.
ContiguousArray<double> unfilled_array(std::int64_t rows, std::int64_t columns);

// The leading n x n block of a two-dimensional numeric array (bool, integer
// or float dtype) as a C-contiguous float64 copy, for the kernels that read
// maps and grids cell by cell. `array` is what np.asarray gave. Another
// dtype raises TypeError naming `name`; an array smaller than n x n raises
// numpy's own IndexError, from the first cell that a row-major walk over
// array[i][j] would miss; more than two dimensions raise ValueError. Extra
// rows and columns are ignored. For n <= 0 the block is empty and nothing
// is checked but the dtype.
ContiguousArray<double> leading_square_block(py::handle array, std::int64_t n, const char* name);

}  // namespace tovarin::bind
