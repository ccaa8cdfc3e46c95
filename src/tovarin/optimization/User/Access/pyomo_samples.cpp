// Example Pyomo builders, each beside the Python objective it translates.
#include "bind/python/module.hpp"
#include "bind/code/prompt_examples.hpp"

TOVARIN_MODULE(pyomo_samples, m) {
    m.doc() = "get_pyomo_function_samples(): the example Pyomo builders, read from pyomo_samples_enc.txt.";
    tovarin::bind::define_example_loader(
        m, "get_pyomo_function_samples", "pyomo_samples_enc.txt", "model = pyo.ConcreteModel()",
        "Error in pyomo_samples",
        "Example Pyomo builders, each beside the Python objective it translates, as prompt text.");
}
