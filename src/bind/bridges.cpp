/*
 * Holds the steps that model bridges have in common around a solve: texts and checks before it,
 * and the way back from solver values to a solution after it. solver_bit turns one solver value
 * into an integer, and solution_from_bits takes a whole vector of such integers through the core
 * model's Python objects to the final pair. Attributes and helpers are looked up on the Python
 * side at each call.
 */
#include "bind/bridges.hpp"

#include "bind/arrays.hpp"
#include "bind/checks.hpp"
#include "bind/settings.hpp"
#include "bind/solution_bits.hpp"
#include "bind/text.hpp"

namespace tovarin::bind {

std::string pyomo_model_failure() {
    return cat("Creating a Pyomo model failed. Please contact ", settings::support_address);
}

std::string finetune_constants_doc(const std::string& method) {
    // Any other method name gets the text about real-world objective values.
    const char* purpose = method == "finetune_constants_with_preferences"
                              ? "Tunes the constants c within bounds so that the model prefers the chosen\n"
                                "solutions of dataset.\n\n"
                              : "Tunes the constants c within bounds so that the model's objective matches\n"
                                "the real-world objective values of dataset.\n\n";
    return std::string(purpose) +
           "dataset (the data set of instances and solutions); c (dict of constants);\n"
           "bounds (Bounds of the constants); save_aux_vars (accepted for the builder);\n"
           "batchSize, max_iterations, numSteps (search settings). Returns the builder's\n"
           "result; this build's builders raise NotImplementedError. Before compile it\n"
           "shows that the model must be compiled first and raises\n"
           "Exception(\"InternalErrorForwarding\").";
}

void check_account_key(const ModuleGlobals& g, py::handle key) {
    require(g, key, "key", kind::string);
    g.check(py::len(key) > 0, "'key' must be a non-empty string.");
}

py::object series_as_dict(const ModuleGlobals& g, py::object value) {
    if (isinstance_of(value, g["pd"].attr("Series"))) return value.attr("to_dict")();
    return value;
}

PresenceMask::PresenceMask(py::handle mask) {
    // values_ owns the buffer that data_ points into, so the two have to be replaced together.
    values_ = contiguous<double>(mask);
    if (values_.ndim() != 1)
        raise(PyExc_ValueError, cat("the mask must be one-dimensional, but got shape ", values_.attr("shape")));
    data_ = static_cast<const double*>(values_.data());
    size_ = static_cast<std::size_t>(values_.shape(0));
}

bool PresenceMask::absent(std::size_t i) const {
    if (i >= size_)
        raise(PyExc_IndexError, cat("index ", py::int_(i), " is out of bounds for axis 0 with size ", py::int_(size_)));
    // NaN does not equal 0, so it counts as present; -0.0 counts as absent.
    return data_[i] == 0.0;
}

std::int64_t solver_bit(py::handle value) {
    // Solvers return values such as 0.9999999 for a binary variable; rounding gives 1, where
    // truncation would give 0.
    py::object rounded = py::module_::import("builtins").attr("round")(value);
    return as_int64(py::int_(rounded));
}

py::tuple solution_from_bits(const ModuleGlobals& g, py::handle core_model, py::handle p_lin,
                             const std::vector<std::int64_t>& bits, py::handle x_mask) {
    py::array_t<std::int64_t> bit_array(static_cast<py::ssize_t>(bits.size()));
    std::copy(bits.begin(), bits.end(), bit_array.mutable_data());
    py::object flat = bit_array;
    // For a binary-only model the bits are already the values, so the network is not asked.
    if (!py::bool_(core_model.attr("binary_only"))) {
        py::object candidates =
            core_model.attr("proposal_net").attr("predict")(p_lin, core_model.attr("dataset_linearizer_full"));
        flat = bits_to_values(g, bit_array, candidates);
    }
    // x_mask goes along so that delinearize_x can tell which positions the instance has.
    py::object x = core_model.attr("dataset_linearizer").attr("delinearize_x")(flat, x_mask);
    // The deep copy lets a caller change one element of the pair without changing the other.
    return py::make_tuple(x, py::module_::import("copy").attr("deepcopy")(x));
}

void refuse_model_kind(const ModuleGlobals& g, py::handle model) {
    g.fail(type_rule_message("model", "a Pyomo ConcreteModel or a gurobipy.Model", model));
}

}  // namespace tovarin::bind
