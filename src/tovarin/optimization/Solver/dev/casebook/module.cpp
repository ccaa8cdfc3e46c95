// The solver casebook: one test problem per solver that the user front can
// run, and test_solvers, which times each allowed one at 90 and at 2 seconds.
#include "bind/python/module.hpp"
#include "tovarin/optimization/Solver/dev/casebook/parts.hpp"

namespace py = pybind11;
using namespace tovarin;
using bind::ModuleGlobals;

namespace {

// Exposes the native casebook functions to Python, with their argument names and docstrings. When
// the module is imported, its body first binds the Python modules and classes that the native code
// needs as module attributes, then wraps the module in a ModuleGlobals and registers the
// functions, whose lambdas hold a copy of it. A call from Python therefore goes through a lambda
// that puts those globals in front of the caller's arguments. The builders of models and of
// decision variables share one signature and one registration helper, while tower_placement and
// test_solvers are registered directly.
constexpr const char* kBonminDoc =
    "\n    Simple convex MINLP:\n      x \u2208 [0,10], y \u2208 {0,1}\n      minimize (x - 4)^2 + 10*y\n"
    "      subject to x >= 2*y\n    ";
// The instance sets only the item count and the capacity; weights and values follow from the item
// index, so equal instances give equal models.
constexpr const char* kHighsDoc =
    "\n    A big linear knapsack:\n      p['numItems'] : number of items\n      p['capacity'] : knapsack capacity\n    ";
// The model also holds the constraint that the variables sum to at least 0, which its optimum
// meets with room to spare.
constexpr const char* kIpoptDoc = "\n    Large dense separable quadratic program:\n      p['numVars'] : dimensionality\n    ";

// The model puts a margin of 1e-6 on both distances: used points are kept at least z + 1e-6 apart,
// and a pair counts as closer than d from d - 1e-6 downwards.
constexpr const char* kCouenneDoc =
    "The point-placement test problem for Couenne, a nonconvex mixed-integer nonlinear model.\n"
    "\n"
    "Chooses which of maxPoints points in the square [0, sizeOfQ]^2 are used, keeping used points at least z\n"
    "apart with at most 4 pairs closer than d, and maximises the number of used points.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance; reads \"sizeOfQ\", \"maxPoints\", \"d\" and \"z\".\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    pyomo.environ.ConcreteModel: a new model.\n"
    "\n"
    "Raises:\n"
    "    KeyError: a missing instance entry.";
// Two calls with the same instance normally give different weights; a caller who needs a
// repeatable model seeds Python's random module before the call. num_vars = 4 takes 6 draws, one
// per pair.
constexpr const char* kScipDoc =
    "A random binary quadratic test problem for SCIP: maximise the sum of w[i, j] * v[i] * v[j].\n"
    "\n"
    "The weights w[i, j], i < j, are drawn from -1 to 1 with the standard random module (never seeded here).\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance; reads \"num_vars\".\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    pyomo.environ.ConcreteModel: a new model.\n"
    "\n"
    "Raises:\n"
    "    KeyError: a missing instance entry.";
// The fine map has 10 x size cells a side, so size = 2 means 400 fine cells, and one tower that
// leaves 30 of them short costs 100 + 30 = 130. The MemoryError is raised for fine sides above
// 2^31: size 214748364 still passes that test, 214748365 does not.
constexpr const char* kTowerPlacementDoc =
    "The tower-placement objective for the system's own solver: 100 per tower plus 1 per short fine cell.\n"
    "\n"
    "A fine cell is short when fewer towers cover it than desired_coverage asks; it is minimised.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): a tower-placement instance (tovarin.Demos.TowerPlacement.generate_P) with\n"
    "        \"size\" and the fine map \"desired_coverage\".\n"
    "    c (dict): the constants (not read).\n"
    "    x (dict): the solution; x[\"tower_placements\"] is the size x size 0/1 tower grid.\n"
    "\n"
    "Returns:\n"
    "    numpy.float64: the price of the placement.\n"
    "\n"
    "Raises:\n"
    "    KeyError: a missing instance or solution entry.\n"
    "    MemoryError: a size whose fine coverage map cannot fit in memory.";
// Only the placement flags are registered here; the Pyomo model's coordinates, distances, pair
// flags and q have no counterpart in this registry.
constexpr const char* kCouenneVarsDoc =
    "The decision variables of the Couenne problem.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance (reads \"maxPoints\").\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    tovarin.optimization.Bounds.DecisionVars: one binary variable \"pointUsed\" of maxPoints elements.";
// The continuous x of the Pyomo model is not registered, and the instance is not read at all.
constexpr const char* kBonminVarsDoc =
    "The decision variables of the Bonmin problem.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance.\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    tovarin.optimization.Bounds.DecisionVars: one binary variable \"y\" of one element.";
// Name and length match the Pyomo model's x, which is indexed from 0 to numItems - 1.
constexpr const char* kHighsVarsDoc =
    "The decision variables of the HiGHS knapsack.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance (reads \"numItems\").\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    tovarin.optimization.Bounds.DecisionVars: one binary variable \"x\" of numItems elements.";
constexpr const char* kScipVarsDoc =
    "The decision variables of the SCIP problem.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance (reads \"num_vars\").\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    tovarin.optimization.Bounds.DecisionVars: one binary variable \"v\" of num_vars elements.";
// The limits are written out both here and in demo_ipopt, so a change to one must be made to the
// other.
constexpr const char* kIpoptVarsDoc =
    "The decision variables of the Ipopt problem.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance (reads \"numVars\").\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    tovarin.optimization.Bounds.DecisionVars: one continuous variable \"x\" of numVars elements in [-5, 5].";
// The shape is that of the grid which tower_placement reads from its x argument under the same
// name.
constexpr const char* kTovarinVarsDoc =
    "The decision variables of the tower-placement problem.\n"
    "\n"
    "Args:\n"
    "    p (dict or pandas.Series): the instance (reads \"size\").\n"
    "    c (dict): the constants (not read).\n"
    "\n"
    "Returns:\n"
    "    tovarin.optimization.Bounds.DecisionVars: one binary variable \"tower_placements\" of shape (size,\n"
    "        size).";
constexpr const char* kTestSolversDoc =
    "Times every solver that this operating system allows on its own test problem, at 90 and then at 2 seconds.\n"
    "\n"
    "For each allowed name of \"scip\", \"tovarin\", \"couenne\", \"bonmin\", \"highs\" and \"ipopt\" it builds a\n"
    "user-front model of the solver's problem (the tower-placement objective for \"tovarin\", on the first row of\n"
    "tovarin.Demos.TowerPlacement.generate_P(n=20, size=10)), optimizes it twice and prints the elapsed time and\n"
    "the objective values of each run.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    Errors of the user front and of the solvers pass through unchanged.";

using Builder = py::object (*)(const ModuleGlobals&, py::object, py::object);

// A function of (p, c) bound to the module's globals.
void define_builder(py::module_& m, const ModuleGlobals& g, const char* name, Builder builder, const char* doc) {
    // Captures by value because the function outlives this call: g is copied and builder is a
    // plain function pointer. The arguments arrive by value as well, so they can be moved on into
    // the builder.
    auto call = [g, builder](py::object p, py::object c) { return builder(g, std::move(p), std::move(c)); };
    // Naming the arguments lets Python callers pass p and c by keyword; neither has a default, so
    // c must be given even to builders that ignore it.
    m.def(name, call, py::arg("p"), py::arg("c"), doc);
}

}  // namespace

TOVARIN_MODULE(casebook, m) {
    m.doc() = "Solver casebook for development: one small test problem per solver that the user front can run "
              "(SCIP, the system's own solver, Couenne, Bonmin, HiGHS, Ipopt), and test_solvers, which times each "
              "allowed one at 90 and at 2 seconds.";

    // The short names bound here are the keys the native code looks up: demo_couenne reads "math",
    // and the demo functions read "pyo". Renaming one breaks those lookups at call time, not at
    // import.
    bind::import_as(m, "math", "math");
    bind::import_as(m, "time", "time");
    bind::import_as(m, "pyomo.environ", "pyo");
    // The decision-variable builders call this class without arguments to start each new registry.
    bind::import_names(m, "tovarin.optimization.Bounds", {"DecisionVars"});
    bind::import_names(m, "tovarin.optimization.Model", {"Model"});
    bind::import_names(m, "tovarin.optimization.Solver.solver", {"get_allowed_solvers"});
    // tower_placement compares this binding with numpy itself: if a caller replaces np, the native
    // price shortcut is skipped and the sum goes through the replacement.
    bind::import_as(m, "numpy", "np");
    bind::import_as(m, "tovarin", "tovarin");

    // Made once and copied into each registered function, so they share the same module as their
    // source of globals.
    ModuleGlobals g(m);
    define_builder(m, g, "demo_couenne", casebook::demo_couenne, kCouenneDoc);
    define_builder(m, g, "demo_bonmin", casebook::demo_bonmin, kBonminDoc);
    define_builder(m, g, "demo_highs", casebook::demo_highs, kHighsDoc);
    define_builder(m, g, "demo_scip", casebook::demo_scip, kScipDoc);
    define_builder(m, g, "demo_ipopt", casebook::demo_ipopt, kIpoptDoc);
    // Takes the solution x as a third argument, which the Builder signature has no room for, so it
    // gets its own lambda instead of define_builder.
    m.def("tower_placement",
          [g](py::object p, py::object c, py::object x) {
              return casebook::tower_placement(g, std::move(p), std::move(c), std::move(x));
          },
          py::arg("p"), py::arg("c"), py::arg("x"), kTowerPlacementDoc);
    define_builder(m, g, "get_decision_vars_couenne", casebook::get_decision_vars_couenne, kCouenneVarsDoc);
    define_builder(m, g, "get_decision_vars_bonmin", casebook::get_decision_vars_bonmin, kBonminVarsDoc);
    define_builder(m, g, "get_decision_vars_highs", casebook::get_decision_vars_highs, kHighsVarsDoc);
    define_builder(m, g, "get_decision_vars_scip", casebook::get_decision_vars_scip, kScipVarsDoc);
    define_builder(m, g, "get_decision_vars_ipopt", casebook::get_decision_vars_ipopt, kIpoptVarsDoc);
    define_builder(m, g, "get_decision_vars_tovarin", casebook::get_decision_vars_tovarin, kTovarinVarsDoc);
    // The lambda returns nothing, which Python sees as None; it takes no arguments, so the globals
    // are its only input.
    m.def("test_solvers", [g]() { casebook::test_solvers(g); }, kTestSolversDoc);
}
