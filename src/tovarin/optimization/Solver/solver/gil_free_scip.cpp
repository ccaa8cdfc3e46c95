// The SCIP library driven in-process (Pyomo's scip_direct over pyscipopt)
// solves without the GIL, so that the process's other threads run while it
// solves: pyscipopt's optimize() holds the GIL for the whole solve, its
// optimizeNogil() gives it up. Pyomo calls optimize() on the SCIP model its
// _create_solver_model returns; the solver object returns, in its place, a
// stand-in whose optimize() runs optimizeNogil() and which passes every
// other attribute on to the model.
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// Whether a Python plugin of pyscipopt (an event handler, a heuristic, a
// constraint handler...) is included in the model: pyscipopt keeps each in
// a list of the model's own (its plugins, its Benders subproblems), which
// the collector lists among the model's referents. Such a model solves with
// the GIL, as Pyomo would solve it; any other non-empty list there (the
// model's `data`) counts as one too. Pyomo's scip_direct includes none, nor
// does it send SCIP's messages to Python (redirectOutput, whose handler
// would run without the GIL).
bool holds_python_plugins(py::handle scip_model) {
    py::list referents = py::module_::import("gc").attr("get_referents")(scip_model);
    for (py::handle referent : referents)
        if (PyList_Check(referent.ptr()) && PyList_GET_SIZE(referent.ptr()) > 0) return true;
    return false;
}

py::object held_model(py::handle stand_in) { return stand_in.attr("__dict__")["_model"]; }

// Either way pyscipopt runs the solve in its own code: the call parks the
// thread should the interpreter exit meanwhile (gil.hpp).
py::object optimize_held_model(py::handle stand_in) {
    ExitWaits exit_waits;
    py::object scip_model = held_model(stand_in);
    const bool gil_free = py::hasattr(scip_model, "optimizeNogil") && !holds_python_plugins(scip_model);
    return call_parking_at_exit(scip_model.attr(gil_free ? "optimizeNogil" : "optimize"));
}

const py::object& gil_free_model_class() {
    return made_once([] {
        py::object cls = make_unlisted_class(py::str("tovarin.optimization.Solver.solver"), "GilFreeScipModel");
        add_method(
            cls, "__init__",
            [](py::handle self, py::object scip_model) { self.attr("__dict__")["_model"] = scip_model; },
            py::arg("scip_model"), "Stands in for a pyscipopt Model during Pyomo's solve.");
        add_method(
            cls, "__getattr__", [](py::handle self, py::str name) { return held_model(self).attr(name); },
            py::arg("name"), "The model's own attribute.");
        add_method(cls, "optimize", [](py::handle self) { return optimize_held_model(self); },
                   "Solves the model, without the GIL unless a Python plugin is included in it.");
        return cls;
    });
}

// What `function`, the class's _create_solver_model, makes for `owner`, the
// SCIP model in it replaced by its stand-in. Pyomo calls it back during the
// solve, and builds the SCIP model in it in Python, at length.
py::object made_with_stand_in(py::handle function, py::handle owner, const py::args& args,
                              const py::kwargs& kwargs) {
    ExitWaits exit_waits;
    py::list arguments;
    arguments.append(owner);
    for (py::handle argument : args) arguments.append(argument);
    py::object made = call_parking_at_exit(function, py::tuple(arguments), kwargs);
    if (!PyTuple_Check(made.ptr()) || py::len(made) == 0) return made;
    py::list parts = builtin("list")(made);
    parts[0] = gil_free_model_class()(parts[0]);
    return py::tuple(parts);
}

}  // namespace

void solve_scip_without_gil(py::handle opt) {
    if (!py::hasattr(opt, "_create_solver_model")) return;
    // The class's function and the object held weakly: an attribute of the
    // object that held it would keep it alive for ever.
    py::object function = py::type::of(opt).attr("_create_solver_model");
    py::object owner = py::weakref(opt);
    py::setattr(opt, "_create_solver_model",
                py::cpp_function([function, owner](py::args args, py::kwargs kwargs) {
                    return made_with_stand_in(function, owner(), args, kwargs);
                }));
}

}  // namespace tovarin::solver
