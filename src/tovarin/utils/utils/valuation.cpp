// Value of one solution under clause weights.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/clause_value.hpp"
#include "tovarin/utils/utils/parts.hpp"

#include <cmath>
#include <optional>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Looked up on each use; after the first import Python answers from its module cache. The caller
// must hold the GIL.
py::module_ numpy() { return py::module_::import("numpy"); }

// A 1-D float64 copy of a numeric array-like (bool, integer or float).
py::array_t<double> number_vector(py::handle value, const char* name) {
    // asarray also admits lists and tuples. The dtype is tested before the conversion below,
    // because numpy would otherwise parse strings such as "1.5" into floats without complaint.
    py::array array = numpy().attr("asarray")(value);
    if (!is_numeric_dtype(array))
        raise(PyExc_TypeError, cat("'", name, "' must hold numbers, but has dtype ", array.attr("dtype")));
    if (array.ndim() != 1)
        raise(PyExc_ValueError, cat("'", name, "' must be 1-D, but has shape ", array.attr("shape")));
    // numpy's array copies by default, even when the input is float64 already. A strided slice
    // thus becomes contiguous, which the indexing through raw data pointers later on relies on,
    // and changes to the caller's array cannot reach the computation.
    return numpy().attr("array")(array, py::arg("dtype") = "float64");
}

// all_clauses as an int8 array of shape (bits, clauses); entries other than
// -1, 0 and +1 are refused before any narrowing.
py::object clause_matrix(py::handle value, std::int64_t bits, std::int64_t clauses) {
    py::array array = numpy().attr("asarray")(value);
    if (!is_numeric_dtype(array))
        raise(PyExc_TypeError, cat("'all_clauses' must hold numbers, but has dtype ", array.attr("dtype")));
    py::object expected = py::make_tuple(bits, clauses);
    // Comparing whole shape tuples also catches a wrong number of dimensions, not just wrong
    // sizes.
    if (!py::object(array.attr("shape")).equal(expected))
        raise(PyExc_ValueError, cat("'all_clauses' must have shape ", expected, " (bits x weights), but has shape ",
                                    array.attr("shape")));
    // An array that can be read directly as int8 is returned uncopied and with its entries
    // unchecked. Bad entries in it surface later, when get_value finds that no clause table could
    // be built.
    if (int8_matrix_view(array)) return array;
    // This has to come before astype, since narrowing could turn a bad entry into a valid one: 0.5
    // would be cut to 0 and 257 would wrap to 1. NaN equals none of the allowed values and is
    // refused too.
    py::object allowed = numpy().attr("isin")(array, py::make_tuple(-1, 0, 1)).attr("all")();
    if (!py::bool_(allowed)) raise(PyExc_ValueError, "'all_clauses' must hold only -1, 0 and +1");
    return array.attr("astype")("int8");
}

// Encoded bits of the present elements; absent elements stay 0.
std::vector<std::uint8_t> encoded_bits(const py::array_t<double>& x, const py::array_t<double>& mask, bool binary,
                                       std::int64_t categories) {
    // The mask is indexed with the length of x, so both must be equally long; get_value checks
    // that before calling.
    const std::int64_t count = x.shape(0);
    const double* xs = x.data();
    const double* ms = mask.data();
    // A binary row takes one bit per element, a category row a block of categories bits per
    // element, with the blocks in element order.
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(binary ? count : count * categories), 0);
    for (std::int64_t e = 0; e < count; ++e) {
        // Absent elements are skipped before any check, so x may hold anything there, even NaN.
        if (ms[e] == 0.0) continue;
        if (binary) {
            // Rounding absorbs small numeric noise: 0.9999 counts as 1 and -0.2 as 0, while 1.7
            // rounds to 2 and is refused. The negated test below also refuses NaN, which compares
            // unequal to everything.
            const double bit = std::nearbyint(xs[e]);
            if (!(bit == 0.0 || bit == 1.0))
                raise(PyExc_ValueError, cat("'x' must be 0 or 1 where 'x_mask' is set, but holds ", py::float_(xs[e]),
                                            " at ", py::int_(e)));
            bits[e] = static_cast<std::uint8_t>(bit);
        } else {
            // Unlike binary values, category indices are not rounded, so 1.9999 is an error. The
            // range test must precede the cast and the write below, as it keeps the index inside
            // the element's block; it also turns away NaN and infinity.
            const double value = xs[e];
            if (!(value == std::floor(value) && value >= 0.0 && value < static_cast<double>(categories)))
                raise(PyExc_ValueError, cat("'x' must hold category indices in [0, ", py::int_(categories),
                                            ") where 'x_mask' is set, but holds ", py::float_(value), " at ",
                                            py::int_(e)));
            // With 3 categories, element 2 holding category 1 sets bit 2 * 3 + 1 = 7.
            bits[e * categories + static_cast<std::int64_t>(value)] = 1;
        }
    }
    return bits;
}

// Checks run from the vectors to the matrix, because the expected matrix shape follows from the
// lengths of x and weights. Everything that needs Python objects or may raise a Python error
// happens outside the section that can run without the GIL.
py::tuple get_value(py::object x, py::object x_mask, py::object weights, py::object output_type,
                    py::object num_categories, py::object k, py::object all_clauses, py::object) {
    py::array_t<double> xs = number_vector(x, "x");
    py::array_t<double> mask = number_vector(x_mask, "x_mask");
    if (mask.shape(0) != xs.shape(0))
        raise(PyExc_ValueError, cat("'x_mask' must have the length of 'x' (", py::int_(xs.shape(0)), "), but has ",
                                    py::int_(mask.shape(0))));
    py::array_t<double> w = number_vector(weights, "weights");
    require(output_type, "output_type", kind::str_);
    const bool binary = output_type.cast<std::string>() == "binary";
    // For binary rows num_categories is not even validated, and the 2 does not enter the result,
    // since each later use of categories is on the non-binary path.
    const std::int64_t categories = binary ? 2 : whole_number_argument(num_categories, "num_categories", 1);
    const std::int64_t literals = whole_number_argument(k, "k", 1);
    // The row count that all_clauses must have: 4 elements with 3 categories need 12 rows, 4
    // binary elements need 4.
    const std::int64_t bits = binary ? xs.shape(0) : xs.shape(0) * categories;
    py::object matrix = clause_matrix(all_clauses, bits, w.shape(0));
    // matrix stays in a local variable so that the array outlives the view used during the
    // computation.
    const tovarin::core::ClauseMatrixView view = *int8_matrix_view(matrix);
    std::vector<std::uint8_t> encoded = encoded_bits(xs, mask, binary, categories);
    std::vector<double> bit_mask(static_cast<std::size_t>(bits));
    // Gives each bit the mask value of its element, in the same layout as encoded_bits: with 3
    // categories, bits 6 to 8 all take the mask of element 2. Values are copied as they are, so a
    // non-zero mask entry need not be 1.
    for (std::int64_t j = 0; j < bits; ++j) bit_mask[j] = mask.data()[binary ? j : j / categories];
    // One read per entry of the bits x clauses matrix, then k literals per
    // clause.
    const double work = (double(bits) + double(literals)) * double(w.shape(0));
    // A failure is handed back as an empty optional, because raising a Python exception needs the
    // GIL, which may be released in here.
    const std::optional<double> value = run_without_gil(work, [&]() -> std::optional<double> {
        auto table = tovarin::core::clause_table_from_matrix(view);
        if (!table) return std::nullopt;
        return tovarin::core::assignment_value(table->view(), w.data(), encoded.data(), bit_mask.data(), literals);
    });
    // Reports the bad entries of matrices that clause_matrix passed through without its own value
    // check.
    if (!value) raise(PyExc_ValueError, "'all_clauses' must hold only -1, 0 and +1");
    return py::make_tuple(*value, *value);
}

}  // namespace

namespace tovarin::utils {

void define_valuation(py::module_& m) {
    m.def("get_value", &get_value, py::arg("x"), py::arg("x_mask"), py::arg("weights"), py::arg("output_type"),
          py::arg("num_categories"), py::arg("k"), py::arg("all_clauses"), py::arg("alpha") = 0.0,
          "The value of one solution row under one weight per clause; higher is better.\n"
          "\n"
          "The value is minus the sum, in clause order, of the weights of the clauses that lie wholly inside the\n"
          "mask and are false on x. Binary rows are rounded to bits; other rows are one-hot encoded with\n"
          "num_categories bits per element, the mask repeated alike.\n"
          "\n"
          "Args:\n"
          "    x (numpy.ndarray): 1-D solution row, categories already shifted to start at 0.\n"
          "    x_mask (numpy.ndarray): 1-D, the length of x; non-zero where the element is present.\n"
          "    weights (numpy.ndarray): 1-D, one weight per clause (a column of all_clauses).\n"
          "    output_type (str): \"binary\" for 0/1 rows, anything else for category rows.\n"
          "    num_categories (int): bits per element of a category row.\n"
          "    k (int): literals per clause (num_reasoning_cycles), at least 1.\n"
          "    all_clauses (numpy.ndarray): the clause matrix of helper_function1, bits by weights, of -1, 0, +1.\n"
          "    alpha (float, default 0.0): reserved; it has no effect.\n"
          "\n"
          "Returns:\n"
          "    tuple[float, float]: (value, pyomo_value), two equal floats.\n"
          "\n"
          "Raises:\n"
          "    TypeError: an argument of the wrong type or dtype.\n"
          "    ValueError: wrong shapes, an entry of all_clauses other than -1, 0, +1, or an x that is not 0/1\n"
          "        (binary) or not a category index where the mask is set.");
}

}  // namespace tovarin::utils
