/*
 * Sorts numpy arrays by what the C++ kernels can read directly, and turns array arguments into the
 * forms they take. element_kind maps a dtype to a kernel type; leading_square_block relies on it,
 * through native_leading_block, to copy the top-left n by n cells as doubles, and leaves the
 * conversion to numpy when the dtype has no match. int8_matrix_view copies nothing and describes
 * the array's own memory by pointer, shape and strides.
 */
#include "bind/arrays.hpp"

#include "bind/checks.hpp"
#include "bind/text.hpp"

#include <cstring>
#include <type_traits>

namespace tovarin::bind {

std::optional<core::ElementKind> element_kind(const py::array& a) {
    py::dtype dt = a.dtype();
    // Read from the descriptor itself: this runs once per cell on hot paths.
    const char order = dt.byteorder();
    // A dtype with swapped bytes gets no kind: on a little-endian machine '>i4' stops here, while
    // native order ('=') and single-byte types ('|') go on.
    if (order == '>' || (order == '<' && !PY_LITTLE_ENDIAN)) return std::nullopt;
    const auto size = dt.itemsize();
    switch (dt.kind()) {
        case 'b': return core::ElementKind::Bool;
        case 'i':
            // Sizes other than 1, 2 and 4 count as 64 bits, the one integer width numpy has left.
            return size == 1 ? core::ElementKind::Int8 : size == 2 ? core::ElementKind::Int16
                 : size == 4 ? core::ElementKind::Int32 : core::ElementKind::Int64;
        case 'u':
            return size == 1 ? core::ElementKind::UInt8 : size == 2 ? core::ElementKind::UInt16
                 : size == 4 ? core::ElementKind::UInt32 : core::ElementKind::UInt64;
        case 'f':
            if (size == 4) return core::ElementKind::Float32;
            if (size == 8) return core::ElementKind::Float64;
            // float16 has an itemsize of 2 and ends here.
            return std::nullopt;
        default: return std::nullopt;
    }
}

bool is_plain_buffer(const py::array& a) {
    // Both bits have to be set: a[:, ::2] of a wide matrix is aligned but not contiguous, so it
    // fails.
    const int needed = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    return (a.flags() & needed) == needed;
}

std::optional<core::ClauseMatrixView> int8_matrix_view(py::handle array) {
    if (!is_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    // The dtype is compared by identity, which works because numpy shares one descriptor object
    // for int8.
    if (a.ndim() != 2 || !a.dtype().is(py::dtype::of<std::int8_t>())) return std::nullopt;
    return core::ClauseMatrixView{static_cast<const std::int8_t*>(a.data()), a.shape(0), a.shape(1), a.strides(0),
                                  a.strides(1)};
}

}  // namespace tovarin::bind

namespace tovarin::bind {

namespace {

// The same block copied without a call into Python, for a native-order
// array of a kind the kernels read; nothing for the rest (float16, ...).
std::optional<py::array_t<double, py::array::c_style>> native_leading_block(py::handle array, std::int64_t n) {
    // Expects a two-dimensional array with at least n rows and n columns; the loops below test no
    // bounds.
    if (!py::isinstance<py::array>(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    const auto kind = element_kind(a);
    if (!kind) return std::nullopt;
    py::array_t<double, py::array::c_style> block(std::vector<py::ssize_t>{n, n});
    double* out = block.mutable_data();
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t row_stride = a.strides(0), column_stride = a.strides(1);
    core::with_element_type(*kind, [&]<typename T>() {
        for (std::int64_t i = 0; i < n; ++i) {
            // Strides are in bytes and may be negative: in a C-ordered float32 array of shape (4,
            // 6), row 2 starts at 2 * 24 = 48.
            const char* row = base + i * row_stride;
            for (std::int64_t j = 0; j < n; ++j) {
                const char* cell = row + j * column_stride;
                if constexpr (std::is_same_v<T, bool>) {
                    // Read as a byte, since loading anything but 0 or 1 as a C++ bool is
                    // undefined.
                    out[i * n + j] = *reinterpret_cast<const unsigned char*>(cell) != 0 ? 1.0 : 0.0;
                } else {
                    T value;
                    // memcpy, because a numpy view may hold cells at addresses not aligned for T.
                    std::memcpy(&value, cell, sizeof(T));
                    out[i * n + j] = static_cast<double>(value);
                }
            }
        }
    });
    return block;
}

}  // namespace

py::array_t<double, py::array::c_style> leading_square_block(py::handle array, std::int64_t n, const char* name) {
    py::object dtype = array.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    // Stands before the test of n, so a wrong dtype is refused even for an empty block.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        raise(PyExc_TypeError, cat("'", name, "' must hold numbers, but got dtype ", dtype));
    if (n <= 0) return py::array_t<double, py::array::c_style>(std::vector<py::ssize_t>{0, 0});
    const auto ndim = as_int64(array.attr("ndim"));
    py::object a = py::reinterpret_borrow<py::object>(array);
    // Indexing is lazy in pybind11: each probe is read into an object so that
    // numpy's IndexError is raised here.
    if (ndim < 2) py::object probe = py::object(a[py::int_(0)])[py::int_(0)];
    if (ndim != 2) raise(PyExc_ValueError, cat("'", name, "' must be two-dimensional, but got ", py::int_(ndim), " dimensions"));
    py::tuple shape = a.attr("shape");
    const auto rows = as_int64(shape[0]), columns = as_int64(shape[1]);
    if (rows == 0) py::object probe = a[py::int_(0)];
    // With n = 3 and shape (3, 2) this reads a[0][2], which raises numpy's out-of-bounds error.
    if (columns < n) py::object probe = py::object(a[py::int_(0)])[py::int_(columns)];
    if (rows < n) py::object probe = a[py::int_(rows)];
    if (auto copy = native_leading_block(array, n)) return *copy;
    // Reached for float16 and byte-swapped arrays, among others; numpy converts the slice.
    py::slice leading(0, n, 1);
    py::object block = a[py::make_tuple(leading, leading)];
    return py::module_::import("numpy")
        .attr("ascontiguousarray")(block, py::arg("dtype") = "float64")
        .cast<py::array_t<double, py::array::c_style>>();
}

}  // namespace tovarin::bind
