// The randomised greedy coordinate search over a constants vector.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "core/constant_step.hpp"
#include "tovarin/optimization/Finetuning/TuningConstants/parts.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovarin::tuning {
namespace {
using bind::cat;

// A 1-D float64 array read in place; the buffer is re-read at every use, so
// a caller's error function that writes into an array is seen as Python
// code would see it.
class DoubleVector {
public:
    // An unsuitable argument gives nullopt instead of an error, which lets GreedySearch fall back
    // to its path through Python objects.
    static std::optional<DoubleVector> of(py::handle h) {
        if (!bind::is_ndarray(h)) return std::nullopt;
        auto a = py::reinterpret_borrow<py::array>(h);
        if (a.ndim() != 1 || bind::element_kind(a) != core::ElementKind::Float64) return std::nullopt;
        return DoubleVector(a);
    }
    // Strides count bytes, so views with gaps read correctly: in a view of every second double the
    // stride is 16 and element 3 starts at byte 48. The index is not checked; the caller keeps it
    // within 0 and size() - 1.
    double operator[](py::ssize_t i) const {
        return core::read<double>(static_cast<const char*>(array_.data()) + i * array_.strides(0));
    }
    py::ssize_t size() const { return array_.shape(0); }
    // A fresh contiguous copy, what copy.deepcopy gives of such an array.
    py::array_t<double> copy() const {
        py::array_t<double> out(size());
        double* target = out.mutable_data();
        for (py::ssize_t i = 0; i < size(); ++i) target[i] = (*this)[i];
        return out;
    }

private:
    // Holding the array object keeps its buffer alive without copying the elements.
    explicit DoubleVector(py::array a) : array_(std::move(a)) {}
    py::array array_;
};

// numSteps as the double numpy divides by, when the division can be done in
// C++ with numpy's result: a Python int that fits 64 bits, or a float, not 0.
std::optional<double> plain_steps(py::handle num_steps) {
    // A zero count gives nullopt here and for ints below, so that the division by zero happens in
    // Python arithmetic with its own warning or error.
    if (bind::is_float(num_steps)) {
        const double steps = PyFloat_AsDouble(num_steps.ptr());
        return steps == 0.0 ? std::nullopt : std::optional<double>(steps);
    }
    if (!bind::is_int(num_steps)) return std::nullopt;
    int overflow = 0;
    const long long steps = PyLong_AsLongLongAndOverflow(num_steps.ptr(), &overflow);
    if (overflow != 0 || steps == 0) return std::nullopt;
    return static_cast<double>(steps);
}

// Takes over a new reference from a C API call. A null result means a Python error is already set,
// and it is thrown on as a C++ exception.
py::object owned(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Python's min(a, b) and max(a, b): the first wins unless the second is
// strictly below (above) it.
py::object python_min(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(bind::compare(b, a, Py_LT) ? b : a); }
py::object python_max(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(bind::compare(b, a, Py_GT) ? b : a); }

// Two exact floats are compared without a call into Python. A NaN candidate is not lower than
// anything, so it is not taken as an improvement.
bool lower_than(py::handle candidate, py::handle current) {
    if (PyFloat_CheckExact(candidate.ptr()) && PyFloat_CheckExact(current.ptr()))
        return PyFloat_AS_DOUBLE(candidate.ptr()) < PyFloat_AS_DOUBLE(current.ptr());
    return bind::compare(candidate, current, Py_LT);
}

// define_search fills this by position. The first seven fields share one type, so swapping two of
// them would still compile; keep the order here and in both braced lists the same.
struct SearchArguments {
    py::object c_lin, info_dict, get_error, min_bounds, max_bounds, max_iterations, num_steps;
    // Handed to get_error right after info_dict and never read (the twin's two values).
    std::vector<py::object> passed_on;
};

class GreedySearch {
public:
    // The choice between doubles and Python objects is made once, here. Doubles need 1-D float64
    // vectors of one length and a usable step count; the equal lengths matter because
    // try_position_fast checks an index against the lower limits only and then uses it on all
    // three vectors.
    GreedySearch(const bind::ModuleGlobals& g, const LoadTimeUtilities& fixed, SearchArguments args)
        : g_(g), fixed_(fixed), a_(std::move(args)) {
        if (bind::is_exact_ndarray(a_.c_lin)) {
            auto c = DoubleVector::of(a_.c_lin);
            auto lo = DoubleVector::of(a_.min_bounds);
            auto hi = DoubleVector::of(a_.max_bounds);
            auto steps = plain_steps(a_.num_steps);
            if (c && lo && hi && steps && lo->size() == c->size() && hi->size() == c->size()) {
                lower_.emplace(*lo);
                upper_.emplace(*hi);
                steps_ = *steps;
            }
        }
    }

    // best_ starts as a copy, so with no improvement the result is rebuilt from that copy and not
    // from the caller's vector.
    py::object run() {
        c_lin_ = a_.c_lin;
        best_ = copied(c_lin_);
        try {
            passes();
        } catch (py::error_already_set& e) {
            // Only Ctrl-C ends the search early with a result; other Python errors reach the
            // caller. accepted changes c_lin_ and best_ together, so best_ is a complete vector
            // whenever the interrupt comes.
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            fixed_.info(1, "Training interrupted by user.");
        }
        return g_["delinearize_c"](best_, a_.info_dict);
    }

private:
    bool fast() const { return lower_.has_value(); }

    // One pass changes at most one position. The current vector is measured afresh at the start of
    // each pass, which also renews the selection that the pass's candidates are measured with.
    void passes() {
        py::list running;
        // Python does the comparison, so a limit of 2.5 gives passes 0, 1 and 2, and a limit of 0
        // or below gives none.
        for (long long iteration = 0; bind::compare(py::int_(iteration), a_.max_iterations, Py_LT); ++iteration) {
            py::object np = g_["np"];
            py::object indices = np.attr("arange")(py::len(c_lin_));
            // The order comes from numpy's global random state, as does the order of the two
            // steps, so seeding np.random fixes both.
            np.attr("random").attr("shuffle")(indices);
            // The null handle makes measure leave out the selection argument.
            py::tuple measured = measure(c_lin_, py::handle());
            py::object current = measured[0];
            selected_ = measured[1];
            try_positions(indices, current);
            running.append(current);
            // The list keeps the last ten errors: the eleventh append pushes out the oldest. Each
            // is the error from the start of its pass, so an improvement shows in the printed mean
            // one pass later.
            if (py::len(running) > 10) PySequence_DelItem(running.ptr(), 0);
            g_.lookup("print")(cat("Epoch ", py::int_(iteration), " / ", a_.max_iterations, ": ",
                                   g_["np"].attr("mean")(running)));
        }
    }

    void try_positions(py::handle indices, py::handle current) {
        for (py::handle index : indices) {
            if (fast() ? try_position_fast(index, current) : try_position(index, current)) return;
        }
    }

    // One position through doubles; the result equals the Python steps below.
    bool try_position_fast(py::handle index, py::handle current) {
        // -1 is both a possible index and the error signal, so only a set Python error tells them
        // apart.
        const py::ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An index outside the limits goes to the Python steps, where numpy's own indexing rules
        // and errors apply.
        if (i < 0 || i >= lower_->size()) return try_position(index, current);
        const double step = core::constant_step((*lower_)[i], (*upper_)[i], steps_);
        // With limits 2 and 4 and 10 steps the step is 0.2. Limits only 5e-7 apart give 5e-8, and
        // the position is skipped without calling get_error; equal limits thus keep a constant
        // fixed.
        if (step < 1e-7) {
            // A run of skipped positions makes no Python call: look for Ctrl-C here.
            bind::check_signals();
            return false;
        }
        py::list steps = shuffled_steps(py::float_(step));
        for (py::handle s : steps) {
            // Each direction starts from a fresh copy of c_lin_, so a rejected step leaves no
            // trace in the next try. The dereference relies on c_lin_ being the vector checked in
            // the constructor or one of these copies.
            py::array_t<double> candidate = DoubleVector::of(c_lin_)->copy();
            double* values = candidate.mutable_data();
            // With limits 2 and 4, a value of 3.95 and a step of 0.2, the sum 4.15 is cut back to
            // 4; the step of -0.2 gives 3.75.
            values[i] = core::stepped_within(values[i], PyFloat_AsDouble(s.ptr()), (*lower_)[i], (*upper_)[i]);
            if (accepted(candidate, current)) return true;
        }
        return false;
    }

    // One position through Python objects: numpy's own scalars, clip and errors.
    bool try_position(py::handle i, py::handle current) {
        py::object step = owned(PyNumber_TrueDivide(
            owned(PyNumber_Absolute(owned(PyNumber_Subtract(a_.max_bounds[i].ptr(), a_.min_bounds[i].ptr())).ptr()))
                .ptr(),
            a_.num_steps.ptr()));
        if (bind::compare(step, py::float_(1e-7), Py_LT)) return false;
        py::list steps = shuffled_steps(step);
        // The limits can arrive reversed: a value of -10 with relative factors 0.9 and 1.1 has
        // lower limit -9 and upper limit -11. clip needs the smaller one first.
        py::object lo = python_min(a_.min_bounds[i], a_.max_bounds[i]);
        py::object hi = python_max(a_.min_bounds[i], a_.max_bounds[i]);
        for (py::handle s : steps) {
            py::object candidate = g_["copy"].attr("deepcopy")(c_lin_);
            candidate[i] = owned(PyNumber_InPlaceAdd(py::object(candidate[i]).ptr(), s.ptr()));
            // The sum is stored first and read back for the clip, so clipping sees the value as
            // the vector's element type holds it.
            candidate[i] = g_["np"].attr("clip")(candidate[i], lo, hi);
            if (accepted(candidate, current)) return true;
        }
        return false;
    }

    // Both directions are tried in random order because the first improvement wins; a fixed order
    // would favour one direction.
    py::list shuffled_steps(py::handle step) {
        py::list steps;
        steps.append(step);
        steps.append(owned(PyNumber_Negative(step.ptr())));
        g_["np"].attr("random").attr("shuffle")(steps);
        return steps;
    }

    // An equal error is rejected, so the search does not drift between equally good vectors. The
    // candidate itself becomes both the current and the best vector, without another copy.
    bool accepted(py::handle candidate, py::handle current) {
        py::object error = measure(candidate, selected_)[0];
        if (!lower_than(error, current)) return false;
        c_lin_ = best_ = py::reinterpret_borrow<py::object>(candidate);
        return true;
    }

    // get_error(vector, info_dict, *passed_on[, selection]) as a pair.
    py::tuple measure(py::handle vector, py::handle selection) {
        py::tuple args(2 + a_.passed_on.size() + (selection ? 1 : 0));
        std::size_t k = 0;
        args[k++] = vector;
        args[k++] = a_.info_dict;
        for (const auto& value : a_.passed_on) args[k++] = value;
        if (selection) args[k++] = selection;
        return bind::unpack_pair(owned(PyObject_Call(a_.get_error.ptr(), args.ptr(), nullptr)));
    }

    py::object copied(py::handle vector) const {
        if (fast()) return DoubleVector::of(vector)->copy();
        return g_["copy"].attr("deepcopy")(vector);
    }

    // Both references point at the copies captured by the bound function, which outlive the
    // temporary search object.
    const bind::ModuleGlobals& g_;
    const LoadTimeUtilities& fixed_;
    SearchArguments a_;
    // Set together or not at all, which is why fast() tests only one of them.
    std::optional<DoubleVector> lower_, upper_;
    double steps_ = 0.0;
    py::object c_lin_, best_, selected_;
};

}  // namespace

void define_search(py::module_& m, const bind::ModuleGlobals& g, const LoadTimeUtilities& fixed) {
    m.def(
        "greedy_search",
        [g, fixed](py::object c_lin, py::object info_dict, py::object get_error, py::object min_bounds,
                   py::object max_bounds, py::object max_iterations, py::object numSteps) {
            // The empty last brace is passed_on: get_error receives nothing between info_dict and
            // the selection.
            return GreedySearch(g, fixed, {c_lin, info_dict, get_error, min_bounds, max_bounds, max_iterations, numSteps, {}})
                .run();
        },
        py::arg("c_lin"), py::arg("info_dict"), py::arg("get_error"), py::arg("min_bounds"), py::arg("max_bounds"),
        py::arg("max_iterations"), py::arg("numSteps"),
        "Tunes a constants vector within its limits by a greedy coordinate search.\n\n"
        "Each pass measures the current vector with get_error(c_lin, info_dict), then tries the positions in a\n"
        "random order, each one step of |max - min| / numSteps up or down (clipped), measured with\n"
        "get_error(candidate, info_dict, selected), and keeps the first strict improvement. Prints one epoch line\n"
        "per pass; Ctrl-C prints \"Training interrupted by user.\" and returns the best constants so far.\n\n"
        "Args:\n"
        "    c_lin (numpy.ndarray): the starting vector, as linearize_c gives it.\n"
        "    info_dict (dict): the structure of the constants, as linearize_c gives it.\n"
        "    get_error (callable): returns (error, selected) for a vector.\n"
        "    min_bounds (numpy.ndarray): the lower limits, as linearize_bounds gives them.\n"
        "    max_bounds (numpy.ndarray): the upper limits.\n"
        "    max_iterations (int): the number of passes.\n"
        "    numSteps (int or float): the number of steps across each position's range.\n\n"
        "Returns:\n"
        "    object: delinearize_c of the best vector.");
    m.def(
        "greedy_search_pyomo",
        [g, fixed](py::object c_lin, py::object info_dict, py::object all_pyomo_vars, py::object all_pyomo_vars_A,
                   py::object get_error, py::object min_bounds, py::object max_bounds, py::object max_iterations,
                   py::object numSteps) {
            return GreedySearch(g, fixed,
                                {c_lin, info_dict, get_error, min_bounds, max_bounds, max_iterations, numSteps,
                                 {all_pyomo_vars, all_pyomo_vars_A}})
                .run();
        },
        py::arg("c_lin"), py::arg("info_dict"), py::arg("all_pyomo_vars"), py::arg("all_pyomo_vars_A"),
        py::arg("get_error"), py::arg("min_bounds"), py::arg("max_bounds"), py::arg("max_iterations"),
        py::arg("numSteps"),
        "The greedy search of greedy_search, for error functions that take two more values.\n\n"
        "The error function is called as get_error(vector, info_dict, all_pyomo_vars, all_pyomo_vars_A[,\n"
        "selected]).\n\n"
        "Args:\n"
        "    c_lin (numpy.ndarray): the starting vector, as linearize_c gives it.\n"
        "    info_dict (dict): the structure of the constants, as linearize_c gives it.\n"
        "    all_pyomo_vars (object): handed to get_error after info_dict, never read here.\n"
        "    all_pyomo_vars_A (object): handed to get_error after all_pyomo_vars, never read here.\n"
        "    get_error (callable): returns (error, selected) for a vector.\n"
        "    min_bounds (numpy.ndarray): the lower limits, as linearize_bounds gives them.\n"
        "    max_bounds (numpy.ndarray): the upper limits.\n"
        "    max_iterations (int): the number of passes.\n"
        "    numSteps (int or float): the number of steps across each position's range.\n\n"
        "Returns:\n"
        "    object: delinearize_c of the best vector.");
}

}  // namespace tovarin::tuning
