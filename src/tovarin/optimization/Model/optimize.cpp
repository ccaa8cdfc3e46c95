// Solving the model for one instance: through the solver front for a Pyomo
// builder or a learned model, through the tabu search for an objective alone.
#include "bind/python/checks.hpp"
#include "bind/solutions/flat_solution.hpp"
#include "bind/pyomo/pyomo_readback.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Model/parts.hpp"

#include <cmath>
#include <functional>
#include <optional>

namespace tovarin::model {
using namespace tovarin::bind;

namespace {

// The first of the candidates that is not None, else 60 seconds.
py::object pick_time_limit(std::initializer_list<py::object> candidates) {
    for (const py::object& candidate : candidates)
        if (!candidate.is_none()) return candidate;
    return py::int_(60);
}

// Solvers report a binary at 0.9999999 or an integer at 2.000004; users test
// such values with an exact == 1. Each entry within 1e-5 of a whole number
// becomes that number (+0.0, never -0.0); arrays stay float64, and the
// solver front's own values are not changed.
double snapped(double v) {
    const double whole = std::nearbyint(v);
    return std::fabs(v - whole) <= 1e-5 ? whole + 0.0 : v;
}

py::object whole_numbers(py::handle value) {
    if (is_float(value)) return py::float_(snapped(PyFloat_AsDouble(value.ptr())));
    if (is_ndarray(value)) {
        using Doubles = py::array_t<double, py::array::c_style>;
        Doubles copy = py::module_::import("numpy").attr("array")(value, py::arg("dtype") = "float64").cast<Doubles>();
        double* cells = copy.mutable_data();
        for (py::ssize_t k = 0; k < copy.size(); ++k) cells[k] = snapped(cells[k]);
        return std::move(copy);
    }
    if (is_dict(value)) {
        py::dict out;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) out[key] = whole_numbers(item);
        return std::move(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The declared variables whose values are whole numbers: binary, integer
// and categorical.
py::set whole_number_names(py::handle registry) {
    py::set names;
    for (const VarEntry& e : read_entries(registry))
        if (e.code == 0 || e.code == 1 || e.code == 3) names.add(e.name);
    return names;
}

// Every declared name must be a Var of the built model; checked before the
// solve, whose repeated solves would otherwise swallow the read-back's error.
void check_declared(const ModuleGlobals& g, py::handle pyomo_model, const py::list& names) {
    py::object var_class = py::module_::import("pyomo.environ").attr("Var");
    for (py::handle name : names) {
        py::object component = pyomo_model.attr("component")(name);
        if (component.is_none() || !isinstance_of(component, var_class))
            g.fail(cat("Declared variable '", name, "' is not a variable of the Pyomo model."));
    }
}

// The adjustments, in order: each fixes one variable of the built model.
void apply_adjustments(py::handle self, py::handle pyomo_model) {
    py::object adjustments = py::getattr(self, "adjustments", py::list());
    if (py::len(adjustments) == 0) return;
    py::object var_class = py::module_::import("pyomo.environ").attr("Var");
    for (py::handle fix : adjustments) {
        py::object var = fix[py::str("var")], index = fix[py::str("index")];
        py::object component = pyomo_model.attr("component")(var);
        py::object target = py::none();
        if (!component.is_none() && isinstance_of(component, var_class)) {
            const bool indexed = py::bool_(component.attr("is_indexed")());
            if (index.is_none()) {
                if (!indexed) target = component;
            } else if (indexed) {
                py::object key = is_list(index) ? py::object(py::tuple(index)) : index;
                int held = PySequence_Contains(component.ptr(), key.ptr());
                if (held < 0) throw py::error_already_set();
                if (held == 1) target = component[key];
            }
        }
        if (target.is_none())
            raise(PyExc_ValueError, cat("The adjustment names ", var, " ", index, ", which this model does not have."));
        target.attr("fix")(fix[py::str("value")]);
    }
}

py::cpp_function builder_get_x(const ModuleGlobals& g, const py::list& names, const py::set& whole) {
    return py::cpp_function(
        [g, names, whole](py::object, py::object, py::object model, py::object opt) -> py::object {
            std::optional<PyomoSolution> solution = read_pyomo_solution(model, opt);
            if (!solution) return py::make_tuple(py::none(), py::none());
            py::dict x;
            for (py::handle name : names) {
                if (!solution->x_complete.contains(name)) {
                    g.fail(cat("Declared variable '", name, "' is not a variable of the Pyomo model."));
                    return py::make_tuple(py::none(), py::none());
                }
                py::object value = solution->x_complete[name];
                x[name] = whole.contains(name) ? whole_numbers(value) : value;
            }
            return py::make_tuple(x, solution->x_complete);
        },
        py::name("get_x"), py::arg("p"), py::arg("c"), py::arg("model"), py::arg("opt") = py::none());
}

// The solver front's solutions of the built model as a Data result; a
// learned model's solutions are valued by its objective too.
py::object solved(py::handle self, py::handle p, py::handle c, py::handle pyomo_model, py::handle solver,
                  py::handle get_x, py::handle params, py::handle live_callback, bool learned) {
    py::object solve = py::module_::import("tovarin.optimization.Solver.solver").attr("solve_pyomo_model");
    py::tuple result = solve(p, c, pyomo_model, solver, get_x, params, py::arg("live_callback") = live_callback);
    py::list xs;
    py::list obj_vals;
    for (py::handle solution : result[1]) {
        xs.append(solution[py::int_(0)]);
        obj_vals.append(solution[py::int_(2)]);
    }
    py::object objective_values = py::none();
    if (learned) {
        py::list values;
        py::object objective = self.attr("objective");
        for (py::handle x : xs) values.append(objective.attr("evaluate")(p, c, x));
        objective_values = values;
    }
    return py::module_::import("tovarin.optimization.Data")
        .attr("Data")(p, c, xs, obj_vals, objective_values, result[2]);
}

// An objective function alone goes to the tabu search, which spends the
// whole time limit and returns one solution per start, best first.
py::object search(py::handle self, py::handle p, py::handle num_solutions, py::handle limit) {
    py::object clock = py::module_::import("time").attr("perf_counter");
    py::object start = clock();
    py::object tabu = py::module_::import("tovarin.optimization.Solver.TabuSearch")
                          .attr("TabuSearch")(self.attr("key"), self.attr("model_name"), self.attr("objective"),
                                              py::bool_(equals(self.attr("sense"), py::int_(-1))));
    py::object c = self.attr("c");
    py::object found = tabu.attr("search")(p, c, limit, num_solutions);
    py::object solving_time = clock() - start;
    py::list xs, values;
    // The search's own score is the fourth item; the third is None for a
    // solution of the pure fallback.
    for (py::handle solution : found) {
        xs.append(solution[py::int_(0)]);
        values.append(solution[py::int_(3)]);
    }
    return py::module_::import("tovarin.optimization.Data").attr("Data")(p, c, xs, values, py::none(), solving_time);
}

// At verbose 0 the notices of the search or the solve stay back (the
// utility module holds them, this thread's only) and show only if it fails.
// Building the model stays outside: the learned road's guarded step ends
// the process at Ctrl-C with a line that a quiet call would hold.
py::object quiet_unless_asked(const ModuleGlobals& g, py::handle self, const std::function<py::object()>& run) {
    if (compare(self.attr("verbose"), py::int_(1), Py_GE)) return run();
    return g["utils"].attr("_quiet_unless_failing")(py::cpp_function(run));
}

}  // namespace

py::object optimize(const ModuleGlobals& g, py::handle self, py::handle p, py::handle num_solutions,
                    py::handle time_limit, py::handle solver_params, py::handle live_progress) {
    if (py::getattr(self, "decision_vars_func", py::none()).is_none()) {
        g.fail("The model is not compiled: call compile first.");
        return py::none();
    }
    const bool learned = has_kind(self, kLearned);

    py::object c = self.attr("c");
    py::dict params = solver_params.is_none() ? py::dict() : py::dict(builtin("dict")(solver_params));
    if (!params.contains("PoolSolutions")) params["PoolSolutions"] = num_solutions;
    py::object limit = pick_time_limit({py::reinterpret_borrow<py::object>(time_limit),
                                        params.attr("get")("time_limit"), self.attr("time_limit")});
    if (has_kind(self, kSearch))
        return quiet_unless_asked(g, self, [&] { return search(self, p, num_solutions, limit); });
    params["time_limit"] = limit;
    py::object solver = self.attr("solver");
    // The learned model is quadratic, which HiGHS does not take through Pyomo.
    if (solver.is_none()) solver = py::str(learned ? "gurobi" : "highs");

    py::object pyomo_model, get_x;
    if (learned) {
        py::object bridge = self.attr("data_bridge");
        pyomo_model = bridge.attr("get_pyomo_model")(p, c, params);
        get_x = bridge.attr("get_x");
    } else {
        pyomo_model = self.attr("pyomo_func")(p, c);
        py::object declared = self.attr("decision_vars_func")(p, c);
        py::list names(declared.attr("get_var_names")());
        check_declared(g, pyomo_model, names);
        get_x = builder_get_x(g, names, whole_number_names(declared));
    }
    apply_adjustments(self, pyomo_model);

    py::object live_callback = py::none();
    if (truthy(live_progress) && equals(solver, py::str("gurobi"))) {
        bool maximise = equals(self.attr("sense"), py::int_(-1));
        live_callback = py::module_::import("tovarin.optimization.GurobiHooks").attr("LiveCallback")(limit, maximise);
    }

    return quiet_unless_asked(g, self, [&] {
        return solved(self, p, c, pyomo_model, solver, get_x, params, live_callback, learned);
    });
}

}  // namespace tovarin::model
