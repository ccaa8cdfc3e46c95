// add_finetuning: the learned clause weights as a penalty term over one
// binary quantity per present element, tied to non-binary variables by two
// big-M hyperplanes each, blended with the model's own objective.
//
// Everything that can fail is read and checked before the model changes, so
// a refused rewrite leaves the caller's model as it was.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "core/clause_value.hpp"
#include "tovarin/optimization/Finetuning/Tovarin/parts.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::blended {
namespace {
using namespace tovarin::bind;

constexpr const char* kAuxPrefix = "__tovarin_aux_binary_var_";
constexpr const char* kConstraints = "__tovarin_indicator_constraints";
constexpr const char* kObjective = "objective";

// float(h), as Python converts it.
double as_double(py::handle h) {
    const double value = PyFloat_AsDouble(h.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

bool finite(py::handle h) { return !h.is_none() && std::isfinite(as_double(h)); }

// One element that gets an auxiliary binary.
struct Hyperplane {
    std::int64_t element;
    py::object variable;  // the element's own variable, y
    double mid = 0.0;
    double big_m = 0.0;
    bool ascending = true;  // candidate 0 below candidate 1
};

// The lazily read empirical bounds: asked for only when a declared bound is
// not finite.
class Fallback {
public:
    Fallback(py::handle linearizer, const char* getter) : linearizer_(linearizer), getter_(getter) {}
    py::object at(std::int64_t i) {
        if (values_.is_none()) values_ = linearizer_.attr(getter_)();
        return values_[py::int_(i)];
    }

private:
    py::handle linearizer_;
    const char* getter_;
    py::object values_ = py::none();
};

py::object bound(py::handle declared, Fallback& fallback, std::int64_t i) {
    py::object value = py::reinterpret_borrow<py::object>(declared);
    return finite(value) ? value : fallback.at(i);
}

// A name that Pyomo's add_component would refuse: a reserved attribute of
// blocks, or an attribute the block already has.
bool taken(py::handle model, py::handle name) {
    py::object reserved = py::getattr(model, "_Block_reserved_words", py::tuple());
    const int is_reserved = PySequence_Contains(reserved.ptr(), name.ptr());
    if (is_reserved < 0) throw py::error_already_set();
    return is_reserved == 1 || py::dict(model.attr("__dict__")).contains(name);
}

// Pyomo's own refusal of a taken name, raised by Pyomo itself: add_component
// checks the name before it changes anything.
void refuse(py::handle model, const std::string& name, py::handle component) {
    model.attr("add_component")(py::str(name), component);
}

// The clause table as contiguous int64 rows.
py::array_t<std::int64_t, py::array::c_style> clause_rows(const ModuleGlobals& g, py::handle Q) {
    py::object table = g["np"].attr("ascontiguousarray")(Q, py::arg("dtype") = g["np"].attr("int64"));
    auto rows = py::reinterpret_borrow<py::array_t<std::int64_t, py::array::c_style>>(table);
    if (rows.ndim() == 1 && rows.size() == 0) return py::array_t<std::int64_t, py::array::c_style>(std::vector<py::ssize_t>{0, 0});
    if (rows.ndim() != 2)
        raise(PyExc_ValueError, cat("The clause table must have two dimensions, but it has ", py::int_(rows.ndim())));
    return rows;
}

py::object add_finetuning(const ModuleGlobals& g, py::handle self, py::object p, py::handle model) {
    if (isinstance_of(p, g["pd"].attr("Series"))) p = p.attr("to_dict")();
    py::object core = self.attr("finetunedModel");
    py::object objective = self.attr("python_objective_function");
    py::object c = self.attr("c");

    // The core model's answers, in the order they are asked for.
    py::object weights = core.attr("predict")(objective, p, c, py::arg("just_weights") = true);
    py::object Q = core.attr("tovarinModel").attr("Q");
    py::list active(model.attr("component_data_objects")(g["Objective"], py::arg("active") = true));
    g.check(active.size() == 1, cat("Expected exactly one Objective in model, found ", py::int_(active.size())));
    py::object old = active[0];
    py::object E = old.attr("expr");
    py::object linearizer = core.attr("dataset_linearizer");
    py::object p_lin = linearizer.attr("linearize_p")(p)[py::int_(0)];
    py::object x_mask = linearizer.attr("get_x_mask")(p, c, objective);
    py::object pyomo_vars = linearizer.attr("get_pyomo_vars")(model, x_mask);
    py::object var_types = linearizer.attr("get_variable_types")();
    py::object minimum_bounds = linearizer.attr("get_minimum_bounds")();
    py::object maximum_bounds = linearizer.attr("get_maximum_bounds")();
    const bool binary_only = py::bool_(core.attr("binary_only"));
    const bool with_hyperplanes = !binary_only && compare(self.attr("mainModelType"), py::int_(4), Py_NE);
    py::object candidates = py::none();
    if (with_hyperplanes)
        candidates = core.attr("proposal_net").attr("predict")(p_lin, core.attr("dataset_linearizer_full"));

    // The binary quantity of each element: its own variable, a new auxiliary
    // binary (made below), or nothing for an absent element.
    const auto elements = static_cast<std::int64_t>(py::len(var_types));
    std::vector<std::uint8_t> present(static_cast<std::size_t>(elements), 0);
    std::vector<bool> auxiliary(static_cast<std::size_t>(elements), false);
    std::vector<py::object> bits(static_cast<std::size_t>(elements), py::none());
    for (std::int64_t i = 0; i < elements; ++i) {
        py::int_ index(i);
        if (compare(x_mask[index], py::int_(0), Py_EQ)) continue;
        present[i] = 1;
        py::object type = var_types[index];
        if (equals(type, py::int_(1)) || equals(type, py::int_(2)) || equals(type, py::int_(3))) {
            auxiliary[i] = true;
            continue;
        }
        py::object variable = pyomo_vars[index];
        g.check(!variable.is_none(), "Variable is None");
        bits[i] = variable;
    }

    // The kept clauses and their weights.
    auto rows = clause_rows(g, Q);
    const core::ClauseTable table{rows.data(), static_cast<std::int64_t>(rows.shape(0)),
                                  static_cast<std::int64_t>(rows.shape(1))};
    core::KeptClauses kept = core::kept_clauses(table, present.data(), elements);
    if (!kept.ok())
        raise(PyExc_IndexError, cat("Clause ", py::int_(kept.fault_row), " holds the literal ",
                                    py::int_(kept.fault_literal), ", which names none of the ", py::int_(elements),
                                    " elements"));
    auto weight_values = py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(
        g["np"].attr("ascontiguousarray")(weights, py::arg("dtype") = g["np"].attr("float64")).attr("reshape")(-1));
    if (!kept.rows.empty() && kept.rows.back() >= weight_values.size())
        raise(PyExc_IndexError, cat("The clause table has ", py::int_(table.clauses), " rows, but there are only ",
                                    py::int_(weight_values.size()), " clause weights"));

    // The hyperplanes of the auxiliary binaries, with finite big-M values.
    std::vector<Hyperplane> hyperplanes;
    if (with_hyperplanes) {
        Fallback lowest(linearizer, "get_minimum_bounds_empirical");
        Fallback highest(linearizer, "get_maximum_bounds_empirical");
        for (std::int64_t i = 0; i < elements; ++i) {
            if (!auxiliary[i]) continue;
            py::int_ index(i);
            py::object variable = pyomo_vars[index];
            g.check(!variable.is_none(), "Variable is None");
            py::object pair = candidates[index];
            const double c0 = as_double(pair[py::int_(0)]);
            const double c1 = as_double(pair[py::int_(1)]);
            py::object lb = bound(minimum_bounds[index], lowest, i);
            py::object ub = bound(maximum_bounds[index], highest, i);
            const bool usable = finite(lb) && finite(ub) && std::isfinite(as_double(ub) - as_double(lb));
            g.check(usable, cat("Cannot add hyperplanes for element ", index, ": bounds [", lb, ", ", ub,
                                "] are not finite"));
            hyperplanes.push_back({i, variable, (c0 + c1) / 2.0, as_double(ub) - as_double(lb), c0 < c1});
        }
    }

    // Names the rewrite adds, refused as Pyomo refuses them. The old
    // objective's own name is free: it goes first.
    for (std::int64_t i = 0; i < elements; ++i) {
        if (!present[i] || !auxiliary[i]) continue;
        std::string name = kAuxPrefix + std::to_string(i);
        if (taken(model, py::str(name))) refuse(model, name, g["Var"](py::arg("within") = g["Binary"]));
    }
    if (with_hyperplanes && taken(model, py::str(kConstraints))) refuse(model, kConstraints, g["ConstraintList"]());
    py::object old_component = old.attr("parent_component")();
    py::object old_block = old.attr("parent_block")();
    if (taken(model, py::str(kObjective))) {
        py::dict attributes(model.attr("__dict__"));
        const bool is_old = old_block.is(model) && attributes.contains(kObjective) &&
                            py::object(attributes[kObjective]).is(old_component);
        if (!is_old) refuse(model, kObjective, g["Objective"](py::arg("expr") = py::int_(0)));
    }

    // Changes, in their fixed order. The objective goes from the block that
    // holds it (an indexed one as a whole).
    old_block.attr("del_component")(old_component);
    for (std::int64_t i = 0; i < elements; ++i) {
        if (!present[i] || !auxiliary[i]) continue;
        py::object variable = g["Var"](py::arg("within") = g["Binary"]);
        model.attr("add_component")(py::str(kAuxPrefix + std::to_string(i)), variable);
        bits[i] = variable;
    }
    if (with_hyperplanes) {
        g.info(self.attr("verbose"), "Adding hyperplanes successful!");
        py::object constraints = g["ConstraintList"]();
        model.attr("add_component")(py::str(kConstraints), constraints);
        for (const Hyperplane& h : hyperplanes) {
            py::object b = bits[h.element];
            py::float_ mid(h.mid), M(h.big_m);
            py::object flipped = py::int_(1) - b;
            if (h.ascending) {
                constraints.attr("add")(comparison(h.variable, mid + M * b, Py_LE));
                constraints.attr("add")(comparison(h.variable, mid - M * flipped, Py_GE));
            } else {
                constraints.attr("add")(comparison(h.variable, mid - M * b, Py_GE));
                constraints.attr("add")(comparison(h.variable, mid + M * flipped, Py_LE));
            }
        }
    }

    // The clause term: per kept clause, minus its weight times the factors of
    // its literals (1 - b for a positive one, b for a negative one), each
    // element's factors built once; one sum over all clauses.
    std::vector<py::object> holds_not(static_cast<std::size_t>(elements));
    auto factor = [&](std::int64_t literal) -> py::object {
        const std::int64_t element = (literal > 0 ? literal : -literal) - 1;
        if (literal < 0) return bits[element];
        py::object& cached = holds_not[element];
        if (!cached) cached = py::int_(1) - bits[element];
        return cached;
    };
    py::list terms(static_cast<py::ssize_t>(kept.rows.size()));
    const double* w = weight_values.data();
    for (std::size_t r = 0; r < kept.rows.size(); ++r) {
        const std::int64_t row = kept.rows[r];
        const std::int64_t* literal = table.literals + row * table.width;
        py::object term = py::float_(-w[row]);
        for (std::int64_t k = 0; k < table.width; ++k) term = term * factor(literal[k]);
        terms[static_cast<py::ssize_t>(r)] = term;
    }
    py::object objective2 = terms.empty() ? py::object(py::int_(0)) : g["pyo"].attr("quicksum")(terms);

    const double alpha = as_double(self.attr("alpha"));
    const bool maximize = py::bool_(self.attr("maximize"));
    py::object own = py::float_(alpha) * E;
    py::object learned = py::float_(1 - alpha) * objective2;
    py::object blend = maximize ? own + learned : own - learned;
    py::object sense = g["pyo"].attr(maximize ? "maximize" : "minimize");
    model.attr("add_component")(py::str(kObjective), g["Objective"](py::arg("expr") = blend, py::arg("sense") = sense));
    return py::reinterpret_borrow<py::object>(model);
}

}  // namespace

void define_clause_term(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "add_finetuning",
        [g](py::object self, py::object p, py::object pyomo_model) { return add_finetuning(g, self, p, pyomo_model); },
        py::arg("p"), py::arg("pyomo_model"),
        "Blends the learned clause weights into the objective of a Pyomo model.\n\n"
        "Adds auxiliary binaries and constraints for non-binary elements and replaces the objective by alpha times\n"
        "the model's own objective plus or minus (1 - alpha) times the clause-weight term.\n\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance.\n"
        "    pyomo_model (pyomo.environ.ConcreteModel): a model for p and c with the decision variables under their\n"
        "        declared names and one active objective.\n\n"
        "Returns:\n"
        "    pyomo.environ.ConcreteModel: pyomo_model itself.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
}

}  // namespace tovarin::blended
