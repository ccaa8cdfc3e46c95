// Stand-in for the platform's user-front model tovarin.optimization.Model:
// just enough of Model to solve a Pyomo builder through the solver front and
// hand back a Data result. It captures no source and has no tabu search.
// Loading it imports nothing heavy: the solver front, GurobiHooks and Pyomo
// are imported when optimize runs.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/flat_solution.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/pyomo_readback.hpp"
#include "bind/text.hpp"

#include <cmath>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

void construct(py::handle self, py::handle key, py::handle model_name, py::handle solver) {
    py::setattr(self, "key", key);
    py::setattr(self, "model_name", model_name);
    py::setattr(self, "solver", solver);
    py::setattr(self, "verbose", py::int_(1));
    py::setattr(self, "c", py::dict());
}

bool is_sense(py::handle sense) {
    bool integer = (is_int(sense) && !PyBool_Check(sense.ptr())) || is_np_integer(sense);
    return integer && (equals(sense, py::int_(1)) || equals(sense, py::int_(-1)));
}

void compile(const ModuleGlobals& g, py::handle self, py::handle decision_vars_func, py::handle pyomo_func,
             py::handle obj_func, py::handle sense, py::handle time_limit) {
    if (pyomo_func.is_none() == obj_func.is_none()) {
        g.fail("Exactly one of 'pyomo_func' and 'obj_func' must be given.");
        return;
    }
    if (!is_sense(sense)) {
        g.fail(cat("'sense' must be 1 (minimise) or -1 (maximise), got ", sense));
        return;
    }
    py::setattr(self, "decision_vars_func", decision_vars_func);
    py::setattr(self, "pyomo_func", pyomo_func);
    py::setattr(self, "obj_func", obj_func);
    py::setattr(self, "sense", sense);
    py::setattr(self, "time_limit", time_limit);
}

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

py::object optimize(const ModuleGlobals& g, py::handle self, py::handle p, py::handle num_solutions,
                    py::handle time_limit, py::handle solver_params, py::handle live_progress) {
    if (py::getattr(self, "decision_vars_func", py::none()).is_none()) {
        g.fail("The model is not compiled: call compile first.");
        return py::none();
    }
    if (!self.attr("obj_func").is_none())
        raise(PyExc_NotImplementedError,
              "Solving an 'obj_func' model needs the tabu search, which this build does not have yet.");

    py::object c = self.attr("c");
    py::object pyomo_model = self.attr("pyomo_func")(p, c);
    py::object declared = self.attr("decision_vars_func")(p, c);
    py::list names(declared.attr("get_var_names")());
    py::set whole = whole_number_names(declared);
    check_declared(g, pyomo_model, names);

    py::dict params = solver_params.is_none() ? py::dict() : py::dict(py::module_::import("builtins").attr("dict")(solver_params));
    if (!params.contains("PoolSolutions")) params["PoolSolutions"] = num_solutions;
    py::object limit = pick_time_limit({py::reinterpret_borrow<py::object>(time_limit),
                                        params.attr("get")("time_limit"), self.attr("time_limit")});
    params["time_limit"] = limit;
    py::object solver = self.attr("solver");
    if (solver.is_none()) solver = py::str("highs");

    py::object live_callback = py::none();
    if (PyObject_IsTrue(live_progress.ptr()) == 1 && equals(solver, py::str("gurobi"))) {
        bool maximise = equals(self.attr("sense"), py::int_(-1));
        live_callback = py::module_::import("tovarin.optimization.GurobiHooks").attr("LiveCallback")(limit, maximise);
    }

    py::cpp_function get_x(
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

    py::object solve = py::module_::import("tovarin.optimization.Solver.solver").attr("solve_pyomo_model");
    py::tuple result = solve(p, c, pyomo_model, solver, get_x, params, py::arg("live_callback") = live_callback);
    py::list xs;
    py::list obj_vals;
    for (py::handle solution : result[1]) {
        xs.append(solution[py::int_(0)]);
        obj_vals.append(solution[py::int_(2)]);
    }
    return py::module_::import("tovarin.optimization.Data")
        .attr("Data")(p, c, xs, obj_vals, py::none(), result[2]);
}

}  // namespace

TOVARIN_MODULE(Model, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Stand-in for the platform's user-front model: compile a Pyomo builder, optimize it through the "
              "solver front and get a Data result. No source capture, no tabu search.";

    import_names(m, "tovarin.utils.utils", {"assert_error"});
    ModuleGlobals g(m);
    py::object cls = make_class(m, "Model");
    add_method(cls, "__init__",
               [](py::object self, py::object key, py::object model_name, py::object solver) {
                   construct(self, key, model_name, solver);
               },
               py::arg("key"), py::arg("model_name"), py::arg("solver") = py::none());
    add_method(cls, "compile",
               [g](py::object self, py::object decision_vars_func, py::object pyomo_func, py::object obj_func,
                   py::object sense, py::object time_limit) {
                   compile(g, self, decision_vars_func, pyomo_func, obj_func, sense, time_limit);
               },
               py::kw_only(), py::arg("decision_vars_func"), py::arg("pyomo_func") = py::none(),
               py::arg("obj_func") = py::none(), py::arg("sense") = 1, py::arg("time_limit") = py::none());
    add_method(
        cls, "set_verbose",
        [g](py::object self, py::object v) {
            if (!is_integer(v)) {
                g.fail(cat("'verbose' must be an int, but got type ", type_text(v)));
                return;
            }
            py::setattr(self, "verbose", v);
        },
        py::arg("v"));
    add_method(cls, "optimize",
               [g](py::object self, py::object p, py::object num_solutions, py::object time_limit,
                   py::object solver_params, py::object live_progress) {
                   return optimize(g, self, p, num_solutions, time_limit, solver_params, live_progress);
               },
               py::arg("p"), py::arg("num_solutions") = 1, py::arg("time_limit") = py::none(),
               py::arg("solver_params") = py::none(), py::arg("live_progress") = false);
}
