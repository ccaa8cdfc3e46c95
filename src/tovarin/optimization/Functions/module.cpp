// Stand-in for the platform's tovarin.optimization.Functions, the module of
// the user's objective and builder objects. Importing it loads no Pyomo,
// torch or gurobipy: each class imports what it needs when it is used.
#include "bind/module.hpp"
#include "tovarin/optimization/Functions/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(Functions, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Stand-in for the platform's objective-function module. Pyomo_Function(code, maximize) holds the "
              "source text of a user's Pyomo builder, runs it to build models and reads solutions back. A "
              "builder text is code: loading it runs nothing, but evaluate() runs it, so a model file that "
              "carries one must be trusted like code.";
    tovarin::functions::define_pyomo_function(m);
}
