// Report metrics: ScoreFunction runs one metric source on a solution in a
// separate, limited process; generate_metric has the language model write
// one. The names a caller may patch (Chat, metric_samples, check_func_code,
// error_log, assert_error, error, info) are read from this module at each use.
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "tovarin/optimization/User/ScoreFunction/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(ScoreFunction, m) {
    m.doc() = "Report metrics: ScoreFunction runs a metric source written as metric(p, c, x) in a separate, "
              "contained process; generate_metric has the language model write one.";
    import_as(m, "numpy", "np");
    import_as(m, "traceback", "traceback");
    import_as(m, "copy", "copy");
    import_as(m, "re", "re");
    import_as(m, "json", "json");
    import_as(m, "textwrap", "textwrap");
    import_names(m, "tovarin.utils.utils", {"error", "assert_error", "info", "warning", "error_log", "check_func_code"});
    import_names(m, "tovarin.optimization.Chat", {"Chat"});
    import_names(m, "tovarin.optimization.User.Access", {"metric_samples"});
    ModuleGlobals g(m);
    tovarin::score::define_score_function(m, g);
    tovarin::score::define_generation(m, g);
}
