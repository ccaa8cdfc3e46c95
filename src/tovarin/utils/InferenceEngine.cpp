// Stand-in for the platform's inference engine tovarin.utils.InferenceEngine:
// the weighted-clause search Thinker. The search itself is the src/core
// kernel; this module checks the arguments and runs it without the GIL.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/clause_search.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace py = pybind11;
using namespace tovarin::bind;
using tovarin::core::TableFault;

namespace {

// Clause indices travel in 31 bits inside the search.
constexpr std::int64_t kMaxClauses = (std::int64_t(1) << 31) - 1;

// Fetched on use; after the first import this is little more than a lookup in sys.modules.
py::module_ numpy() { return py::module_::import("numpy"); }

// In Python bool is a subclass of int, so it is ruled out first; otherwise True could pass as a
// time limit of one second.
bool is_real(py::handle value) { return !is_bool(value) && is_any_number(value); }
bool is_seed(py::handle value) { return value.is_none() || is_integer_not_bool(value); }

// The dtype and shape are checked after the type, each with words of its own.
constexpr ArgumentKind kClauseTableKind{"a 2-D integer numpy array", is_ndarray};
constexpr ArgumentKind kWeightsKind{"a 1-D numpy array of numbers", is_ndarray};
constexpr ArgumentKind kTimeLimitKind{"a number", is_real};
constexpr ArgumentKind kSeedKind{"an integer or None", is_seed};

// Q as a C-contiguous int64 copy (or Q itself when it is one already).
ContiguousArray<std::int64_t> clause_table(py::handle q) {
    require(q, "Q", kClauseTableKind);
    const char kind = dtype_kind(py::reinterpret_borrow<py::array>(q));
    // Kinds 'i' and 'u' are signed and unsigned integers. Float, bool and object arrays stop here,
    // before the int64 conversion could cut fractions off or reinterpret entries.
    if (kind != 'i' && kind != 'u')
        raise(PyExc_TypeError, cat("'Q' must be a 2-D integer numpy array, but has dtype ", q.attr("dtype")));
    // The shape comes after the dtype, so a one-dimensional float array is reported as a TypeError
    // about its dtype and not as a ValueError about its shape.
    if (q.attr("ndim").cast<int>() != 2)
        raise(PyExc_ValueError, cat("'Q' must be 2-D, but has shape ", q.attr("shape")));
    return contiguous<std::int64_t>(q);
}

ContiguousArray<double> weight_vector(py::handle weights) {
    require(weights, "weights", kWeightsKind);
    const char kind = dtype_kind(py::reinterpret_borrow<py::array>(weights));
    // Unlike Q, weights may also be floating point. Integer weights become double in the
    // conversion below; bool, complex and object arrays are refused.
    if (kind != 'i' && kind != 'u' && kind != 'f')
        raise(PyExc_TypeError, cat("'weights' must be a 1-D numpy array of numbers, but has dtype ",
                                   weights.attr("dtype")));
    if (weights.attr("ndim").cast<int>() != 1)
        raise(PyExc_ValueError, cat("'weights' must be 1-D, but has shape ", weights.attr("shape")));
    return contiguous<double>(weights);
}

// Checks each entry in two steps: unsigned input is first compared with n in its original dtype,
// then the int64 copy goes through check_clause_table, whose fault is turned into a message. The
// copy alone would not do: a uint64 entry of 2**64 - 1 turns into -1 there, which looks like a
// valid negated bit 1.
void check_literals(py::handle original_q, const ContiguousArray<std::int64_t>& q, std::int64_t n) {
    // Unsigned entries above the int64 range would wrap in the copy.
    const char kind = dtype_kind(py::reinterpret_borrow<py::array>(original_q));
    if (kind == 'u' && py::bool_(numpy().attr("any")(original_q.attr("__gt__")(py::int_(n)))))
        raise(PyExc_ValueError, cat("'Q' entries must be bit numbers from 1 to n = ", py::int_(n), " with a sign"));
    // The table only borrows the buffer of q and copies nothing, so q has to stay alive while it
    // is in use.
    tovarin::core::ClauseTable table{q.data(), q.shape(0), q.shape(1)};
    tovarin::core::TableCheck found = tovarin::core::check_clause_table(table, n);
    if (found.fault == TableFault::None) return;
    // The copy is C-contiguous, so an entry is found by row-major arithmetic: with 3 columns, row
    // 2 and column 1 give index 2 * 3 + 1 = 7.
    const std::int64_t entry = q.data()[found.row * q.shape(1) + found.column];
    const std::string where = cat(" at row ", py::int_(found.row), ", column ", py::int_(found.column));
    // The message names the bit without its sign, so an entry of -4 is reported as bit 4.
    if (found.fault == TableFault::RepeatedBit)
        raise(PyExc_ValueError, cat("'Q' repeats bit ", py::int_(entry > 0 ? entry : -entry), where));
    raise(PyExc_ValueError, cat("'Q' entries must be bit numbers from 1 to n = ", py::int_(n), " with a sign, but got ",
                                py::int_(entry), where));
}

// The weights the search runs on. Infinite weights are refused; a NaN weight
// (a row the network could not score) counts as 0, so that such a row still
// gets its solutions, in a copy that leaves the caller's array alone.
ContiguousArray<double> searchable_weights(const ContiguousArray<double>& weights) {
    bool has_nan = false;
    for (py::ssize_t i = 0; i < weights.shape(0); ++i) {
        const double w = weights.data()[i];
        // Infinities of either sign end the call here, at the first one found, so NaN is the only
        // non-finite value the code below has to deal with.
        if (std::isinf(w))
            raise(PyExc_ValueError, cat("'weights' must be finite, but holds ", py::float_(w), " at ", py::int_(i)));
        has_nan = has_nan || std::isnan(w);
    }
    // Without a NaN no second array is made. With one, weights such as [1.5, nan] become [1.5,
    // 0.0].
    if (!has_nan) return weights;
    ContiguousArray<double> zeroed(weights.shape(0));
    for (py::ssize_t i = 0; i < weights.shape(0); ++i)
        zeroed.mutable_data()[i] = std::isnan(weights.data()[i]) ? 0.0 : weights.data()[i];
    return zeroed;
}

// Seed of this call's stream: from (seed, call number) when the object was
// seeded, else fresh entropy.
std::uint64_t next_stream(py::handle self) {
    // Both attributes are set by __init__; the call number read here is the one before the
    // increment, so the first search uses 0.
    py::object seed = self.attr("_seed");
    py::object call = self.attr("_calls");
    // The counter moves on before the search starts, so a search stopped by Ctrl-C still uses up
    // its number. It also counts the calls of an unseeded object.
    py::setattr(self, "_calls", call + py::int_(1));
    if (seed.is_none()) {
        std::random_device entropy;
        // Each draw of random_device gives an unsigned int, 32 bits on the usual platforms, so two
        // draws fill the upper and the lower half of the 64-bit stream seed.
        return (std::uint64_t(entropy()) << 32) ^ entropy();
    }
    // PyLong_AsUnsignedLongLong fails on negative ints and on those above 64 bits, so the seed is
    // first reduced to its low 64 bits. Python masks as if in two's complement: -1 becomes 2**64 -
    // 1, and 2**64 + 5 gives the same stream as 5.
    py::object low_bits = seed & py::int_(py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL)));
    return tovarin::core::search_stream(PyLong_AsUnsignedLongLong(low_bits.ptr()),
                                        PyLong_AsUnsignedLongLong(call.ptr()));
}

// The search without the GIL; Ctrl-C still reaches the interpreter, which
// the kernel asks about every 50 ms or so.
tovarin::core::SearchOutcome run_search(const tovarin::core::SearchProblem& problem,
                                        const tovarin::core::SearchSettings& settings) {
    // Holds the Python error that a signal handler raised during the search. The callback does not
    // let it fly through the kernel; it stores the error here and returns true, which asks the
    // search to stop.
    std::optional<py::error_already_set> pending;
    auto interrupted = [&pending] {
        // The search thread does not hold the GIL, while checking signals runs Python code, so
        // every poll takes the GIL for its own duration.
        return run_with_gil([&] {
            try {
                check_signals();
                return false;
            } catch (py::error_already_set& raised) {
                pending.emplace(std::move(raised));
                return true;
            }
        });
    };
    // The search runs until its time limit, whatever the size of the problem.
    const tovarin::core::SearchOutcome outcome = run_without_gil(
        kOpenEndedWork, [&] { return tovarin::core::search_clauses(problem, settings, interrupted); });
    // Rethrown only after run_without_gil has returned, since handling a Python error needs the
    // GIL. The outcome of the stopped search is dropped.
    if (pending) throw *pending;
    return outcome;
}

// The shared body of both searches; num_categories and offset are read only
// for a categorical search.
py::object think(py::object self, py::object q, py::object weights, py::object n, py::object k, py::object time_limit,
                 py::object num_solutions, py::object hamming_distance, bool categorical, py::object num_categories,
                 py::object offset) {
    // The order of the checks decides which error a call with several bad arguments gets: types
    // and shapes of the arrays first, then the scalars, and last the scans over the entries of Q
    // and the weights. No search state changes until all of them have passed.
    ContiguousArray<std::int64_t> table = clause_table(q);
    ContiguousArray<double> w = weight_vector(weights);
    const std::int64_t bits = whole_number_argument(n, "n", 1);
    const std::int64_t literals = whole_number_argument(k, "k", 1);
    // k repeats what the shape of Q already says; the two must agree, so a table built for another
    // clause length is caught here.
    if (table.shape(1) != literals)
        raise(PyExc_ValueError, cat("'Q' must have k = ", py::int_(literals), " columns, but has shape ",
                                    q.attr("shape")));
    // The search reads the weights by row number through a bare pointer, so a shorter vector would
    // be read past its end.
    if (w.shape(0) != table.shape(0))
        raise(PyExc_ValueError, cat("'weights' must have one entry per row of 'Q' (", py::int_(table.shape(0)),
                                    "), but has shape ", weights.attr("shape")));
    require(time_limit, "time_limit", kTimeLimitKind);
    const double seconds = py::float_(time_limit).cast<double>();
    // Written as a negated condition so that NaN, for which every comparison is false, is refused
    // along with infinity, zero and negative limits. An infinite limit would leave the local
    // search without an end.
    if (!(std::isfinite(seconds) && seconds > 0.0))
        raise(PyExc_ValueError, cat("'time_limit' must be finite and > 0, but got ", time_limit));
    const std::int64_t solutions = whole_number_argument(num_solutions, "numSolutions", 1);
    const std::int64_t distance = whole_number_argument(hamming_distance, "hammingDistance", 0);
    // Zero stands for the binary search. It cannot clash with a categorical one, whose
    // numCategories is at least 1.
    std::int64_t categories = 0;
    if (categorical) {
        categories = whole_number_argument(num_categories, "numCategories", 1);
        // The bits are cut into elements of equal size: n = 12 with 4 categories makes 3 elements,
        // while 5 categories would leave 2 bits over and is refused.
        if (bits % categories != 0)
            raise(PyExc_ValueError, cat("'numCategories' must divide n = ", py::int_(bits), ", but is ",
                                        num_categories));
        require(offset, "offset", kind::any_number);
    }
    // Takes the caller's array as well as the copy, because unsigned entries too large for int64
    // can only be recognised in the original.
    check_literals(q, table, bits);
    w = searchable_weights(w);
    if (table.shape(0) > kMaxClauses)
        raise(PyExc_ValueError, cat("'Q' has more rows than the search handles (", py::int_(kMaxClauses), ")"));

    // The problem holds bare pointers into table and w, so these two locals must live until
    // run_search has returned.
    tovarin::core::SearchProblem problem{{table.data(), table.shape(0), table.shape(1)}, w.data(), bits, categories};
    // A distance of 0 is raised to 1, which asks for rows that differ in at least one bit.
    // next_stream is called only here, after every check, so a refused call does not shift the
    // random streams of later ones.
    tovarin::core::SearchSettings settings{solutions, std::max<std::int64_t>(distance, 1), seconds, next_stream(self)};
    tovarin::core::SearchOutcome outcome = run_search(problem, settings);

    // The result comes as one flat run of values, row after row, and must hold solutions *
    // elements of them, because the new array starts uninitialised. For 5 solutions of 12 bits in
    // 4 categories the shape is (5, 3).
    py::array_t<std::int64_t> rows({static_cast<py::ssize_t>(solutions), static_cast<py::ssize_t>(outcome.elements)});
    std::copy(outcome.rows.begin(), outcome.rows.end(), rows.mutable_data());
    if (categories == 0) return std::move(rows);
    // numpy adds the offset to each element and picks the dtype, so even an offset of 0.0 turns
    // the int64 indices into float64.
    return rows + offset;
}

}  // namespace

TOVARIN_MODULE(InferenceEngine, m) {
    m.doc() = "Stand-in for the platform's inference engine: Thinker, a weighted-clause search.";

    py::object cls = make_class(m, "Thinker");
    add_model_repr(cls, {shown_attribute("seed", "_seed"), shown_attribute("calls", "_calls")});
    cls.attr("__doc__") =
        "Stand-in inference engine: a search for assignments of n bits that leave the least clause weight false.\n"
        "\n"
        "It maximises minus the total weight of the false clauses of Q (one row of k signed bit numbers, counted\n"
        "from 1, per clause). Spaces of at most 2**16 assignments (after fixing at 0 the bits whose clauses all\n"
        "weigh 0) are enumerated; larger ones get a tabu local search for time_limit seconds. Rows come best\n"
        "first, ties broken by the smaller row. When the search meets too few solutions hammingDistance apart,\n"
        "the best others fill up; when the space holds fewer distinct solutions than asked, the best row repeats.\n"
        "\n"
        "Args:\n"
        "    seed (int or None, default None): with an int, call m uses a random stream derived from (seed, m).";
    // Running __init__ again on an object sets its call number back to 0, so a seeded one then
    // repeats its streams from the start.
    add_method(cls, "__init__", [](py::object self, py::object seed) {
        require(seed, "seed", kSeedKind);
        // The seed is kept as the caller gave it and cut to 64 bits only in next_stream, so the
        // repr shows the full value.
        py::setattr(self, "_seed", seed);
        py::setattr(self, "_calls", py::int_(0));
    }, py::arg("seed") = py::none(),
        "Makes a search engine, seeded or not.\n"
        "\n"
        "Args:\n"
        "    seed (int or None, default None): with an int, each call's random stream is derived from (seed, call\n"
        "        number), so a run repeats; None draws fresh streams.\n"
        "\n"
        "Raises:\n"
        "    TypeError: a seed that is neither an integer nor None (a bool is refused).");
    add_method(cls, "thinking_binary",
               [](py::object self, py::object q, py::object weights, py::object n, py::object k, py::object time_limit,
                  py::object num_solutions, py::object hamming_distance) {
                   // The two None values fill the categorical parameters, which think does not
                   // read when the flag before them is false.
                   return think(self, q, weights, n, k, time_limit, num_solutions, hamming_distance, false,
                                py::none(), py::none());
               },
               py::arg("Q"), py::arg("weights"), py::arg("n"), py::arg("k"), py::arg("time_limit"),
               py::arg("numSolutions"), py::arg("hammingDistance"),
               "Searches 0/1 assignments of n bits that leave the least clause weight false.\n"
               "\n"
               "Args:\n"
               "    Q (numpy.ndarray): 2-D int array, one clause per row of k signed bit numbers counted from 1\n"
               "        (as tovarin.utils.utils.get_Q gives).\n"
               "    weights (numpy.ndarray): 1-D finite numbers, one per row of Q.\n"
               "    n (int): the number of bits, at least 1.\n"
               "    k (int): literals per clause, at least 1; Q must have k columns.\n"
               "    time_limit (float): seconds for the local search of large spaces, finite and > 0.\n"
               "    numSolutions (int): the number of rows to return, at least 1.\n"
               "    hammingDistance (int): the least number of differing bits between returned rows (values below\n"
               "        1 count as 1).\n"
               "\n"
               "Returns:\n"
               "    numpy.ndarray: int64 0/1 rows of shape (numSolutions, n), best first.\n"
               "\n"
               "Raises:\n"
               "    TypeError or ValueError: an argument of the wrong type, shape or range, with a message naming\n"
               "        it.\n"
               "    KeyboardInterrupt: Ctrl-C during the search.");
    add_method(cls, "thinking_categorical",
               [](py::object self, py::object q, py::object weights, py::object n, py::object k, py::object time_limit,
                  py::object num_solutions, py::object hamming_distance, py::object num_categories,
                  py::object offset) {
                   // The true flag makes think check numCategories and offset and return category
                   // indices instead of bits.
                   return think(self, q, weights, n, k, time_limit, num_solutions, hamming_distance, true,
                                num_categories, offset);
               },
               py::arg("Q"), py::arg("weights"), py::arg("n"), py::arg("k"), py::arg("time_limit"),
               py::arg("numSolutions"), py::arg("hammingDistance"), py::arg("numCategories"), py::arg("offset"),
               "Searches category assignments: the n bits form n // numCategories one-hot elements.\n"
               "\n"
               "Args:\n"
               "    Q (numpy.ndarray): 2-D int array, one clause per row of k signed bit numbers counted from 1\n"
               "        (as tovarin.utils.utils.get_Q gives).\n"
               "    weights (numpy.ndarray): 1-D finite numbers, one per row of Q.\n"
               "    n (int): the number of bits, at least 1.\n"
               "    k (int): literals per clause, at least 1; Q must have k columns.\n"
               "    time_limit (float): seconds for the local search of large spaces, finite and > 0.\n"
               "    numSolutions (int): the number of rows to return, at least 1.\n"
               "    hammingDistance (int): the least number of differing bits between returned rows (values below\n"
               "        1 count as 1).\n"
               "    numCategories (int): bits per element; it must divide n.\n"
               "    offset (int or float): added to every category index.\n"
               "\n"
               "Returns:\n"
               "    numpy.ndarray: rows of shape (numSolutions, n // numCategories), best first, holding each\n"
               "        element's category index plus offset (int64 for an int offset, float64 for a float one).\n"
               "\n"
               "Raises:\n"
               "    TypeError or ValueError: an argument of the wrong type, shape or range, with a message naming\n"
               "        it.\n"
               "    KeyboardInterrupt: Ctrl-C during the search.");
}
