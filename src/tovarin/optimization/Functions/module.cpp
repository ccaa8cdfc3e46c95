// Stand-in for the platform's tovarin.optimization.Functions, the module of
// the user's objective and builder objects. Importing it loads no Pyomo,
// torch or gurobipy: each class imports what it needs when it is used.
#include "bind/python/module.hpp"
#include "tovarin/optimization/Functions/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(Functions, m) {
    m.doc() = "Stand-in for the platform's objective-function module. Python_Objective_Function holds an "
              "objective and a decision-variable function as Python source, runs each source on first use "
              "(never at construction, copy or unpickling) and calls its first top-level function. "
              "Pyomo_Function(code, maximize) holds the source text of a user's Pyomo builder, runs it to build "
              "models and reads solutions back. Both texts are code: loading runs nothing, but use runs them, so "
              "a model file that carries one must be trusted like code. It reaches no service.";
    tovarin::functions::define_python_objective(m);
    tovarin::functions::define_pyomo_function(m);
}
