// The check of metric code written by the language model, before any of it
// runs: the kit's source checker with the metric rules. Stand-in: the
// platform's own check may accept or refuse other code.
#include "bind/python/checks.hpp"
#include "bind/code/code_check.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace tovarin::utils {

// Adds check_func_code to the module, a gate that takes metric source and runs none of it. The
// source becomes an optional reason: a value that is not a string gets a reason naming its type,
// while a string goes to check_code with the metric rules. A reason, if there is one, is reported
// through the module's error call; without one the function ends and Python gets None.
void define_metric_code(py::module_& m) {
    // The lambda below copies g, because Python calls it long after this function's locals are
    // gone.
    ModuleGlobals g(m);
    m.def(
        "check_func_code",
        [g](py::object source) {
            // An empty optional means accepted. The type test comes first, so a wrong argument
            // such as 5 is rejected along the same path as bad code, and check_code is handed
            // strings only.
            std::optional<std::string> reason =
                is_str(source) ? check_code(source, metric_rules())
                               : cat("the source must be a string, but got type ", type_text(source));
            if (reason) g.error("Metric code rejected: " + *reason);
        },
        py::arg("source"),
        "Checks metric code written by the language model before any of it runs.\n"
        "\n"
        "A static check: the metric process holds what it misses. Accepted: at most 100000 characters; at the\n"
        "top level only imports and function definitions; imports of numpy and math only, used only through a\n"
        "fixed list of their numeric names (numpy.linalg and numpy.random included), never with import * or as\n"
        "a value of their own; on values only their reading and computing methods (no files, raw memory or\n"
        "frames); inside functions only assignments, expressions, return, if, for, while, try, raise, assert,\n"
        "pass, break, continue, del, def and imports; no decorators and no calls in defaults or annotations; no\n"
        "name or attribute starting with '__', no attribute starting with '_', and none of eval, exec, compile,\n"
        "open, getattr, setattr, delattr, globals, locals, vars, input, breakpoint, exit, quit, help, license,\n"
        "copyright, credits. A source that cannot be parsed passes, since nothing of it can run.\n"
        "\n"
        "Args:\n"
        "    source (str): the metric's source text.\n"
        "\n"
        "Returns:\n"
        "    None, when the source may run.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"Metric code rejected: <reason>\", the reason\n"
        "        naming the line and what broke a rule.");
}

}  // namespace tovarin::utils
