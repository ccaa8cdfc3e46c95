// Tuning a problem's constants: flat vectors of nested constants, their
// limits from a bounds mapping, and a randomised greedy coordinate search.
#include "bind/python/module.hpp"
#include "tovarin/optimization/Finetuning/TuningConstants/parts.hpp"

namespace py = pybind11;
using namespace tovarin;

TOVARIN_MODULE(TuningConstants, m) {
    m.doc() = "Constant tuning: constants as one float vector and back, their limits from a bounds mapping, and a "
              "greedy coordinate search within those limits.";

    bind::import_as(m, "numpy", "np");
    bind::import_as(m, "copy", "copy");
    bind::import_names(m, "tovarin.utils.utils", {"error", "assert_error", "info"});
    bind::import_as(m, "os", "os");
    bind::import_as(m, "json", "json");
    bind::import_as(m, "traceback", "traceback");
    bind::import_as(m, "re", "re");
    bind::import_as(m, "random", "random");
    bind::import_names(m, "tovarin.utils.utils", {"warning", "error_log"});

    const tuning::LoadTimeUtilities fixed{m.attr("assert_error"), m.attr("info")};
    bind::ModuleGlobals g(m);
    tuning::define_vectors(m, g, fixed);
    tuning::define_search(m, g, fixed);
}
