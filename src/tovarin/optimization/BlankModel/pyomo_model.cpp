// BlankModel.get_pyomo_model: one Pyomo variable per declared decision
// variable and a constant objective. Only binaries keep their bounds: the
// other kinds are pinned at 0, as their values come from the fine-tuned
// model's proposals.
#include "bind/pyomo/bridges.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/BlankModel/parts.hpp"

namespace tovarin::blank_model {
using namespace tovarin::bind;

namespace {

// The Pyomo domain of a type code, compared by value (True is 1).
py::object domain_of(py::handle pyo, py::handle type, py::handle name) {
    // The codes are tried in order: 0 gives Binary, 1 and 3 both give Integers, 2 gives Reals.
    // Anything else raises a ValueError that names the variable, before a component is added for
    // it.
    if (equals(type, py::int_(0))) return pyo.attr("Binary");
    if (equals(type, py::int_(1)) || equals(type, py::int_(3))) return pyo.attr("Integers");
    if (equals(type, py::int_(2))) return pyo.attr("Reals");
    raise(PyExc_ValueError, cat("the decision variable '", name, "' has the type code ", type,
                                ", but only 0 to 3 are known"));
}

// Builds one Var from a declared shape. The int 1 gives a scalar Var without an index, another int
// n an index over range(n), and a sequence one range per axis: (2, 3) is indexed from (0, 0) to
// (1, 2), while (1,) is still an indexed Var whose single index is 0.
py::object variable(py::handle pyo, py::handle shape, py::handle domain, py::handle bounds) {
    py::object var = pyo.attr("Var");
    py::object range = builtin("range");
    py::list indexes;
    if (is_int(shape)) {
        if (equals(shape, py::int_(1)))
            return var(py::arg("domain") = domain, py::arg("bounds") = bounds);
        indexes.append(range(shape));
    } else {
        for (py::handle size : shape) indexes.append(range(size));
    }
    return var(*indexes, py::arg("domain") = domain, py::arg("bounds") = bounds);
}

// Asks the objective for the declaration that fits this p and c and turns each entry into one
// component, in declared order. An exception from a step leaves through the guard in
// get_pyomo_model, so a half-built model is not returned.
py::object build(py::handle self, const ModuleGlobals& g, py::handle p, py::handle c) {
    py::object pyo = g["pyo"];
    py::object m = pyo.attr("ConcreteModel")();
    py::object declared = self.attr("python_objective_function").attr("get_decision_vars")(p, c);
    for (py::handle entry : declared.attr("vars")) {
        py::tuple item = unpack(entry, 5);
        py::object name = item[0], type = item[1], shape = item[2];
        py::object domain = domain_of(pyo, type, name);
        // An integer variable declared with bounds 5 and 20 gets (0.0, 0.0) here, so its own Pyomo
        // value is no solution value; get_x reads the auxiliary binary of such an element instead.
        py::tuple bounds = equals(type, py::int_(0)) ? py::tuple(py::make_tuple(item[3], item[4]))
                                                     : py::tuple(py::make_tuple(py::float_(0.0), py::float_(0.0)));
        // Pyomo refuses a second component of the same name, so declared names must be unique
        // within one model.
        m.attr("add_component")(name, variable(pyo, shape, domain, bounds));
    }
    py::object sense = py::bool_(self.attr("maximize")) ? pyo.attr("maximize") : pyo.attr("minimize");
    // While the expression stays 0.0 the sense favours no solution; it starts to count once
    // another expression takes its place.
    py::setattr(m, "obj", pyo.attr("Objective")(py::arg("expr") = 0.0, py::arg("sense") = sense));
    return m;
}

}  // namespace

// The lambda outlives this call, so it holds g by value.
void define_pyomo_model(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "get_pyomo_model",
        [g](py::object self, py::object p, py::object c, py::object /*solver_params*/) {
            // Converted before build runs, so get_decision_vars receives a dict also when the
            // caller passed a Series.
            p = series_as_dict(g, p);
            GuardOptions options = pyomo_model_options();
            options.typed.push_back({[] { return py::reinterpret_borrow<py::object>(PyExc_NameError); },
                                     "The module pyomo.environ was not found. Install it using: pip install pyomo",
                                     TypedAction::error_then_end});
            // Capturing by reference is enough here: guarded needs the result of build to return,
            // and p, c and self live until then.
            return guarded(g, self.attr(kKeyField), pyomo_model_failure(), options,
                           [&] { return build(self, g, p, c); });
        },
        py::arg("p"), py::arg("c"), py::arg("solver_params"),
        "A Pyomo model of the decision variables alone, with the constant objective 0.\n\n"
        "Ctrl-C prints \"Keyboard interrupt.\" and ends the process.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance, handed to the objective's get_decision_vars.\n"
        "    c (dict): the constants, handed to get_decision_vars too.\n"
        "    solver_params (object): accepted, not used.\n\n"
        "Returns:\n"
        "    pyomo.environ.ConcreteModel: one Pyomo variable per decision variable, named like it, and the\n"
        "        objective obj; the caller adds constraints or a fine-tuned objective.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding' for any failure, after showing \"Creating a Pyomo model failed.\n"
        "        Please contact\" and the support address and filing a failure record under the key.");
}

}  // namespace tovarin::blank_model
