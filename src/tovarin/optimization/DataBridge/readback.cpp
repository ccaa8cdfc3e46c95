// DataBridgeModel.get_x: the solver's bit per flat element, read from a
// persistent Gurobi solve (the pool solution the caller selected) or from a
// solved Pyomo model, then turned into the solution dict.
#include "bind/pyomo/bridges.hpp"
#include "bind/pyomo/pyomo_readback.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/DataBridge/parts.hpp"

#include <vector>

namespace tovarin::data_bridge {
using namespace tovarin::bind;

namespace {

// binary_aux's gurobipy variables by index, from one pass over the model's
// variables; other components are skipped, a later duplicate wins.
py::dict aux_by_index(py::handle model, py::handle opt) {
    // opt has to be the persistent solver on this path: the default None has no such map, and the
    // lookup raises AttributeError.
    py::object to_pyomo = opt.attr("_solver_var_to_pyomo_var_map");
    py::dict found;
    py::str aux("binary_aux");
    for (py::handle gv : model.attr("getVars")()) {
        py::object pv = to_pyomo[gv];
        // The test uses the name of the containing component, as a single variable's own name also
        // carries its index, like binary_aux[3].
        if (!equals(pv.attr("parent_component")().attr("name"), aux)) continue;
        py::object index = pv.attr("index")();
        // An index that arrives as the tuple (3,) is stored as 3, since gurobi_bits looks its keys
        // up as plain integers.
        if (is_tuple(index) && py::len(index) == 1) index = index[py::int_(0)];
        found[index] = gv;
    }
    return found;
}

// Builds the index map once, then fills one bit per flat element; absent elements keep the initial
// 0. With n = 3 and element 1 absent, the result is [b0, 0, b2].
std::vector<std::int64_t> gurobi_bits(py::handle model, py::handle opt, const PresenceMask& mask, std::size_t n) {
    py::dict by_index = aux_by_index(model, opt);
    GurobiValues gurobi_value(model);
    std::vector<std::int64_t> bits(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Skipping comes before the lookup, so a variable missing for an absent element is no
        // error.
        if (mask.absent(i)) continue;
        py::int_ key(i);
        if (!by_index.contains(key))
            raise(PyExc_KeyError, cat("No binary_aux variable found for index ", key, "."));
        bits[i] = solver_bit(gurobi_value(by_index[key]));
    }
    return bits;
}

// Gives the same layout as gurobi_bits. Absent elements must be skipped here too: their clauses
// are left out of the objective, so a solve may give their variables no value, and Pyomo's value
// raises on such a variable.
std::vector<std::int64_t> pyomo_bits(const ModuleGlobals& g, py::handle model, const PresenceMask& mask,
                                     std::size_t n) {
    py::object variables = model.attr("binary_aux");
    py::object value = g["value"];
    std::vector<std::int64_t> bits(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (!mask.absent(i)) bits[i] = solver_bit(value(variables[py::int_(i)]));
    return bits;
}

// The class of the model alone picks the route, and opt is read only for a gurobipy Model. One
// mask serves both the reading of the bits and the rebuilding of the solution, so both agree on
// which elements are present.
py::tuple get_x(py::handle self, const ModuleGlobals& g, py::handle p, py::handle c, py::handle model,
                py::handle opt) {
    py::object core = self.attr("mainTovarinModel");
    py::object linearizer = core.attr("dataset_linearizer");
    py::object p_lin = unpack_pair(linearizer.attr("linearize_p")(p))[0];
    // The mask uses the c passed in, while get_pyomo_model uses the constants kept at
    // construction; the two must agree for the mask to fit the model.
    py::object x_mask = linearizer.attr("get_x_mask")(p, c, self.attr("python_objective_function"));
    // The same count sized binary_aux when the model was written, so bit i belongs to
    // binary_aux[i].
    const std::size_t n = py::len(linearizer.attr("get_variable_types")());
    PresenceMask mask(x_mask);
    std::vector<std::int64_t> bits;
    if (isinstance_of(model, g["gurobipy"].attr("Model"))) {
        bits = gurobi_bits(model, opt, mask, n);
    } else if (isinstance_of(model, g["ConcreteModel"])) {
        bits = pyomo_bits(g, model, mask, n);
    } else {
        refuse_model_kind(g, model);
        return py::make_tuple(py::none(), py::none());
    }
    return solution_from_bits(g, core, p_lin, bits, x_mask);
}

}  // namespace

void define_readback(py::handle cls, const ModuleGlobals& g) {
    // With opt defaulting to None, a solved Pyomo model can be read back with three arguments.
    add_method(
        cls, "get_x",
        [g](py::object self, py::object p, py::object c, py::object model, py::object opt) {
            return get_x(self, g, p, c, model, opt);
        },
        py::arg("p"), py::arg("c"), py::arg("model"), py::arg("opt") = py::none(),
        "Reads the solution of a solved model back.\n\n"
        "Binary variables come from their bits, other variables from the proposal network's candidate that each\n"
        "bit picks.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    model (pyomo.environ.ConcreteModel or gurobipy.Model): the solved Pyomo model, or the gurobipy Model\n"
        "        of a persistent Gurobi solve.\n"
        "    opt (object or None, default None): the persistent Gurobi solver object when model is a gurobipy\n"
        "        Model.\n\n"
        "Returns:\n"
        "    tuple[dict, dict]: (x, x_complete), the solution dict (name -> number or numpy.ndarray) twice, as\n"
        "        independent copies.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a model of another kind.\n"
        "    KeyError: when the gurobipy model lacks a binary_aux variable of a present element.");
}

}  // namespace tovarin::data_bridge
