// Stand-in for the platform's objective-function module
// tovarin.optimization.Functions: the objective objects the system's searches
// and bridges are handed.
#include "bind/module.hpp"
#include "tovarin/optimization/Functions/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(Functions, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Stand-in for the platform's objective-function module. Python_Objective_Function holds an "
              "objective and a decision-variable function as Python source, runs each source on first use "
              "(never at construction, copy or unpickling) and calls its first top-level function. It "
              "reaches no service.";
    tovarin::functions::define_python_objective(m);
}
