// BlankModel.get_x: after fine-tuning, every present element of an integer,
// continuous or categorical kind has an auxiliary binary that chooses one of
// the proposal network's two candidates; binaries are read from their own
// variables. Without fine-tuning there is no solution to read.
#include "bind/pyomo/bridges.hpp"
#include "bind/pyomo/pyomo_readback.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/BlankModel/parts.hpp"

#include <vector>

namespace tovarin::blank_model {
using namespace tovarin::bind;

namespace {

// Joined with the flat element index: element 7 is looked up as __tovarin_aux_binary_var_7. The
// names must agree with those on the Pyomo model, otherwise getattr raises AttributeError.
constexpr const char* kAuxPrefix = "__tovarin_aux_binary_var_";

// False for code 0, and for an unknown code too, which read_bits then reads from the element's own
// variable like a binary.
bool has_auxiliary(py::handle type) {
    return equals(type, py::int_(1)) || equals(type, py::int_(2)) || equals(type, py::int_(3));
}

// Where each present element's bit lives and how a value is read from it.
struct BitSource {
    // The model that carries the auxiliary binaries: the one passed to get_x, or the one held by
    // opt when a gurobipy Model was passed.
    py::object pyomo_model;
    py::object variables;                                  // per element, from get_pyomo_vars
    std::function<py::object(py::handle)> value_of;        // of a Pyomo variable
};

// Gives one bit per flat position, so types, mask, variables and bits share one index. Absent
// positions keep 0 and are skipped before the lookup, because get_pyomo_vars has None there. With
// types 0, 2, 1 and the last one absent, position 0 reads its own variable, position 1 its
// auxiliary, and position 2 stays 0.
std::vector<std::int64_t> read_bits(const BitSource& source, py::handle types, const PresenceMask& mask) {
    const std::size_t n = py::len(types);
    std::vector<std::int64_t> bits(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (mask.absent(i)) continue;
        py::int_ index(i);
        py::object pv = has_auxiliary(types[index]) ? py::getattr(source.pyomo_model, py::str(cat(kAuxPrefix, index)))
                                                    : py::object(source.variables[index]);
        // Solvers meet integrality only within a tolerance and may report 0.9999999 for a 1, which
        // a plain integer cast would cut to 0; hence the step through solver_bit.
        bits[i] = solver_bit(source.value_of(pv));
    }
    return bits;
}

// The kind of model decides only where values are fetched. Mask, types and variables come from the
// one dataset_linearizer of tuned, which keeps their flat positions aligned.
py::tuple get_x(py::handle self, const ModuleGlobals& g, py::handle p, py::handle c, py::handle model,
                py::handle is_finetuned, py::handle tuned, py::handle opt) {
    // Leaves before tuned is touched, so without fine-tuning tuned, model and opt may be None.
    if (!py::bool_(py::reinterpret_borrow<py::object>(is_finetuned))) return py::make_tuple(py::none(), py::none());
    py::object linearizer = tuned.attr("dataset_linearizer");
    py::object p_lin = unpack_pair(linearizer.attr("linearize_p")(p))[0];
    // Computed for this very p, since declared shapes may differ from one instance to the next.
    py::object x_mask = linearizer.attr("get_x_mask")(p, c, self.attr("python_objective_function"));
    py::object types = linearizer.attr("get_variable_types")();
    PresenceMask mask(x_mask);

    BitSource source;
    if (isinstance_of(model, g["gurobipy"].attr("Model"))) {
        // Has to come before the reads below, as None has no _pyomo_model.
        g.check(!opt.is_none(), "'opt' must be passed when `model` is a gurobipy.Model.");
        source.pyomo_model = opt.attr("_pyomo_model");
        py::object to_solver = py::getattr(opt, "_pyomo_var_to_solver_var_map", py::none());
        // The map and the value reader are captured by value because value_of is called after this
        // branch has ended. Values come from the gurobipy model, so the Pyomo variables need not
        // have the solution loaded.
        source.value_of = [to_solver, gurobi_value = GurobiValues(model)](py::handle pv) {
            return gurobi_value(to_solver[pv]);
        };
    } else if (isinstance_of(model, g["pyo"].attr("ConcreteModel"))) {
        source.pyomo_model = py::reinterpret_borrow<py::object>(model);
        py::object value = g["pyo"].attr("value");
        source.value_of = [value](py::handle pv) { return value(pv); };
    } else {
        // The return after the refusal keeps the code below from running with a source that has
        // neither a model nor a value reader.
        refuse_model_kind(g, model);
        return py::make_tuple(py::none(), py::none());
    }
    // Must follow the branches above, which set pyomo_model. The same mask goes into read_bits, so
    // the None entries are exactly the skipped ones.
    source.variables = linearizer.attr("get_pyomo_vars")(source.pyomo_model, x_mask);
    return solution_from_bits(g, tuned, p_lin, read_bits(source, types, mask), x_mask);
}

}  // namespace

// The argument names, finetunedModel included, are what Python callers may use as keywords. Only a
// gurobipy model needs opt, hence its default None.
void define_readback(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "get_x",
        [g](py::object self, py::object p, py::object c, py::object model, py::object is_finetuned,
            py::object finetunedModel, py::object opt) {
            return get_x(self, g, p, c, model, is_finetuned, finetunedModel, opt);
        },
        py::arg("p"), py::arg("c"), py::arg("model"), py::arg("is_finetuned"), py::arg("finetunedModel"),
        py::arg("opt") = py::none(),
        "Reads a solution back through a fine-tuned core Model.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    c (dict): the constants.\n"
        "    model (pyomo.environ.ConcreteModel or gurobipy.Model): the solved Pyomo model, or the gurobipy\n"
        "        Model of a persistent Gurobi solve.\n"
        "    is_finetuned (bool): whether the model was fine-tuned; without it there is no solution to read.\n"
        "    finetunedModel (tovarin.optimization.TovarinModel.CoreModel.Model): the core Model trained for\n"
        "        these decision variables.\n"
        "    opt (object or None, default None): the persistent Gurobi solver object when model is a gurobipy\n"
        "        Model.\n\n"
        "Returns:\n"
        "    tuple[dict, dict] or tuple[None, None]: (x, x_complete), the solution dict (name -> number or\n"
        "        numpy.ndarray) twice, as independent copies; (None, None) when is_finetuned is false.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a gurobipy model without opt or a model\n"
        "        of another kind.");
}

}  // namespace tovarin::blank_model
