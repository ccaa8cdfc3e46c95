// Static checks of Python source that came from outside (a language-model
// service) before anything runs it. The source is only parsed, never
// compiled to code, run or imported. One rule set per kind of code; the
// rules every set shares:
//   - a str of at most max_chars characters that ast.parse accepts;
//   - the top level holds only `import`, `from ... import` and `def`;
//   - every import, at any depth, is `import M [as A]` or `from M import ...`
//     (no relative import) with M exactly one of allowed_modules;
//   - no `global` or `nonlocal`;
//   - none of forbidden_names as a name (read, written or deleted), a def
//     name, a parameter, or an imported name or alias;
//   - no name, def name, parameter, imported name or alias, or attribute
//     starting with "__";
//   - a top-level def whose positional parameters are exactly
//     entry_parameters.
// A check passes only what it can see: accepted code still runs with the
// interpreter's full rights. It is a filter, not a sandbox.
#pragma once
#include "bind/pch.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// The longest source any rule set accepts.
inline constexpr Py_ssize_t kCheckedCodeMaxChars = 100000;

struct CodeRules {
    std::vector<std::string> allowed_modules;
    std::vector<std::string> forbidden_names;
    std::vector<std::string> entry_parameters;
    // The reason given when no top-level def takes entry_parameters.
    std::string missing_entry;
    Py_ssize_t max_chars = kCheckedCodeMaxChars;
};

// The rules for a Pyomo model builder `build(p, c)`.
const CodeRules& pyomo_builder_rules();

// Nothing when the source passes, else the reason of the first failure in
// source order, naming its line and what broke the rule, e.g.
// "line 2: import of 'os' is not allowed". Never raises for any source (a
// KeyboardInterrupt passes).
std::optional<std::string> check_code(py::handle source, const CodeRules& rules);

}  // namespace tovarin::bind
