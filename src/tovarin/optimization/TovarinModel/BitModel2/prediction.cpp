// BitModel2's prediction: clause weights from the network, candidate
// solutions from the weighted-clause search, and solution values.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/learn/clause_weights.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "bind/store/staging.hpp"
#include "core/clause_value.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

#include <optional>

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

py::object shape_of(py::handle array) { return array.attr("shape"); }

// The clause sums of an int8 clause matrix taken in place (numpy would first
// turn the whole matrix into float64); nothing when the mask or k do not
// suit the kernel.
std::optional<py::object> present_in_place(const ModuleGlobals& g, py::handle clauses, py::handle bit_mask,
                                           py::handle k) {
    // The view reads the clause matrix where it lies, one row per bit and one column per clause. A
    // matrix that gives no view, or a k that is not an integer, goes to the numpy path in
    // clause_mask, so nullopt here means a slower route and not an error.
    auto matrix = int8_matrix_view(clauses);
    if (!matrix || !is_integer(k)) return std::nullopt;
    auto literals = fitting_int64(k);
    // asarray also accepts a plain list as the mask, and leaves an existing array uncopied.
    py::array mask = g["np"].attr("asarray")(bit_mask);
    // The kernel reads one mask entry per matrix row, so the length must match before its raw
    // pointer is handed over. A mask of another shape falls through to numpy's matrix product,
    // which applies its own shape rules.
    if (!literals || !is_numeric_dtype(mask) || mask.ndim() != 1 || mask.shape(0) != matrix->bits) return std::nullopt;
    // The local keeps the doubles alive while the kernel works on their bare pointer.
    ContiguousArray<double> values = contiguous<double>(mask);
    // The result array is allocated, and its data pointer taken, while the interpreter lock is
    // still held; the kernel afterwards touches only plain memory.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(matrix->clauses));
    std::int64_t* present = out.mutable_data();
    // One read per entry of the bits x clauses matrix.
    run_without_gil(double(matrix->bits) * matrix->clauses,
                    [&] { core::present_clauses(*matrix, values.data(), *literals, present); });
    return std::move(out);
}

// mask_extended: 1 for the clauses whose literal bits are all present, as
// int64 so that float32 weights times it give float64.
py::object clause_mask(py::handle self, const ModuleGlobals& g, py::handle x_mask) {
    // A clause counts when the number of its bits present in the mask equals k. With k = 2 and
    // mask [1, 1, 0], the clause column [1, -1, 0] sums to 2 and gives 1, while [1, 0, -1] sums to
    // 1 and gives 0. A categorical mask is first widened to one entry per encoded bit: [1, 0] with
    // three categories becomes [1, 1, 1, 0, 0, 0].
    py::object np = g["np"];
    py::object bit_mask = binary_output(self) ? py::reinterpret_borrow<py::object>(x_mask)
                                              : np.attr("repeat")(x_mask, self.attr("num_categories"));
    py::object clauses = self.attr("all_clauses");
    py::object k = self.attr("num_reasoning_cycles");
    if (auto present = present_in_place(g, clauses, bit_mask, k)) return *present;
    // abs drops the sign of each literal, since presence does not depend on whether the bit is
    // negated. The product is a new reference, which the steal takes over without another count.
    py::object sums = py::reinterpret_steal<py::object>(
        PyNumber_MatrixMultiply(bit_mask.ptr(), np.attr("abs")(clauses).ptr()));
    if (!sums) throw py::error_already_set();
    // __eq__ is called by name because the elementwise array is wanted here, not a single truth
    // value.
    return sums.attr("__eq__")(k).attr("astype")(np.attr("int64"));
}

// Weights of clauses that touch an absent bit are set to zero, the engine searches with what
// remains, and its answer is checked before it is returned. predict calls this method, and
// training hands it to the saving job as a callback, so both get the same checks.
py::object optimize(py::handle self, const ModuleGlobals& g, py::object weights, py::object x_mask,
                    py::object num_predictions, py::object hamming_distance, py::object time_limit) {
    py::object clauses_count = self.attr("numClauses");
    // The type is settled first because the lines below read the shape, and the number of
    // dimensions next because they index its first entry.
    require(g, weights, "weights", kind::ndarray);
    g.check(py::len(shape_of(weights)) == 1, cat("Shape mismatch: ", shape_of(weights)));
    g.check(equals(shape_of(weights)[py::int_(0)], clauses_count),
            cat("Shape mismatch: ", shape_of(weights), " vs. ", clauses_count));
    // The mask's length comes from all_clauses and the expected count from numClauses. Comparing
    // them catches a clause matrix that was built for another n or k than the model now holds.
    py::object mask = clause_mask(self, g, x_mask);
    g.check(py::len(shape_of(mask)) == 1, cat("Shape mismatch: ", shape_of(mask)));
    g.check(equals(shape_of(mask)[py::int_(0)], clauses_count),
            cat("Shape mismatch: ", shape_of(mask), " vs. ", clauses_count));
    py::object masked = weights * mask;
    py::object thinker = self.attr("thinker");
    // The engine works on encoded bits, but its rows hold one value per solution element. In the
    // binary case the two widths must be equal; with 5 elements of 3 categories they are 15 and 5.
    py::object encoded = self.attr("output_dim_encoded"), output_dim = self.attr("output_dim");
    py::object predictions;
    if (binary_output(self)) {
        g.check(equals(encoded, output_dim), cat("Shape mismatch: ", encoded, " vs. ", output_dim));
        predictions = thinker.attr("thinking_binary")(
            self.attr("Q"), masked, encoded, self.attr("num_reasoning_cycles"), py::arg("time_limit") = time_limit,
            py::arg("numSolutions") = num_predictions, py::arg("hammingDistance") = hamming_distance);
    } else {
        // The categorical search also needs num_categories and offset, as the answer has to come
        // back in output_dim columns and not in encoded bits.
        predictions = thinker.attr("thinking_categorical")(
            self.attr("Q"), masked, encoded, self.attr("num_reasoning_cycles"), py::arg("time_limit") = time_limit,
            py::arg("numSolutions") = num_predictions, py::arg("hammingDistance") = hamming_distance,
            py::arg("numCategories") = self.attr("num_categories"), py::arg("offset") = self.attr("offset"));
    }
    require(g, predictions, "predictions", kind::ndarray);
    g.check(py::len(shape_of(predictions)) == 2, cat("Shape mismatch: ", shape_of(predictions)));
    // The engine must return exactly the number of rows asked for: 2 predictions over 5 elements
    // means the shape (2, 5), whatever the encoding.
    py::object wanted = py::make_tuple(num_predictions, output_dim);
    g.check(equals(shape_of(predictions), wanted), cat("Shape mismatch: ", shape_of(predictions), " vs. ", wanted));
    return predictions;
}

// The network turns the instance into clause weights, which are either returned at once or passed
// to optimize. With just_weights, the mask, the number of solutions, the distance and the time
// limit have no effect.
py::object predict(py::handle self, const ModuleGlobals& g, py::object p_lin, py::object x_mask,
                   py::object num_predictions, py::object hamming_distance, py::object time_limit,
                   py::object just_weights) {
    if (time_limit.is_none()) time_limit = self.attr("time_limit");
    // This stands before the first use of the network, which stays None until one has been built
    // or loaded.
    if (py::object(self.attr(kNetwork)).is_none())
        g["error"]("Model has not been compiled. Call compile() before invoking solve().",
                   py::arg("raise_exception") = false, py::arg("terminate") = true);
    py::object weights = network_weights(g, self.attr(kNetwork), self.attr("device"), p_lin);
    if (py::bool_(just_weights)) return weights;
    return with_context(g["torch"].attr("no_grad")(), [&]() -> py::object {
        // optimize is looked up on the object, so its argument order here must match the one
        // registered in define_prediction.
        py::object found = self.attr("optimize")(weights, x_mask, num_predictions, hamming_distance, time_limit);
        // list() splits the 2-D array into its rows, and the slice then keeps at most
        // num_predictions of them.
        py::list solutions(found);
        return solutions[py::slice(py::none(), num_predictions, py::none())];
    });
}

// Weights come from the last call or from a fresh run of the network, and the module's get_value
// function turns them into the pair of values. A fresh run also refreshes what the next call with
// use_saved will read.
py::tuple get_value(py::handle self, const ModuleGlobals& g, py::object p_lin, py::object x_lin, py::object x_mask,
                    py::object use_saved, py::object alpha) {
    check_valuation_arrays(g, p_lin, x_lin, x_mask);
    py::object weights;
    // Reuse needs both the weights and the clause matrix; if either is None the weights are
    // computed again. Saved weights are not compared with p_lin, so use_saved is meant for further
    // solutions of the same instance.
    if (py::bool_(use_saved) && !py::object(self.attr("saved_weights")).is_none() &&
        !py::object(self.attr("all_clauses")).is_none()) {
        weights = self.attr("saved_weights");
    } else {
        weights = self.attr("predict")(p_lin, x_mask, py::arg("just_weights") = true);
        // The matrix is rebuilt from the current n and k together with the weights, so that column
        // i of the one belongs to entry i of the other.
        py::setattr(self, "all_clauses",
                    g["helper_function1"](self.attr("output_dim_encoded"), self.attr("num_reasoning_cycles")));
        py::setattr(self, "saved_weights", weights);
    }
    // Subtracting offset moves the solution to values counted from 0: with offset 1, [3, 1]
    // becomes [2, 0].
    py::object result = g["get_value"](x_lin - self.attr("offset"), x_mask, weights, self.attr("output_type"),
                                       self.attr("num_categories"), self.attr("num_reasoning_cycles"),
                                       self.attr("all_clauses"), alpha);
    return unpack_pair(result);
}

}  // namespace

// Each lambda captures g by value, so the registered methods do not depend on the reference passed
// in here. The py::arg names are part of the interface: get_value calls predict with just_weights
// as a keyword.
void define_prediction(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "optimize",
               [g](py::object self, py::object weights, py::object x_mask, py::object num_predictions,
                   py::object hamming_distance, py::object time_limit) {
                   return optimize(self, g, weights, x_mask, num_predictions, hamming_distance, time_limit);
               },
               py::arg("weights"), py::arg("x_mask"), py::arg("num_predictions"), py::arg("hamming_distance"),
               py::arg("time_limit"),
               "Searches solutions of the clause-weighted problem with the inference engine.\n\n"
               "Args:\n"
               "    weights (numpy.ndarray): 1-D, one weight per clause.\n"
               "    x_mask (numpy.ndarray): the solution mask.\n"
               "    num_predictions (int): the number of solutions, >= 1.\n"
               "    hamming_distance (int): the least distance between solutions, >= 0.\n"
               "    time_limit (float): seconds.\n\n"
               "Returns:\n"
               "    numpy.ndarray: 2-D, one solution row each.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when weights, the mask or the engine's\n"
               "        answer has the wrong shape.");
    // predict works on consistent_view(self), while get_value takes self directly and stores
    // all_clauses and saved_weights on it.
    add_method(cls, "predict",
               [g](py::object self, py::object p_lin, py::object x_mask, py::object num_predictions,
                   py::object hamming_distance, py::object time_limit, py::object just_weights) {
                   return predict(consistent_view(self), g, p_lin, x_mask, num_predictions, hamming_distance,
                                  time_limit, just_weights);
               },
               py::arg("p_lin"), py::arg("x_mask"), py::arg("num_predictions") = 1, py::arg("hamming_distance") = 1,
               py::arg("time_limit") = py::none(), py::arg("just_weights") = false,
               "Clause weights for one instance, or solutions searched with them.\n\n"
               "Without a trained or loaded network it shows \"Model has not been compiled. Call compile() before\n"
               "invoking solve().\" and ends the process.\n\n"
               "Args:\n"
               "    p_lin (numpy.ndarray): the instance row.\n"
               "    x_mask (numpy.ndarray): the solution mask.\n"
               "    num_predictions (int, default 1): the number of solutions.\n"
               "    hamming_distance (int, default 1): the least distance between solutions.\n"
               "    time_limit (float or None, default None): seconds; None takes the model's time_limit.\n"
               "    just_weights (bool, default False): return the weights rather than solutions.\n\n"
               "Returns:\n"
               "    numpy.ndarray or list: the float32 weights, one per clause, when just_weights is true; else a list of\n"
               "        at most num_predictions solution rows.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding' from optimize's checks.");
    add_method(cls, "get_value",
               [g](py::object self, py::object p_lin, py::object x_lin, py::object x_mask, py::object use_saved,
                   py::object alpha) { return get_value(self, g, p_lin, x_lin, x_mask, use_saved, alpha); },
               py::arg("p_lin"), py::arg("x_lin"), py::arg("x_mask"), py::arg("use_saved") = false,
               py::arg("alpha") = 0.0,
               "The value of a solution under the clause weights of an instance.\n\n"
               "Args:\n"
               "    p_lin (numpy.ndarray): 2-D, one instance row.\n"
               "    x_lin (numpy.ndarray): 1-D, the solution.\n"
               "    x_mask (numpy.ndarray): 1-D, the solution's presence mask.\n"
               "    use_saved (bool, default False): reuse the weights of the last call.\n"
               "    alpha (float, default 0.0): the blend weight of the valuation.\n\n"
               "Returns:\n"
               "    tuple[float, float]: (value, pyomo_value).\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
}

}  // namespace tovarin::bitmodel
