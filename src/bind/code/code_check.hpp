// Room bind/code: code that came from outside or is carried in texts. The
// static checks and their allow-lists of names, the syntax-tree walk, code
// blocks in language-model answers and the prompt example files. Nothing
// here runs the code it looks at.
//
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
//     starting with "__", and no attribute starting with "_";
//   - no `from M import *`; a name imported from a listed module is on its
//     list (module_names);
//   - a name bound to a listed module (by `import M [as A]` or `from M
//     import sub`) is used only as the base of an attribute; each attribute
//     taken through a module is on that module's list and is never assigned
//     or deleted; every other attribute (taken on a value) is on
//     value_names when the set has one, else not on refused_values;
//   - no decorator, and no call inside a default argument or an annotation
//     (both run when the def runs);
//   - a top-level def whose positional parameters are exactly
//     entry_parameters (when any are named).
// A rule set may also allow only some statements (body_statements), refuse
// generators and async forms, and name the text its runner appends to the
// source (appended): then what is checked is what would run.
// A check passes only what it can see: accepted code still runs with the
// interpreter's full rights. It is a filter, not a sandbox.
#pragma once
#include "bind/code/code_names.hpp"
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
    // Empty: no def with particular parameters is needed.
    std::vector<std::string> entry_parameters;
    // The reason given when no top-level def takes entry_parameters.
    std::string missing_entry;
    Py_ssize_t max_chars = kCheckedCodeMaxChars;
    // The statements (ast class names) allowed anywhere; empty: any
    // statement but global and nonlocal below the top level.
    std::vector<std::string> body_statements;
    // Refuses yield, yield from, await and async comprehensions.
    bool refuse_generators = false;
    // The text the runner appends to the source before running it. A source
    // that the parser refuses then passes when the joined text is refused too,
    // since nothing of it can run; when the joined text parses (a backslash at
    // the end joins the two), the joined text is checked, its appended
    // statement exempt from the top-level rule.
    std::string appended;
    // Every module of allowed_modules, with the attributes code may use.
    const ModuleNames* module_names = nullptr;
    // The attributes allowed on values; null: all but refused_values.
    const NameSet* value_names = nullptr;
    const NameSet* refused_values = nullptr;
};

// The rules for a Pyomo model builder `build(p, c)`: imports of
// pyomo.environ, pyomo, numpy, math and itertools, each reached only through
// its modelling or numeric names.
const CodeRules& pyomo_builder_rules();
// The rules for a report metric `metric(p, c, x)`, run with
// "\n\noutput = metric(p, c, x)" appended: imports of numpy and math, reached
// only through their numeric names, and values only through their reading
// and computing methods; inside functions only assignments, expressions,
// return, if, for, while, try, raise, assert, pass, break, continue, del, def
// and imports.
const CodeRules& metric_rules();

// Nothing when the source passes, else the reason of the first failure in
// source order, naming its line and what broke the rule, e.g.
// "line 2: import of 'os' is not allowed". Never raises for any source (a
// KeyboardInterrupt passes).
std::optional<std::string> check_code(py::handle source, const CodeRules& rules);

}  // namespace tovarin::bind
