"""The static check of translated Pyomo builders: _check_builder_source
against what a user would write to check the same code.

The other side is a plain-Python checker of the same rules: ast.parse, then
one ast.walk over the tree testing each node (below). A user who must vet
generated code before running it writes exactly that; the standard library
gives nothing faster, and ast.parse alone, with the collector running as it
runs for the user, is shown as the floor (the ratio to it is printed for
reference). The builder checked is generated, about 35,000 characters of 75
helper functions and a builder; both checkers must give the same verdict on
it and on a copy with a forbidden import (else exit 1). The three sides take
30 rounds in turns through timing.times_in_turns; the line's ratio is the
median of the rounds' ratios, the times printed the sides' medians.

Target: at least 1.3x faster than the plain checker, the check's own rules
being the most a user's walk would do. The figure when the target was set
was not recorded; 1.33-1.42 when it was first written down (1.19 once at
load 35)."""

import ast
import sys

from tovarin.optimization.ObjectiveBridge.utils import _check_builder_source

from timing import median_ratio, median_times, times_in_turns

TARGET = 1.3
RUNS = 30
FUNCTIONS = 75
MAX_CHARS = 100000
ALLOWED = {"pyomo.environ", "pyomo", "numpy", "math", "itertools"}
FORBIDDEN = {"eval", "exec", "compile", "open", "__import__", "globals", "locals", "vars", "getattr", "setattr",
             "delattr", "input", "breakpoint", "exit", "quit"}
NO_BUILDER = "no top-level function takes exactly the positional parameters (p, c)"


def helper(k):
    return f'''
def part_{k:02d}(m, p, c):
    n = len(p["values"])
    w = [float(v) * {k + 1} for v in p["weights"]]
    scale = lambda v, s={k}: v / (1.0 + s) if v > 0 else 0.0
    bound = max(1.0, math.sqrt(sum(w)) * scale(c["capacity"]))
    if {k} % 2 == 0:
        expr = sum(w[i] * m.take[i] for i in range(n))
    else:
        expr = sum(scale(v) * m.take[i] for i, v in enumerate(w))
    m.add_component("limit_{k:02d}", pyo.Constraint(expr=expr <= bound))
    return m
'''


def builder():
    parts = ["import math\nimport itertools\nimport numpy as np\nimport pyomo.environ as pyo\n"]
    parts += [helper(k) for k in range(FUNCTIONS)]
    calls = "\n".join(f"    part_{k:02d}(m, p, c)" for k in range(FUNCTIONS))
    parts.append(f'''
def build(p, c):
    m = pyo.ConcreteModel()
    n = len(p["values"])
    m.take = pyo.Var(range(n), domain=pyo.Binary)
{calls}
    m.value = pyo.Objective(expr=sum(float(v) * m.take[i] for i, v in enumerate(p["values"])), sense=pyo.maximize)
    return m
''')
    return "".join(parts)


def plain_check(source):
    """The same rules in plain Python: ast.parse, then ast.walk."""
    if not isinstance(source, str):
        return f"the code is not a str but {type(source)}"
    if len(source) > MAX_CHARS:
        return f"the code is longer than {MAX_CHARS} characters"
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        return f"line {e.lineno}: syntax error: {e.msg}"
    except ValueError as e:
        return f"the code cannot be parsed: {e}"
    except (RecursionError, MemoryError):
        return "the code is nested too deeply to be parsed"
    failures = []

    def note(node, what):
        span = tuple(getattr(node, field, None) or 0 for field in ("lineno", "col_offset", "end_lineno", "end_col_offset"))
        failures.append((span, len(failures), what))

    def name_rules(node, name):
        if name is None:
            return
        if name in FORBIDDEN:
            note(node, f"the name '{name}' is not allowed")
        if name.startswith("__"):
            note(node, f"names starting with '__' are not allowed ('{name}')")

    has_builder = False
    for statement in tree.body:
        if type(statement) not in (ast.Import, ast.ImportFrom, ast.FunctionDef):
            note(statement, "only imports and function definitions may stand at the top level")
        if type(statement) is ast.FunctionDef:
            names = [a.arg for a in statement.args.posonlyargs + statement.args.args]
            has_builder = has_builder or names == ["p", "c"]
    for node in ast.walk(tree):
        kind = type(node)
        if kind is ast.Import:
            for alias in node.names:
                if alias.name not in ALLOWED:
                    note(alias, f"import of '{alias.name}' is not allowed")
                name_rules(alias, alias.asname)
        elif kind is ast.ImportFrom:
            full = "." * node.level + (node.module or "")
            if node.level or node.module is None or full not in ALLOWED:
                note(node, f"import of '{full}' is not allowed")
            for alias in node.names:
                name_rules(alias, alias.name)
                name_rules(alias, alias.asname)
        elif kind in (ast.FunctionDef, ast.AsyncFunctionDef):
            name_rules(node, node.name)
        elif kind is ast.Global:
            note(node, "'global' is not allowed")
        elif kind is ast.Nonlocal:
            note(node, "'nonlocal' is not allowed")
        elif kind is ast.Name:
            name_rules(node, node.id)
        elif kind is ast.arg:
            name_rules(node, node.arg)
        elif kind is ast.Attribute and node.attr.startswith("__"):
            note(node, f"names starting with '__' are not allowed ('{node.attr}')")
    if failures:
        span, _, what = min(failures)
        return f"line {span[0]}: {what}"
    return None if has_builder else NO_BUILDER


def main():
    source = builder()
    marker = "def part_40(m, p, c):\n"
    with_os = source.replace(marker, marker + "    import os\n")
    verdicts = [(_check_builder_source(s), plain_check(s)) for s in (source, with_os)]
    print(f"builder of {len(source)} characters; verdicts {verdicts}")
    if verdicts[0] != (None, None) or verdicts[1][0] != verdicts[1][1] or verdicts[1][0] is None:
        print("the two checkers disagree")
        sys.exit(1)
    # The verdicts above were the warm-up of both checkers and of the parser.
    times = times_in_turns({"ours": lambda: _check_builder_source(source), "plain": lambda: plain_check(source),
                            "parse": lambda: ast.parse(source)}, RUNS)
    medians = median_times(times)
    ours, theirs, floor = medians["ours"], medians["plain"], medians["parse"]
    ratio = 1 / median_ratio(times, "ours", "plain")
    mark = "ok" if ratio >= TARGET else "BELOW TARGET"
    print(f"_check_builder_source {ours * 1e3:.2f} ms, plain ast.walk checker {theirs * 1e3:.2f} ms: "
          f"ratio = {ratio:.2f} (target >= {TARGET}: {mark})")
    print(f"ast.parse alone {floor * 1e3:.2f} ms: _check_builder_source / ast.parse = "
          f"{median_ratio(times, 'ours', 'parse'):.2f}")

if __name__ == "__main__":
    main()
