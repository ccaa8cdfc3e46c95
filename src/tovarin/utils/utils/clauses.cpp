// The clause arrays of the clause-weight model, the reduced clause length for
// a bit count, and one-hot codes of category indices.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/text.hpp"
#include "core/clauses.hpp"
#include "core/one_hot_encode.hpp"
#include "tovarin/utils/utils/parts.hpp"

#include <array>
#include <limits>

namespace py = pybind11;
using namespace tovarin::bind;
using tovarin::core::ClauseSizes;

namespace {

// Stands in for counts that do not fit into 64 bits.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The arrays a clause function last returned, held weakly: callers ask for
// the same (n, k) again and again, and while they still hold every array
// the answer is those very arrays. Nothing is kept alive on its own.
class LastResult {
public:
    // The remembered arrays when they were built for (n, k) and all live on.
    std::optional<std::vector<py::object>> alive(std::int64_t n, std::int64_t k) const {
        // Before the first remember, refs_ is empty and both sizes are -1, which no checked n or k
        // can equal, so the answer is nothing.
        if (n != n_ || k != k_ || refs_.empty()) return std::nullopt;
        std::vector<py::object> arrays;
        for (const py::weakref& ref : refs_) {
            // Calling a weak reference gives the array or None. The owned result keeps an array
            // alive while the remaining ones are tested, so it cannot vanish in between.
            py::object array = ref();
            // One dead array spoils the whole answer: a caller that kept only one of the two
            // arrays from helper_function2 gets both built anew.
            if (array.is_none()) return std::nullopt;
            arrays.push_back(array);
        }
        return arrays;
    }

    void remember(std::int64_t n, std::int64_t k, const std::vector<py::object>& arrays) {
        // Only the last pair of sizes is remembered, so calls that alternate between two pairs
        // build their arrays each time, even while the earlier ones are still held.
        refs_.clear();
        for (const py::object& array : arrays) refs_.emplace_back(array);
        n_ = n;
        k_ = k;
    }

private:
    std::int64_t n_ = -1;
    std::int64_t k_ = -1;
    std::vector<py::weakref> refs_;
};

// The values index the array in last_result_of. kFunctionCount is its length and must stay last.
enum Function { kMatrix, kTable, kSetsAndMembership, kFunctionCount };

// One per function.
LastResult& last_result_of(Function function) {
    // Each function has its own slot, so a call to get_Q does not displace the matrix that
    // helper_function1 remembers for the same sizes.
    return made_once([] { return std::array<LastResult, kFunctionCount>(); })[function];
}

// The comparison is made on Python integers, so a value beyond 64 bits is judged correctly. The
// type test comes first and keeps other types away from the comparison.
bool is_integer_from(py::handle h, long lowest) { return is_integer(h) && compare(h, py::int_(lowest), Py_GE); }

void check_bit_count(const ModuleGlobals& g, py::handle n) {
    g.check(is_integer_from(n, 0), cat("'n' must be an integer >= 0, but got ", n));
}

// The checked arguments as sizes; MemoryError, before anything is allocated,
// when the clause set cannot be addressed.
ClauseSizes clause_arguments(const ModuleGlobals& g, py::handle n, py::handle k) {
    check_bit_count(g, n);
    g.check(is_integer_from(k, 1), cat("'k' must be an integer >= 1, but got ", k));
    // Either argument may be a valid integer and still not fit into 64 bits. It then leaves sizes
    // empty and ends in the same MemoryError as a clause set that clause_sizes refuses.
    auto bits = fitting_int64(n), literals = fitting_int64(k);
    std::optional<ClauseSizes> sizes;
    if (bits && literals) sizes = tovarin::core::clause_sizes(*bits, *literals);
    if (!sizes) raise(PyExc_MemoryError, cat("The clause set for n=", n, ", k=", k, " is too large to build."));
    return *sizes;
}

// A new C-contiguous numpy array, filled by `fill`, then made read-only
// because callers share it.
template <typename T, typename Fill>
py::object build_array(std::int64_t rows, std::int64_t columns, Fill fill) {
    // The memory is not zeroed, so fill must write every entry, the zeros included.
    py::array_t<T> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    // The pointer has to be taken before the array is made read-only, because mutable_data refuses
    // an array that is not writeable.
    T* data = array.mutable_data();
    // One write per entry of the array.
    run_without_gil(double(rows) * columns, [&] { fill(data); });
    array.attr("setflags")(py::arg("write") = false);
    return std::move(array);
}

// Runs build only when the arrays for these sizes no longer all exist. The new arrays are held
// here until they are returned, so the weak references stay valid up to the caller. If build
// throws, the earlier remembered result stays in place.
template <typename Build>
std::vector<py::object> shared_arrays(Function function, const ClauseSizes& sizes, Build build) {
    LastResult& last = last_result_of(function);
    if (auto arrays = last.alive(sizes.n, sizes.k)) return *arrays;
    std::vector<py::object> arrays = build();
    last.remember(sizes.n, sizes.k, arrays);
    return arrays;
}

// For n=3 and k=2 there are 3 bit pairs with 4 sign patterns each, so the documented shape is 3
// rows by 12 columns. The arguments are checked on every call, also when a remembered array is
// returned.
py::object clause_matrix(const ModuleGlobals& g, py::handle n, py::handle k) {
    ClauseSizes s = clause_arguments(g, n, k);
    return shared_arrays(kMatrix, s, [&] {
        return std::vector{build_array<std::int8_t>(s.n, s.clauses, [&](auto* out) { tovarin::core::fill_clause_matrix(s, out); })};
    })[0];
}

// Has one row per clause where clause_matrix has one column: for n=3 and k=2 that is 12 rows of 2
// signed bit numbers.
py::object clause_table(const ModuleGlobals& g, py::handle n, py::handle k) {
    ClauseSizes s = clause_arguments(g, n, k);
    return shared_arrays(kTable, s, [&] {
        return std::vector{build_array<std::int64_t>(s.clauses, s.k, [&](auto* out) { tovarin::core::fill_clause_table(s, out); })};
    })[0];
}

py::tuple sets_and_membership(const ModuleGlobals& g, py::handle n, py::handle k) {
    ClauseSizes s = clause_arguments(g, n, k);
    // The pair is remembered as one result, and its order here is the order of the returned tuple.
    // For n=3 and k=2, sets has 3 rows of 2 and membership 12 rows of 3.
    auto arrays = shared_arrays(kSetsAndMembership, s, [&] {
        return std::vector{build_array<std::int64_t>(s.sets, s.k, [&](auto* out) { tovarin::core::fill_bit_sets(s, out); }),
                           build_array<float>(s.clauses, s.n, [&](auto* out) { tovarin::core::fill_membership(s, out); })};
    });
    return py::make_tuple(arrays[0], arrays[1]);
}

py::int_ max_reasoning_cycles(const ModuleGlobals& g, py::handle n) {
    check_bit_count(g, n);
    // Beyond 64 bits every count exceeds the limit, as it does at the largest int64.
    return py::int_(tovarin::core::max_reasoning_cycles(fitting_int64(n).value_or(kInt64Max)));
}

// The first value that is not a category index, for the message.
py::object value_at(const py::object& values, std::int64_t position, std::int64_t columns) {
    // Turns a position counted row by row back into row and column: position 7 with 3 columns is
    // row 2, column 1. It must not be called with zero columns, which holds because a bad value
    // exists only in a non-empty array.
    return values[py::make_tuple(position / columns, position % columns)];
}

template <typename T>
py::object onehot(const ModuleGlobals& g, const py::object& values, const py::object& num_categories,
                  std::int64_t categories) {
    py::object np = py::module_::import("numpy");
    // Must stay alive as long as data is used, since data points into it; it may be a converted
    // copy of values.
    ContiguousArray<T> input = contiguous<T>(values);
    std::int64_t rows = input.shape(0), columns = input.shape(1);
    const T* data = input.data();
    // One check per value.
    const std::int64_t bad = run_without_gil(
        double(rows) * columns, [&] { return tovarin::core::first_bad_category(data, rows * columns, categories); });
    // A negative position means that every value is a category index. This test has to come before
    // fill_onehot, which uses the values to choose where it writes. The message reads the value
    // from the caller's array, not from the converted copy, and so shows it in its own type.
    if (bad >= 0)
        g.fail(cat("'values' must hold whole numbers from 0 to ", num_categories - py::int_(1), ", but got ",
                   value_at(values, bad, columns)));
    // The column count is multiplied as Python integers, so it cannot overflow; a shape too large
    // to hold is left for numpy to refuse.
    py::object shape = py::make_tuple(rows, py::int_(columns) * num_categories);
    // The zeros are needed because fill_onehot writes only the ones. With 3 categories the row [2,
    // 0] becomes six columns: 0, 0, 1 for the first value and 1, 0, 0 for the second.
    auto out = py::reinterpret_borrow<py::array>(np.attr("zeros")(shape, py::arg("dtype") = np.attr("float32")));
    float* target = static_cast<float*>(out.mutable_data());
    // One write per value, into the zeroed array.
    run_without_gil(double(rows) * columns,
                    [&] { tovarin::core::fill_onehot(data, rows, columns, categories, target); });
    return std::move(out);
}

py::object onehot_encoding(const ModuleGlobals& g, py::object values, py::object num_categories) {
    g.check(is_integer_from(num_categories, 1),
            cat("'num_categories' must be an integer >= 1, but got ", num_categories));
    // Lets lists and other array-likes in; an existing array is passed on without a copy.
    py::object array = py::module_::import("numpy").attr("asarray")(values);
    // onehot reads shape(0) and shape(1), so any other number of dimensions has to be refused
    // before it is called.
    g.check(py::int_(array.attr("ndim")).cast<long>() == 2,
            cat("'values' must be a 2-D array, but got shape ", array.attr("shape")));
    // No index reaches 2**63, so larger counts behave as the largest int64.
    std::int64_t categories = fitting_int64(num_categories).value_or(kInt64Max);
    const char kind = dtype_kind(py::reinterpret_borrow<py::array>(array));
    // Booleans and integers are compared as int64. The other kinds go through double, so that a
    // fraction such as 1.5 reaches the check and is refused instead of being cut to 1 beforehand.
    if (kind == 'b' || kind == 'i' || kind == 'u')
        return onehot<std::int64_t>(g, array, num_categories, categories);
    return onehot<double>(g, array, num_categories, categories);
}

}  // namespace

namespace tovarin::utils {

void define_clauses(py::module_& m) {
    // Each lambda below copies g, so the bound functions do not depend on this local after the
    // call ends.
    ModuleGlobals g(m);
    m.def("helper_function1", [g](py::object n, py::object k) { return clause_matrix(g, n, k); }, py::arg("n"),
          py::arg("k"),
        "The clause matrix of all clauses of k literals over n bits.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of encoded solution bits, at least 0.\n"
        "    k (int): the number of literals per clause (num_reasoning_cycles), at least 1.\n"
        "\n"
        "Returns:\n"
        "    numpy.ndarray: int8, read-only, n rows by 2**k * C(n, k) columns; column j holds +1 for a plain\n"
        "    literal, -1 for a negated one and 0 elsewhere (k non-zero entries). Asked again with the same n and k\n"
        "    while the caller still holds it, the same array comes back.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'n' must be an integer >= 0, but got ...\" or\n"
        "        \"'k' must be an integer >= 1, but got ...\".\n"
        "    MemoryError: the clause set of (n, k) is too large to address.");
    // Shares the argument checks of helper_function1 but remembers its result separately, so the
    // two can be asked for in turn without displacing each other.
    m.def("get_Q", [g](py::object n, py::object k) { return clause_table(g, n, k); }, py::arg("n"), py::arg("k"),
        "The clause table: per clause one row of k signed bit numbers counted from 1.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of encoded solution bits, at least 0.\n"
        "    k (int): the number of literals per clause, at least 1.\n"
        "\n"
        "Returns:\n"
        "    numpy.ndarray: int64, read-only, 2**k * C(n, k) rows by k columns, in the column order of\n"
        "    helper_function1; -b stands for the negated bit b.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'n' must be an integer >= 0, but got ...\" or\n"
        "        \"'k' must be an integer >= 1, but got ...\".\n"
        "    MemoryError: the clause set of (n, k) is too large to address.");
    m.def("helper_function2", [g](py::object n, py::object k) { return sets_and_membership(g, n, k); },
          py::arg("n"), py::arg("k"),
        "The bit sets of the clauses and the clause-to-bit membership matrix.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of encoded solution bits, at least 0.\n"
        "    k (int): the number of literals per clause, at least 1.\n"
        "\n"
        "Returns:\n"
        "    tuple[numpy.ndarray, numpy.ndarray]: (sets, membership). sets: int64, C(n, k) rows of k bit numbers\n"
        "        counted from 0;\n"
        "    membership: float32, one row per clause (in the order of helper_function1) and one column per bit,\n"
        "    1.0 where the clause reads the bit. Both read-only.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'n' must be an integer >= 0, but got ...\" or\n"
        "        \"'k' must be an integer >= 1, but got ...\".\n"
        "    MemoryError: the clause set of (n, k) is too large to address.");
    m.def("get_onehot_encoding",
          [g](py::object values, py::object num_categories) { return onehot_encoding(g, values, num_categories); },
          py::arg("values"), py::arg("num_categories"),
              "One-hot codes of a 2-D array of category indices.\n"
              "\n"
              "Args:\n"
              "    values (array-like): 2-D, whole numbers from 0 to num_categories - 1 (bool, int or float dtype).\n"
              "    num_categories (int): categories per element, at least 1.\n"
              "\n"
              "Returns:\n"
              "    numpy.ndarray: float32, the same rows; per input column, num_categories consecutive\n"
              "    columns holding its one-hot code.\n"
              "\n"
              "Raises:\n"
              "    Exception: 'InternalErrorForwarding', after showing the reason, when num_categories is not an\n"
              "        integer >= 1, values is not 2-D, or a value is not a category index.");
    // By the documented limit, n=20 gives 4: 2**4 * C(20, 4) is 16 * 4845 = 77520, while k=5
    // already needs 32 * 15504 = 496128 clauses.
    m.def("find_max_reasoning_cycles", [g](py::object n) { return max_reasoning_cycles(g, n); }, py::arg("n"),
        "The number of reasoning cycles to use for n encoded bits.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of encoded solution bits, at least 0.\n"
        "\n"
        "Returns:\n"
        "    int: the largest k from 1 to n whose clause set of 2**k * C(n, k) clauses stays within 200000; 1 when\n"
        "    none does.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'n' must be an integer >= 0, but got ...\".");
}

}  // namespace tovarin::utils
