// The solver casebook: one test problem per solver that the user front can
// run, and test_solvers, which times each allowed one at 90 and at 2 seconds.
#include "bind/module.hpp"
#include "tovarin/optimization/Solver/dev/casebook/parts.hpp"

namespace py = pybind11;
using namespace tovarin;
using bind::ModuleGlobals;

namespace {

constexpr const char* kBonminDoc =
    "\n    Simple convex MINLP:\n      x \u2208 [0,10], y \u2208 {0,1}\n      minimize (x - 4)^2 + 10*y\n"
    "      subject to x >= 2*y\n    ";
constexpr const char* kHighsDoc =
    "\n    A big linear knapsack:\n      p['numItems'] : number of items\n      p['capacity'] : knapsack capacity\n    ";
constexpr const char* kIpoptDoc = "\n    Large dense separable quadratic program:\n      p['numVars'] : dimensionality\n    ";

using Builder = py::object (*)(const ModuleGlobals&, py::object, py::object);

// A function of (p, c) bound to the module's globals.
void define_builder(py::module_& m, const ModuleGlobals& g, const char* name, Builder builder,
                    const char* doc = nullptr) {
    auto call = [g, builder](py::object p, py::object c) { return builder(g, std::move(p), std::move(c)); };
    if (doc)
        m.def(name, call, py::arg("p"), py::arg("c"), doc);
    else
        m.def(name, call, py::arg("p"), py::arg("c"));
}

}  // namespace

TOVARIN_MODULE(casebook, m) {
    bind::import_as(m, "math", "math");
    bind::import_as(m, "time", "time");
    bind::import_as(m, "pyomo.environ", "pyo");
    bind::import_names(m, "tovarin.optimization.Bounds", {"DecisionVars"});
    bind::import_names(m, "tovarin.optimization.Model", {"Model"});
    bind::import_names(m, "tovarin.optimization.Solver.solver", {"get_allowed_solvers"});
    bind::import_as(m, "numpy", "np");
    bind::import_as(m, "tovarin", "tovarin");

    ModuleGlobals g(m);
    define_builder(m, g, "demo_couenne", casebook::demo_couenne);
    define_builder(m, g, "demo_bonmin", casebook::demo_bonmin, kBonminDoc);
    define_builder(m, g, "demo_highs", casebook::demo_highs, kHighsDoc);
    define_builder(m, g, "demo_scip", casebook::demo_scip);
    define_builder(m, g, "demo_ipopt", casebook::demo_ipopt, kIpoptDoc);
    m.def("tower_placement",
          [g](py::object p, py::object c, py::object x) {
              return casebook::tower_placement(g, std::move(p), std::move(c), std::move(x));
          },
          py::arg("p"), py::arg("c"), py::arg("x"));
    define_builder(m, g, "get_decision_vars_couenne", casebook::get_decision_vars_couenne);
    define_builder(m, g, "get_decision_vars_bonmin", casebook::get_decision_vars_bonmin);
    define_builder(m, g, "get_decision_vars_highs", casebook::get_decision_vars_highs);
    define_builder(m, g, "get_decision_vars_scip", casebook::get_decision_vars_scip);
    define_builder(m, g, "get_decision_vars_ipopt", casebook::get_decision_vars_ipopt);
    define_builder(m, g, "get_decision_vars_tovarin", casebook::get_decision_vars_tovarin);
    m.def("test_solvers", [g]() { casebook::test_solvers(g); });
}
