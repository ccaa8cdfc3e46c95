/*
 * Connects Python arrays to the core kernels that convert values to bits and back and that check
 * tables for non-finite or out-of-range numbers. Each entry point first settles the element type
 * and layout, then passes raw pointers to a kernel and turns its findings into Python objects.
 * bits_to_values and scan_finite fall back to Python or numpy operations for inputs the kernels do
 * not take, while the other two convert to float64. The pointers borrow the arrays' memory, so the
 * arrays must outlive the kernel call.
 */
#include "bind/solutions/solution_bits.hpp"

#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "core/column_bounds.hpp"
#include "core/solution_bits.hpp"

#include <vector>

namespace tovarin::bind {

namespace {

using core::ElementKind;

// Gives an array the kernels can index without byte strides. One that already qualifies is
// returned as it is; otherwise numpy makes a C-ordered, aligned one, and the null dtype keeps the
// element type.
py::array plain(py::array a) {
    if (is_plain_buffer(a)) return a;
    return py::reinterpret_steal<py::array>(py::detail::npy_api::get().PyArray_FromAny_(
        a.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_,
        nullptr));
}

// Candidates as a float32 or float64 array of at least two dimensions;
// anything else as float64.
py::array candidate_array(py::handle candidates) {
    if (is_ndarray(candidates)) {
        py::array a = py::reinterpret_borrow<py::array>(candidates);
        auto kind = element_kind(a);
        // float32 keeps its type here because the callers pick the kernel's template argument from
        // it.
        if (kind && (*kind == ElementKind::Float32 || *kind == ElementKind::Float64)) return plain(a);
    }
    return contiguous<double>(candidates);
}

// The cast is unchecked: C must be the array's real element type, and the array must be
// two-dimensional and already passed through plain or contiguous.
template <typename C>
core::CandidateView<C> view_of(const py::array& c) {
    return {static_cast<const C*>(c.data()), c.shape(0), c.shape(1), 1};
}

// An unsupported element type gives an empty optional, which compares unequal, so the answer is
// false.
bool is_float32(const py::array& a) { return element_kind(a) == ElementKind::Float32; }

// For 3 values against 4 rows the text ends in "shapes (3,) (4,) ", with the trailing space numpy
// also prints.
[[noreturn]] void broadcast_error(py::ssize_t n, py::ssize_t rows) {
    raise(PyExc_ValueError, cat("operands could not be broadcast together with shapes (", py::int_(n), ",) (",
                                py::int_(rows), ",) "));
}

// The bits as a numeric 1-D array for the kernel, when they read as one.
std::optional<py::array> numeric_bits(const ModuleGlobals& g, py::handle bits) {
    py::array a;
    if (is_ndarray(bits)) {
        a = py::reinterpret_borrow<py::array>(bits);
    } else {
        // What numpy cannot read as one array (ragged rows) takes the loop,
        // which fails as int() fails.
        try {
            a = g["np"].attr("asarray")(bits);
        } catch (py::error_already_set& caught) {
            // Only ordinary exceptions lead to the loop; a KeyboardInterrupt does not derive from
            // Exception and goes on to the caller.
            if (!caught.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }
    if (a.ndim() != 1 || !element_kind(a)) return std::nullopt;
    return a;
}

// The loop the kernel stands for: int() of each bit, checked, then the
// candidate it chooses; np.array of the taken values.
py::object bits_to_values_loop(const ModuleGlobals& g, py::handle bits, py::handle candidates) {
    py::list values;
    std::size_t i = 0;
    for (py::handle bit : py::iter(bits)) {
        // Converts as int() does, so 0.9 becomes 0 and passes the check below, while 2.5 becomes 2
        // and is reported.
        py::int_ b(py::reinterpret_borrow<py::object>(bit));
        g.check(equals(b, py::int_(0)) || equals(b, py::int_(1)), cat("x_lin_b is not binary, got ", b));
        values.append(candidates[py::make_tuple(py::int_(i), b)]);
        ++i;
    }
    return g["np"].attr("array")(values);
}

// Keeps an integer that fits 64 bits exact: 9007199254740993 as a double would become
// 9007199254740992 and shift the limit. Larger integers and floats are held as a double, and an
// integer beyond the range of double raises.
core::Bound bound_of(py::handle value) {
    if (is_int(value))
        if (auto whole = fitting_int64(value)) return {true, *whole, 0.0};
    return {false, 0, py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>()};
}

py::object python_number(const core::Number& n, ElementKind kind) {
    if (kind == ElementKind::Bool) return py::bool_(n.integer != 0);
    if (!n.is_integer) return py::float_(n.real);
    if (n.integer < 0) return py::int_(static_cast<long long>(n.integer));
    // A signed long long ends at 9223372036854775807, so non-negative integers go through the
    // unsigned type, which reaches 18446744073709551615.
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(n.integer)));
}

}  // namespace

py::object values_to_bits(const ModuleGlobals& g, py::handle x_lin, py::handle candidates) {
    py::array x = contiguous<double>(x_lin);
    py::array c = candidate_array(candidates);
    // The dimension tests come first because shape(1) exists only for a two-dimensional array.
    // Columns after the second are accepted here, unlike in bits_to_values.
    if (x.ndim() != 1 || c.ndim() != 2 || c.shape(1) < 2)
        raise(PyExc_ValueError, "values must be flat and candidates two columns wide");
    if (c.shape(0) != x.shape(0)) broadcast_error(x.shape(0), c.shape(0));
    py::array_t<std::int64_t> bits(x.shape(0));
    const auto* values = static_cast<const double*>(x.data());
    if (is_float32(c))
        core::values_to_bits(values, x.shape(0), view_of<float>(c), bits.mutable_data());
    else
        core::values_to_bits(values, x.shape(0), view_of<double>(c), bits.mutable_data());
    return std::move(bits);
}

py::object bits_to_values(const ModuleGlobals& g, py::handle bits, py::handle candidates) {
    py::int_ length(py::len(bits));
    py::object shape = candidates.attr("shape");
    py::object rows = shape[py::int_(0)], columns = shape[py::int_(1)];
    g.check(equals(length, rows), cat("Shape mismatch ", length, " vs. ", rows));
    g.check(equals(columns, py::int_(2)), cat("Shape mismatch ", columns, " vs. 2"));

    std::optional<py::array> b = numeric_bits(g, bits);
    bool fast = b.has_value() && is_ndarray(candidates);
    py::array c;
    if (fast) {
        c = py::reinterpret_borrow<py::array>(candidates);
        auto kind = element_kind(c);
        // Other candidate types go to the loop, where np.array picks the result's type from the
        // values taken.
        fast = c.ndim() == 2 && kind && (*kind == ElementKind::Float32 || *kind == ElementKind::Float64);
    }
    if (!fast) return bits_to_values_loop(g, bits, candidates);
    c = plain(c);
    // The view carries the bits' own byte stride, so a slice such as bits[::2] is read in place;
    // only the candidates need plain.
    const core::BitView view{static_cast<const char*>(b->data()), *element_kind(*b), b->shape(0), b->strides(0)};
    std::ptrdiff_t bad;
    py::array out;
    if (is_float32(c)) {
        py::array_t<float> values(b->shape(0));
        bad = core::bits_to_values(view, view_of<float>(c), values.mutable_data());
        out = values;
    } else {
        py::array_t<double> values(b->shape(0));
        bad = core::bits_to_values(view, view_of<double>(c), values.mutable_data());
        out = values;
    }
    // A negative result means that the kernel accepted every bit; otherwise it is the index of the
    // refused one.
    if (bad >= 0) {
        // int() of the bit itself: the message's number, or the
        // interpreter's own error for a NaN or an infinity.
        py::int_ bit(py::object((*b)[py::int_(bad)]).attr("item")());
        g.fail(cat("x_lin_b is not binary, got ", bit));
        // Reached only when g.fail returns. The kernel's values are then dropped and the loop
        // starts again from the first bit.
        return bits_to_values_loop(g, bits, candidates);
    }
    return std::move(out);
}

FiniteFindings scan_finite(const ModuleGlobals& g, py::handle array) {
    if (is_ndarray(array)) {
        py::array a = py::reinterpret_borrow<py::array>(array);
        auto kind = element_kind(a);
        if (kind == ElementKind::Float32 || kind == ElementKind::Float64) {
            // Shape and strides describe the array as it lies in memory, so slices and transposed
            // arrays of any dimension are scanned without a copy.
            std::vector<std::ptrdiff_t> shape(a.shape(), a.shape() + a.ndim());
            std::vector<std::ptrdiff_t> strides(a.strides(), a.strides() + a.ndim());
            auto found = core::scan_finite(static_cast<const char*>(a.data()), *kind, shape.data(), strides.data(),
                                           shape.size());
            return {found.has_nan, found.has_non_finite};
        }
    }
    py::object np = g["np"];
    // A NaN is not finite either, so both flags are set and the second pass is skipped. An array
    // holding 1.0 and inf gets past this line and gives {false, true}.
    if (py::bool_(np.attr("isnan")(array).attr("any")())) return {true, true};
    return {false, !py::bool_(np.attr("isfinite")(array).attr("all")())};
}

ColumnViolation first_bound_violation(const ModuleGlobals& g, py::handle values, py::handle mask, py::handle lower,
                                      py::handle upper, std::ptrdiff_t columns) {
    py::array v;
    std::optional<ElementKind> kind;
    if (is_ndarray(values)) {
        v = py::reinterpret_borrow<py::array>(values);
        kind = element_kind(v);
    }
    // Still unset for anything but an array of a supported element type. Supported arrays,
    // integers included, keep their own type, so large integers are not rounded to double before
    // the comparison.
    if (!kind) {
        v = contiguous<double>(values);
        kind = ElementKind::Float64;
    }
    py::array m = contiguous<double>(mask);
    // Tables may be wider than columns, but not narrower, since the kernel reads that many columns
    // from both.
    if (v.ndim() != 2 || m.ndim() != 2 || v.shape(1) < columns || m.shape(1) < columns || m.shape(0) != v.shape(0))
        raise(PyExc_IndexError, cat("values and mask must be tables of the same rows with ", py::int_(columns),
                                    " columns, but got shapes ", v.attr("shape"), " and ", m.attr("shape")));
    std::vector<core::Bound> lows, highs;
    // All bounds are converted before the scan, so a bound that is not a number raises even if an
    // earlier column would have been reported.
    for (std::ptrdiff_t j = 0; j < columns; ++j) {
        lows.push_back(bound_of(lower[py::int_(j)]));
        highs.push_back(bound_of(upper[py::int_(j)]));
    }
    core::MaskedTable table{static_cast<const char*>(v.data()),
                            *kind,
                            {v.strides(0), v.strides(1)},
                            static_cast<const double*>(m.data()),
                            {m.strides(0), m.strides(1)},
                            v.shape(0)};
    core::BoundViolation found = core::first_bound_violation(table, columns, lows.data(), highs.data());
    if (found.column < 0) return {-1, py::none(), py::none()};
    // The kind decides the Python type of both extremes: a Bool table reports True or False, not 1
    // or 0.
    return {found.column, python_number(found.smallest, *kind), python_number(found.largest, *kind)};
}

}  // namespace tovarin::bind
