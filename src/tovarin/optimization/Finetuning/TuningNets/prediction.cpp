// Finetuning's clause weights for problem vectors (predict, weights only:
// the model never searches for solutions) and the value of one solution
// under them (get_value, through the utility module's valuation).
#include "bind/python/classes.hpp"
#include "bind/learn/clause_weights.hpp"
#include "bind/python/unpack.hpp"
#include "bind/store/staging.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// The argument itself is the condition: any true value passes.
py::object predict(py::handle self, const ModuleGlobals& g, py::handle p_lin, py::handle just_weights) {
    // Runs before the network is touched, so a false just_weights, which is also the binding's
    // default, ends the call without computing anything.
    g["assert_error"](just_weights, "'just_weights' must be True");
    return network_weights(g, self.attr(kNetwork), self.attr("device"), p_lin);
}

// Computes the weights for p_lin first, then passes them with the clause matrix and the shifted
// solution to the module's valuation.
py::tuple get_value(py::handle self, const ModuleGlobals& g, py::object p_lin, py::object x_lin, py::object x_mask,
                    py::object alpha) {
    // Comes first so that a bad array is reported before the network runs.
    check_valuation_arrays(g, p_lin, x_lin, x_mask);
    // Looked up on the object, so a subclass that overrides predict supplies the weights here too.
    // just_weights must be passed as true because its default of false fails predict's own check.
    py::object weights = self.attr("predict")(p_lin, py::arg("just_weights") = true);
    py::object k = self.attr("num_reasoning_cycles");
    // The matrix is built again from the model's current output_dim_encoded and k, and the same k
    // goes on to the valuation, so the two cannot disagree within a call.
    py::object all_clauses = g["np"].attr("asarray")(g["helper_function1"](self.attr("output_dim_encoded"), k));
    // Only the solution is shifted by offset; the mask goes in as given. The subtraction makes a
    // new array, so the caller's x_lin keeps its values.
    py::object result = g["get_value"](x_lin - self.attr("offset"), x_mask, weights, self.attr("output_type"),
                                       self.attr("num_categories"), k, all_clauses, alpha);
    return unpack_pair(result);
}

}  // namespace

void define_prediction(py::handle cls, const ModuleGlobals& g) {
    // The lambda holds its own copy of g, since the reference passed to define_prediction need not
    // outlive that call. The three unnamed parameters keep the Python signature's positions, so
    // just_weights stays the fifth argument after self.
    add_method(cls, "predict",
               [g](py::object self, py::object p_lin, py::object, py::object, py::object, py::object just_weights) {
                   return predict(consistent_view(self), g, p_lin, just_weights);
               },
               py::arg("p_lin"), py::arg("num_predictions") = 1, py::arg("hamming_distance") = 1,
               py::arg("time_limit") = py::none(), py::arg("just_weights") = false,
               "The clause weights of one or more instances.\n\n"
               "Args:\n"
               "    p_lin (numpy.ndarray): one instance row, or a 2-D array of rows.\n"
               "    num_predictions (int, default 1): accepted, unused.\n"
               "    hamming_distance (int, default 1): accepted, unused.\n"
               "    time_limit (float or None, default None): accepted, unused.\n"
               "    just_weights (bool, default False): must be true.\n\n"
               "Returns:\n"
               "    numpy.ndarray: the float32 weights, flat: numClauses per instance, row after row.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing \"'just_weights' must be True\", when just_weights\n"
               "        is false.");
    add_method(cls, "get_value",
               [g](py::object self, py::object p_lin, py::object x_lin, py::object x_mask, py::object alpha) {
                   return get_value(self, g, p_lin, x_lin, x_mask, alpha);
               },
               py::arg("p_lin"), py::arg("x_lin"), py::arg("x_mask"), py::arg("alpha") = 0.0,
               "The value of a solution under the clause weights of an instance.\n\n"
               "Args:\n"
               "    p_lin (numpy.ndarray): 2-D, one instance row.\n"
               "    x_lin (numpy.ndarray): 1-D, the solution.\n"
               "    x_mask (numpy.ndarray): 1-D, the solution's presence mask.\n"
               "    alpha (float, default 0.0): the blend weight of the valuation.\n\n"
               "Returns:\n"
               "    tuple[float, float]: (value, pyomo_value).\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
}

}  // namespace tovarin::tuning
