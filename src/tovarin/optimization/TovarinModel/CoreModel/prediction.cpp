// Model.predict, get_value and _get_value_lin: the inner model works on one
// bit per flat element; unless every element is binary, a bit chooses one
// of the proposal network's two candidates for that element.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/learn/clause_weights.hpp"
#include "bind/python/guard.hpp"
#include "bind/solutions/solution_bits.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "bind/store/staging.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

namespace tovarin::core_model {
using namespace tovarin::bind;

namespace {

// Only a Series is converted. Anything else passes through unchanged, and the dict check that
// follows in the callers decides on it.
py::object as_dict(const ModuleGlobals& g, py::object value) {
    if (isinstance_of(value, g["pd"].attr("Series"))) return value.attr("to_dict")();
    return value;
}

// A flat vector of shape (5,) becomes one row of shape (1, 5), the form in which the inner model's
// get_value is given the instance.
py::object one_row(py::handle p_lin) { return p_lin.attr("reshape")(1, -1); }

// The settings stay Python objects as the caller gave them; predict converts them itself, so a
// failed conversion happens inside the guarded call and is reported like other prediction
// failures.
struct Search {
    py::object num_predictions, hamming_distance, time_limit, just_weights;
};

// The instance is flattened, the inner model searches for bit vectors, each vector is valued, and
// the vectors are then turned into solution dicts. Values and solutions are built in separate
// loops over the same result, so they match by position.
py::object predict(py::handle self, const ModuleGlobals& g, py::handle objective, py::object p, py::handle c,
                   Search search) {
    // Conversion follows Python's int() and float() and comes before the range checks: "3" becomes
    // 3, while 0.9 becomes 0 and is then refused as num_predictions.
    search.num_predictions = py::int_(search.num_predictions);
    search.hamming_distance = py::int_(search.hamming_distance);
    search.time_limit = py::float_(search.time_limit);
    p = as_dict(g, p);
    require(g, p, "p", kind::dict);
    g.check(compare(search.num_predictions, py::int_(1), Py_GE), "'num_predictions' must be >= 1");
    g.check(compare(search.hamming_distance, py::int_(0), Py_GE), "'hamming_distance' must be >= 0");
    // The limit is strict, unlike the two above: a hamming_distance of 0 passes, a time_limit of 0
    // does not.
    g.check(compare(search.time_limit, py::int_(0), Py_GT), "'time_limit' must be > 0");
    // The linearizer calls below need a layout, so an untrained model has to stop here.
    require_trained(g, self);
    py::object linearizer = self.attr("dataset_linearizer");
    py::object p_lin = unpack_pair(linearizer.attr("linearize_p")(p))[0];
    // The same mask goes to the search, the valuation and delinearize_x, so all three agree on
    // which elements of the flat vector apply to this instance.
    py::object x_mask = linearizer.attr("get_x_mask")(p, c, objective);
    py::object inner = self.attr("tovarinModel");
    // A preference network predicts weights only and takes no mask.
    if (has_preference_network(g, self))
        return inner.attr("predict")(p_lin, py::arg("just_weights") = search.just_weights);
    py::object found = inner.attr("predict")(p_lin, x_mask, search.num_predictions, search.hamming_distance,
                                             search.time_limit, search.just_weights);
    // With just_weights the result is the clause weights and not a list of bit vectors, so it must
    // leave before the loops below. Truthiness decides, so 1 works like True.
    if (py::bool_(search.just_weights)) return found;

    // Valued on the bits exactly as the search returned them.
    py::list values;
    // Valuation runs with use_saved false and alpha 0.0, and only the first number of the returned
    // pair is kept.
    for (py::handle bits : found)
        values.append(inner.attr("get_value")(one_row(p_lin), bits, x_mask, false, 0.0)[py::int_(0)]);
    py::list vectors;
    // When every variable is binary the bits are already the values, so the proposal network is
    // not asked.
    if (py::bool_(self.attr("binary_only"))) {
        for (py::handle bits : found) vectors.append(bits);
    } else {
        // The candidates depend on the instance and not on the bits, so one call serves all found
        // vectors. The flat p_lin is passed here, not the row used for valuation.
        py::object candidates = self.attr("proposal_net").attr("predict")(p_lin, self.attr("dataset_linearizer_full"));
        // If an element's candidates are 3 and 7, its bit yields one of those two and nothing in
        // between.
        for (py::handle bits : found) vectors.append(bits_to_values(g, bits, candidates));
    }
    py::list solutions;
    for (py::handle vector : vectors) solutions.append(linearizer.attr("delinearize_x")(vector, x_mask));
    py::int_ n_solutions(py::len(solutions)), n_values(py::len(values));
    // The pairing loop counts by solutions but also indexes values, so the lengths must agree
    // before it starts.
    g.check(equals(n_solutions, n_values),
            cat("'x' and 'obj_values' must have same length, but got ", n_solutions, " and ", n_values));
    py::list pairs;
    for (std::size_t i = 0; i < py::len(solutions); ++i) pairs.append(py::make_tuple(solutions[i], values[i]));
    return pairs;
}

// Callers may pass the instance flat or as a row, and the solution flat or as a single row; the
// inner model is given the instance as a row and the solution flat. Solution values are translated
// to bits only for a BitModel2 whose variables are not all binary.
py::object get_value_lin(py::handle self, const ModuleGlobals& g, py::object p_lin, py::object x_lin,
                         py::object x_mask, py::handle use_saved, py::handle alpha) {
    // The types are checked before ndim and shape are read from the arguments; the array checks
    // wait until both have their final form.
    check_valuation_types(g, p_lin, x_lin, x_mask);
    if (equals(p_lin.attr("ndim"), py::int_(1))) p_lin = one_row(p_lin);
    // Only a single row is flattened: shape (1, 8) becomes (8,), while (2, 8) is left as it is for
    // the array checks to judge.
    if (equals(x_lin.attr("ndim"), py::int_(2)) && equals(x_lin.attr("shape")[py::int_(0)], py::int_(1)))
        x_lin = x_lin.attr("flatten")();
    check_valuation_arrays(g, p_lin, x_lin, x_mask);
    py::object inner = self.attr("tovarinModel");
    // A preference network learned from the values themselves and keeps no
    // saved weights.
    if (has_preference_network(g, self)) return inner.attr("get_value")(p_lin, x_lin, x_mask, alpha);
    py::object bits = x_lin;
    // This runs the opposite way to predict: there bits become values, here the given values
    // become bits, with candidates from the same network and the same full linearizer.
    if (!py::bool_(self.attr("binary_only"))) {
        // Indexing row 0 undoes the reshaping above, so the network gets the flat vector, as it
        // does in predict.
        py::object candidates = self.attr("proposal_net").attr("predict")(p_lin[py::int_(0)],
                                                                         self.attr("dataset_linearizer_full"));
        bits = values_to_bits(g, x_lin, candidates);
    }
    return inner.attr("get_value")(p_lin, bits, x_mask, use_saved, alpha);
}

// This flattens the dicts and leaves the valuation to _get_value_lin. The mask comes from
// linearize_x along with the solution vector, so no objective or constants are needed here.
py::object get_value(py::handle self, const ModuleGlobals& g, py::object p, py::object x, py::handle use_saved,
                     py::handle alpha) {
    p = as_dict(g, p);
    x = as_dict(g, x);
    require(g, p, "p", kind::dict);
    require(g, x, "x", kind::dict);
    require_trained(g, self);
    py::object linearizer = self.attr("dataset_linearizer");
    py::object p_lin = unpack_pair(linearizer.attr("linearize_p")(p))[0];
    py::tuple x_pair = unpack_pair(linearizer.attr("linearize_x")(x));
    // The call goes through the attribute and not straight to the C++ function, so a subclass or a
    // patch that replaces _get_value_lin takes effect here.
    return self.attr("_get_value_lin")(p_lin, x_pair[0], x_pair[1], use_saved, alpha);
}

}  // namespace

void define_prediction(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "predict",
        [g](py::object self, py::object objective, py::object p, py::object c, py::object num_predictions,
            py::object hamming_distance, py::object time_limit, py::object just_weights) {
            GuardOptions options;
            // The hint goes out ahead of the failure report because text such as "abc" fails only
            // when predict converts it. Capturing g by reference works since the method's own copy
            // outlives the call.
            options.before_report = [&g] {
                g["warning"](1, "Ensure that 'num_predictions,' 'hamming_distance,' and 'time_limit' are all "
                                "numeric values.");
            };
            return guarded(g, self.attr("key"), failure_message("Prediction"), options, [&] {
                // Prediction combines the linearizers, the proposal network and the inner model,
                // which must belong to one model, so they are read through consistent_view and not
                // from self directly.
                return predict(consistent_view(self), g, objective, p, c,
                               {num_predictions, hamming_distance, time_limit, just_weights});
            });
        },
        py::arg("python_objective_function"), py::arg("p"), py::arg("c"), py::arg("num_predictions") = 1,
        py::arg("hamming_distance") = 1, py::arg("time_limit") = 1.0, py::arg("just_weights") = false,
        "Proposes good solutions for an instance, or only the clause weights predicted for it.\n\n"
        "Ctrl-C prints \"Keyboard Interrupt by user.\" and ends the process.\n\n"
        "Args:\n"
        "    python_objective_function (object): the objective object, for the decision variables.\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    num_predictions (int, default 1): the number of solutions, >= 1.\n"
        "    hamming_distance (int, default 1): the least number of differing bits, >= 0.\n"
        "    time_limit (float, default 1.0): seconds, > 0.\n"
        "    just_weights (bool, default False): return only the clause weights.\n\n"
        "Returns:\n"
        "    list[tuple[dict, float]] or numpy.ndarray: (solution dict, estimated value) pairs, best first; or the\n"
        "        clause weights when just_weights is true.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"The model is not trained yet: train it, or load\n"
        "        a trained model's text, first.\" for a model never trained nor loaded (no failure record); for any\n"
        "        other failure, after showing \"Prediction failed. Please contact\" and the support address and\n"
        "        filing a failure record under the key.");
    // No view is taken here: get_value already calls this on the view it holds.
    add_method(
        cls, "_get_value_lin",
        [g](py::object self, py::object p_lin, py::object x_lin, py::object x_mask, py::object use_saved,
            py::object alpha) { return get_value_lin(self, g, p_lin, x_lin, x_mask, use_saved, alpha); },
        py::arg("p_lin"), py::arg("x_lin"), py::arg("x_mask"), py::arg("use_saved") = false, py::arg("alpha") = 0.0);
    // Unlike predict, this is not wrapped in guarded, so an exception from a part reaches the
    // caller as it was raised.
    add_method(
        cls, "get_value",
        [g](py::object self, py::object p, py::object x, py::object use_saved, py::object alpha) {
            return get_value(consistent_view(self), g, p, x, use_saved, alpha);
        },
        py::arg("p"), py::arg("x"), py::arg("use_saved") = false, py::arg("alpha") = 0.0,
        "The model's estimate of the value of a solution for an instance.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    x (dict): the solution.\n"
        "    use_saved (bool, default False): reuse the clause weights of the previous call.\n"
        "    alpha (float, default 0.0): the blend weight of the valuation.\n\n"
        "Returns:\n"
        "    tuple[float, float]: the inner model's pair (value, pyomo_value).\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when a check fails.");
}

}  // namespace tovarin::core_model
