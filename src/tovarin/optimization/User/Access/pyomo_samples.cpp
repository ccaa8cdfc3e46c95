// Example Pyomo builders, each beside the Python objective it translates.
#include "bind/module.hpp"
#include "bind/prompt_examples.hpp"

constexpr const char* kPyomoSamplesDoc =
    "Example Pyomo builders, each beside the Python objective it translates, as prompt text.\n"
    "\n"
    "Reads pyomo_samples_enc.txt beside the module and unscrambles it, anew at each call. A text without its\n"
    "expected example code is still returned, after one failure record through tovarin.utils.utils.error_log.\n"
    "\n"
    "Returns:\n"
    "    str: the plain text of the collection.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: the file was never written (the build step writes it; `make prompts` in a checkout).\n"
    "    OSError or UnicodeDecodeError: the file cannot be read as UTF-8 text.";

TOVARIN_MODULE(pyomo_samples, m) {
    m.doc() = "get_pyomo_function_samples(): the example Pyomo builders, read from pyomo_samples_enc.txt.";
    tovarin::bind::define_example_loader(m, "get_pyomo_function_samples", "pyomo_samples_enc.txt",
                                         "model = pyo.ConcreteModel()", "Error in pyomo_samples", kPyomoSamplesDoc);
}
