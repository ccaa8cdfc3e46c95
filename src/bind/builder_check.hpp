// The one static check of Python source that came from outside (the language
// model) before anything runs it: an allow-list over the syntax tree, with one
// rule set per kind of code. It is a check, not a sandbox: code that passes
// still runs with the rights of the process that runs it.
#pragma once
#include "bind/pch.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace tovarin::bind {
namespace py = pybind11;

// The longest source either rule set reads.
inline constexpr std::size_t source_length_limit = 100000;

enum class SourceProfile {
    // A Pyomo builder: imports of pyomo, pyomo.environ, numpy, math and
    // itertools; any statement inside functions except global and nonlocal;
    // a top-level def whose positional parameters are exactly p, c. Source
    // that does not parse is refused.
    pyomo_builder,
    // A report metric: imports of numpy and math; inside functions only
    // assignments, expressions, return, if, for, while, try, raise, assert,
    // pass, break, continue, del, def and imports; no async form, yield or
    // await. Source that does not parse passes when the metric runner's call
    // line cannot complete it either (nothing of it can run); when the
    // source with that line appended parses, that text is what gets checked.
    metric,
};

// The text appended to a metric's source to call it.
inline constexpr const char* metric_call_line = "\n\noutput = metric(p, c, x)";

// None when the source passes the profile's rules, else the reason, naming
// the line and the rule ("line 1: import of 'os' is not allowed"). A non-str
// gives "the source must be a string, but got type <class 'int'>". Errors of
// the interpreter other than the parser's refusals pass unchanged.
std::optional<std::string> check_source(py::handle source, SourceProfile profile);

}  // namespace tovarin::bind
