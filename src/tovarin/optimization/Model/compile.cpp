// Building the model and fixing what it solves.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Model/parts.hpp"

namespace tovarin::model {
using namespace tovarin::bind;

namespace {

// The objective object of the user's two functions.
py::object objective_of(py::handle decision_vars_func, py::handle obj_func, py::handle sense) {
    // from_callables takes the objective function first and the decision-variable function second,
    // the reverse of the parameters here. The sense shrinks to a flag: -1 gives true, 1 gives
    // false.
    return py::module_::import("tovarin.optimization.Functions")
        .attr("Python_Objective_Function")
        .attr("from_callables")(obj_func, decision_vars_func, equals(sense, py::int_(-1)));
}

// Trains the data bridge of a learned model; nothing is stored here.
py::object learned_bridge(py::handle self, py::handle decision_vars_func, py::handle obj_func, py::handle sense,
                          py::handle P, py::handle X, py::handle P_val, py::handle X_val, py::handle params) {
    py::object objective = objective_of(decision_vars_func, obj_func, sense);
    // The constants, the output level and the key are read from the model at this moment, so they
    // must be set before compile. A params of None becomes a new empty dict.
    py::object bridge = py::module_::import("tovarin.optimization.DataBridge")
                            .attr("DataBridgeModel")(objective, self.attr("c"), self.attr("verbose"),
                                                     self.attr("key"), params.is_none() ? py::dict() : params);
    bridge.attr("compile")(P, X, P_val, X_val);
    return bridge;
}

}  // namespace

void construct(py::handle self, py::handle key, py::handle model_name, py::handle solver) {
    py::setattr(self, "key", key);
    py::setattr(self, "model_name", model_name);
    py::setattr(self, "solver", solver);
    py::setattr(self, "verbose", py::int_(1));
    py::setattr(self, "c", py::dict());
}

bool is_sense(py::handle sense) {
    // The integer test comes first because Python's True and 1.0 both equal 1 and would pass on
    // equality alone.
    return is_integer_not_bool(sense) && (equals(sense, py::int_(1)) || equals(sense, py::int_(-1)));
}

bool has_kind(py::handle self, const char* kind) {
    // construct does not set kind, so the default of None makes an uncompiled model answer false
    // instead of raising AttributeError.
    py::object current = py::getattr(self, "kind", py::none());
    return !current.is_none() && equals(current, py::str(kind));
}

void compile(const ModuleGlobals& g, py::handle self, py::handle decision_vars_func, py::handle pyomo_func,
             py::handle obj_func, py::handle sense, py::handle time_limit, py::handle P, py::handle X,
             py::handle P_val, py::handle X_val, py::handle params) {
    if (P.is_none() != X.is_none()) {
        g.fail("'P' and 'X' must be given together.");
        return;
    }
    const bool learned = !P.is_none();
    // Data given with a pyomo_func is refused here, with its own message. A learned call that
    // passes always passes the next check too.
    if (learned && (obj_func.is_none() || !pyomo_func.is_none())) {
        g.fail("A model learned from 'P' and 'X' needs 'obj_func' and no 'pyomo_func'.");
        return;
    }
    // Equal answers mean both functions were given or neither was.
    if (pyomo_func.is_none() == obj_func.is_none()) {
        g.fail("Exactly one of 'pyomo_func' and 'obj_func' must be given.");
        return;
    }
    if (!is_sense(sense)) {
        g.fail(cat("'sense' must be 1 (minimise) or -1 (maximise), got ", sense));
        return;
    }
    py::object bridge = py::none();
    // Training runs before the first attribute is written, so an error in it leaves an earlier
    // compile in place.
    if (learned) bridge = learned_bridge(self, decision_vars_func, obj_func, sense, P, X, P_val, X_val, params);
    py::setattr(self, "decision_vars_func", decision_vars_func);
    py::setattr(self, "pyomo_func", pyomo_func);
    py::setattr(self, "obj_func", obj_func);
    py::setattr(self, "sense", sense);
    py::setattr(self, "time_limit", time_limit);
    // For example, obj_func alone gives kSearch, pyomo_func alone gives kBuilder, and obj_func
    // with P and X gives kLearned.
    py::setattr(self, "kind", py::str(learned ? kLearned : (pyomo_func.is_none() ? kSearch : kBuilder)));
    py::setattr(self, "data_bridge", bridge);
    py::object objective = py::none();
    if (learned)
        objective = bridge.attr("python_objective_function");
    else if (pyomo_func.is_none())
        objective = objective_of(decision_vars_func, obj_func, sense);
    py::setattr(self, "objective", objective);
    // Freshly compiled functions are captured when the text is written.
    py::setattr(self, "sources", py::none());
    // Compiling again drops the adjustments made to the model before.
    py::setattr(self, "adjustments", py::list());
}

}  // namespace tovarin::model
