#include "bind/python/arrays.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace tovarin::bind {

std::optional<core::ElementKind> element_kind(const py::array& a) {
    py::dtype dt = a.dtype();
    // Read from the descriptor itself: this runs once per cell on hot paths.
    const char order = dt.byteorder();
    if (order == '>' || (order == '<' && !PY_LITTLE_ENDIAN)) return std::nullopt;
    const auto size = dt.itemsize();
    switch (dt.kind()) {
        case 'b': return core::ElementKind::Bool;
        case 'i':
            return size == 1 ? core::ElementKind::Int8 : size == 2 ? core::ElementKind::Int16
                 : size == 4 ? core::ElementKind::Int32 : core::ElementKind::Int64;
        case 'u':
            return size == 1 ? core::ElementKind::UInt8 : size == 2 ? core::ElementKind::UInt16
                 : size == 4 ? core::ElementKind::UInt32 : core::ElementKind::UInt64;
        case 'f':
            if (size == 4) return core::ElementKind::Float32;
            if (size == 8) return core::ElementKind::Float64;
            return std::nullopt;
        default: return std::nullopt;
    }
}

namespace {

template <typename T>
PyObject* builtin_of(const char* p) {
    const T v = core::read<T>(p);
    if constexpr (std::is_same_v<T, bool>)
        return Py_NewRef(v ? Py_True : Py_False);
    else if constexpr (std::is_floating_point_v<T>)
        return PyFloat_FromDouble(static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>)
        return PyLong_FromLongLong(static_cast<long long>(v));
    else
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}

}  // namespace

void store_as_builtins(const py::array& flat, core::ElementKind kind, py::handle list, Py_ssize_t start) {
    const char* data = static_cast<const char*>(flat.data());
    const Py_ssize_t count = flat.size();
    core::with_element_type(kind, [&]<typename T>() {
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* item = builtin_of<T>(data + k * static_cast<Py_ssize_t>(sizeof(T)));
            if (!item) throw py::error_already_set();
            PyList_SET_ITEM(list.ptr(), start + k, item);
        }
    });
}

char dtype_kind(const py::array& a) { return a.dtype().kind(); }

bool is_numeric_dtype(const py::array& a) {
    const char kind = dtype_kind(a);
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

bool is_exact_ndarray(py::handle h) {
    return Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_);
}

bool is_c_contiguous(const py::array& a) { return (a.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0; }

bool is_aligned(const py::array& a) { return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0; }

bool is_plain_buffer(const py::array& a) { return is_c_contiguous(a) && is_aligned(a); }

std::optional<core::ClauseMatrixView> int8_matrix_view(py::handle array) {
    if (!is_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 2 || !a.dtype().is(py::dtype::of<std::int8_t>())) return std::nullopt;
    return core::ClauseMatrixView{static_cast<const std::int8_t*>(a.data()), a.shape(0), a.shape(1), a.strides(0),
                                  a.strides(1)};
}

}  // namespace tovarin::bind

namespace tovarin::bind {

namespace {

// From this size on a buffer is kept: glibc maps a new buffer of its own from
// 128 KiB on, while smaller ones come from memory it already holds, mapped.
constexpr std::size_t kKeptFromBytes = std::size_t{128} << 10;
// At most this many buffers are kept, of at most this many bytes in all: the
// maps of a figure or two, whatever the size.
constexpr std::size_t kKeptBuffers = 4;
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
// Buffers start on a cache line, where the widest vectors load whole.
constexpr std::size_t kBufferAlignment = 64;
constexpr const char* kKeeperName = "tovarin kept buffer";

struct KeptBuffer {
    void* data;
    std::size_t bytes;
};

// The buffers given back and not yet handed out again, the latest last.
// Guarded by its own lock: an array may die in any thread.
class KeptBuffers {
public:
    // A kept buffer of exactly `bytes`, or nullptr.
    void* take(std::size_t bytes) {
        const std::lock_guard lock(mutex_);
        for (std::size_t k = kept_.size(); k-- > 0;) {
            if (kept_[k].bytes != bytes) continue;
            void* data = kept_[k].data;
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
            kept_bytes_ -= bytes;
            return data;
        }
        return nullptr;
    }

    // Keeps `buffer`, freeing the oldest kept ones as the bounds require.
    void give_back(KeptBuffer buffer) {
        const std::lock_guard lock(mutex_);
        while (kept_.size() == kKeptBuffers || kept_bytes_ + buffer.bytes > kKeptBytes) {
            std::free(kept_.front().data);
            kept_bytes_ -= kept_.front().bytes;
            kept_.erase(kept_.begin());
        }
        kept_.push_back(buffer);
        kept_bytes_ += buffer.bytes;
    }

private:
    std::mutex mutex_;
    std::vector<KeptBuffer> kept_;
    std::size_t kept_bytes_ = 0;
};

// Never destroyed: arrays may die while the process ends.
KeptBuffers& kept_buffers() {
    static KeptBuffers* const kept = new KeptBuffers();
    return *kept;
}

// The keeper's end: its array has died, and the buffer goes back.
void give_back_buffer(PyObject* keeper) {
    void* data = PyCapsule_GetPointer(keeper, kKeeperName);
    const auto bytes = reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(keeper));
    kept_buffers().give_back({data, static_cast<std::size_t>(bytes)});
}

}  // namespace

ContiguousArray<double> unfilled_array(std::int64_t rows, std::int64_t columns) {
    const std::vector<py::ssize_t> shape{rows, columns};
    // numpy refuses a negative or overlarge shape with its own error; no
    // kept buffer is that large.
    constexpr auto kMostCells = static_cast<std::int64_t>(kKeptBytes / sizeof(double));
    if (rows <= 0 || columns <= 0 || rows > kMostCells / columns) return ContiguousArray<double>(shape);
    const auto cells = static_cast<std::size_t>(rows * columns);
    const std::size_t bytes = (cells * sizeof(double) + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    if (bytes < kKeptFromBytes) return ContiguousArray<double>(shape);
    void* data = kept_buffers().take(bytes);
    if (data == nullptr) data = std::aligned_alloc(kBufferAlignment, bytes);
    if (data == nullptr) throw std::bad_alloc();
    PyObject* keeper = PyCapsule_New(data, kKeeperName, give_back_buffer);
    if (keeper == nullptr) {
        kept_buffers().give_back({data, bytes});
        throw py::error_already_set();
    }
    py::object base = py::reinterpret_steal<py::object>(keeper);
    if (PyCapsule_SetContext(keeper, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bytes))) != 0)
        throw py::error_already_set();
    return ContiguousArray<double>(shape, static_cast<double*>(data), base);
}

namespace {

// An ndarray of float64 cells, exactly n x n, that reads as a plain C array:
// its own leading block.
bool is_float64_square(py::handle array, std::int64_t n) {
    if (!is_exact_ndarray(array)) return false;
    const auto a = py::reinterpret_borrow<py::array>(array);
    return a.ndim() == 2 && a.shape(0) == n && a.shape(1) == n && element_kind(a) == core::ElementKind::Float64 &&
           is_plain_buffer(a);
}

// The leading n x n block of a plain two-dimensional ndarray of another
// integer or float32 kind, converted cell by cell as numpy's astype(float64)
// converts (a C cast): what slicing and converting through numpy would give,
// without their calls. Nothing for float64 (whose block may be the array's
// own cells) or any other array.
std::optional<ContiguousArray<double>> converted_square_block(py::handle array, std::int64_t n) {
    if (!is_exact_ndarray(array)) return std::nullopt;
    const auto a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 2 || a.shape(0) < n || a.shape(1) < n || !is_plain_buffer(a)) return std::nullopt;
    const std::optional<core::ElementKind> kind = element_kind(a);
    // A bool byte other than 0 or 1 is left to numpy's own conversion.
    if (!kind || *kind == core::ElementKind::Float64 || *kind == core::ElementKind::Bool) return std::nullopt;
    ContiguousArray<double> block(std::vector<py::ssize_t>{n, n});
    double* out = block.mutable_data();
    const auto* cells = static_cast<const char*>(a.data());
    const auto columns = static_cast<std::size_t>(a.shape(1));
    const auto width = static_cast<std::size_t>(n);
    core::with_element_type(*kind, [&]<typename T>() {
        for (std::size_t i = 0; i < width; ++i)
            for (std::size_t j = 0; j < width; ++j)
                out[i * width + j] = static_cast<double>(core::read<T>(cells + (i * columns + j) * sizeof(T)));
    });
    return block;
}

}  // namespace

ContiguousArray<double> leading_square_block(py::handle array, std::int64_t n, const char* name) {
    if (!is_numeric_dtype(py::reinterpret_borrow<py::array>(array)))
        raise(PyExc_TypeError, cat("'", name, "' must hold numbers, but got dtype ", array.attr("dtype")));
    if (n <= 0) return ContiguousArray<double>(std::vector<py::ssize_t>{0, 0});
    if (is_float64_square(array, n)) return py::reinterpret_borrow<ContiguousArray<double>>(array);
    if (auto block = converted_square_block(array, n)) return std::move(*block);
    const auto ndim = as_int64(array.attr("ndim"));
    py::object a = py::reinterpret_borrow<py::object>(array);
    // Indexing is lazy in pybind11: each probe is read into an object so that
    // numpy's IndexError is raised here.
    if (ndim < 2) py::object probe = py::object(a[py::int_(0)])[py::int_(0)];
    if (ndim != 2) raise(PyExc_ValueError, cat("'", name, "' must be two-dimensional, but got ", py::int_(ndim), " dimensions"));
    py::tuple shape = a.attr("shape");
    const auto rows = as_int64(shape[0]), columns = as_int64(shape[1]);
    if (rows == 0) py::object probe = a[py::int_(0)];
    if (columns < n) py::object probe = py::object(a[py::int_(0)])[py::int_(columns)];
    if (rows < n) py::object probe = a[py::int_(rows)];
    py::slice leading(0, n, 1);
    return contiguous<double>(a[py::make_tuple(leading, leading)]);
}

}  // namespace tovarin::bind
