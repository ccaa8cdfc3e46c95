// The check of metric code written by the language model, before any of it
// runs: the kit's source checker with the metric rules. Stand-in: the
// platform's own check may accept or refuse other code.
#include "bind/checks.hpp"
#include "bind/code_check.hpp"
#include "bind/globals.hpp"
#include "bind/text.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace tovarin::utils {

void define_metric_code(py::module_& m) {
    ModuleGlobals g(m);
    m.def(
        "check_func_code",
        [g](py::object source) {
            std::optional<std::string> reason =
                is_str(source) ? check_code(source, metric_rules())
                               : cat("the source must be a string, but got type ", type_text(source));
            if (reason) g.error("Metric code rejected: " + *reason);
        },
        py::arg("source"),
        "Checks metric code written by the language model before any of it runs.\n"
        "\n"
        "A static check, not a sandbox. Accepted: at most 100000 characters; at the top level only imports and\n"
        "function definitions; imports of numpy and math only; inside functions only assignments, expressions,\n"
        "return, if, for, while, try, raise, assert, pass, break, continue, del, def and imports; no name or\n"
        "attribute starting with '__' and none of eval, exec, compile, open, getattr, setattr, delattr, globals,\n"
        "locals, vars, input, breakpoint, exit, quit. A source that cannot be parsed passes, since nothing of it\n"
        "can run.\n"
        "\n"
        "Args:\n"
        "    source (str): the metric's source text.\n"
        "\n"
        "Returns:\n"
        "    None, when the source may run.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"Metric code rejected: <reason>\".");
}

}  // namespace tovarin::utils
