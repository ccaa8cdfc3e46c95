"""Capturing a Pyomo builder that reaches 40 helper functions in 20 modules of a
user's folder: one_file against reading the same 41 sources with
inspect.getsource and nothing else (no parsing, no import selection).

The other side is the least a user must do by hand to ship the same code:
fetch the source of every function the builder needs, already knowing which
they are; one_file also finds them, keeps only the imports they use and
checks the result builds the same model in a process of its own. The two
take turns, twenty rounds; the best counts.

Target: one_file at most 4 times the bare reading (2.78 when this header was
written, under a machine load of about 20 on 8 cores).
"""

import importlib
import inspect
import json
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

from tovarin.optimization.SourceText import one_file

from timing import best_in_turns

TARGET = 4.0
MODULES = 20
RUNS = 20


def helper_module(k):
    return textwrap.dedent(
        f"""\
        import math
        import numpy as np
        import pyomo.environ as pyo


        def _scale_{k:02d}(i):
            return math.sqrt(abs(i) + {k}) / (1.0 + {k})


        def term_{k:02d}(x, i):
            \"\"\"The left-hand side of constraint {k}.\"\"\"
            return _scale_{k:02d}(i) * x[i] + x[(i + 1) % len(x)]


        def unused_a_{k:02d}(v):
            a = np.asarray(v)
            b = a * 2
            return float(b.sum())


        def unused_b_{k:02d}(v):
            total = 0
            for j in range(10):
                total += j * v
            return total


        def unused_c_{k:02d}(m):
            m.extra = pyo.Var()
            return m


        def unused_d_{k:02d}(v):
            if v > 0:
                return math.log(v)
            return 0.0
        """
    )


def builder_module():
    lines = ["import pyomo.environ as pyo"]
    lines += [f"import h{k:02d}" for k in range(10)]
    names = {}
    for k in range(10, MODULES):
        if k in (11, 12):
            names[k] = f"t{k}"
            lines.append(f"from h{k} import term_{k} as t{k}")
        else:
            names[k] = f"term_{k}"
            lines.append(f"from h{k} import term_{k}")
    lines += ["", "", "def build(p, c):", "    m = pyo.ConcreteModel()", '    n = p["n"]',
              '    m.x = pyo.Var(range(n), bounds=(0, c["ub"]))']
    for k in range(MODULES):
        call = f"h{k:02d}.term_{k:02d}(m.x, {k})" if k < 10 else f"{names[k]}(m.x, {k})"
        lines.append(f'    m.c{k:02d} = pyo.Constraint(expr={call} <= c["cap"])')
    lines += ["    m.obj = pyo.Objective(expr=sum(m.x[i] for i in range(n)), sense=pyo.maximize)", "    return m", ""]
    return "\n".join(lines)


def counts_in_child(text, p, c):
    """Variable and constraint counts of the model the text builds, where the
    user's folder cannot be imported."""
    code = textwrap.dedent(
        f"""
        import json, sys
        import pyomo.environ as pyo
        namespace = {{}}
        exec(sys.stdin.read(), namespace)
        m = namespace["build"]({p!r}, {c!r})
        print(json.dumps([len(list(m.component_data_objects(pyo.Var))),
                          len(list(m.component_data_objects(pyo.Constraint)))]))
        """
    )
    with tempfile.TemporaryDirectory() as elsewhere:
        done = subprocess.run([sys.executable, "-c", code], input=text, capture_output=True, text=True,
                              cwd=elsewhere, timeout=300, check=True)
    return json.loads(done.stdout)


def main():
    import pyomo.environ as pyo

    with tempfile.TemporaryDirectory() as folder:
        for k in range(MODULES):
            Path(folder, f"h{k:02d}.py").write_text(helper_module(k))
        Path(folder, "builder.py").write_text(builder_module())
        sys.path.insert(0, folder)
        try:
            builder = importlib.import_module("builder")
            helpers = [importlib.import_module(f"h{k:02d}") for k in range(MODULES)]
            objects = [builder.build]
            for k, mod in enumerate(helpers):
                objects += [getattr(mod, f"term_{k:02d}"), getattr(mod, f"_scale_{k:02d}")]

            def baseline():
                return "\n\n".join(inspect.getsource(o) for o in objects)

            text, plain = one_file(builder.build), baseline()
            best = best_in_turns({"one_file": lambda: one_file(builder.build), "getsource": baseline}, RUNS)
            ours, theirs = best["one_file"], best["getsource"]

            p, c = {"n": MODULES}, {"ub": 1.0, "cap": 3.0}
            m = builder.build(p, c)
            expected = [len(list(m.component_data_objects(pyo.Var))),
                        len(list(m.component_data_objects(pyo.Constraint)))]
        finally:
            sys.path.remove(folder)
            for name in ["builder"] + [f"h{k:02d}" for k in range(MODULES)]:
                sys.modules.pop(name, None)

    ratio = ours / theirs
    mark = "ok" if ratio <= TARGET else "BELOW TARGET"
    print(f"one_file {ours * 1e3:.2f} ms, inspect.getsource of the same 41 objects {theirs * 1e3:.2f} ms: "
          f"ratio = {ratio:.2f} (target <= {TARGET}: {mark})")
    print(f"text sizes: captured {len(text.encode())} bytes, plain sources {len(plain.encode())} bytes")
    built = counts_in_child(text, p, c)
    assert built == expected, f"the captured text builds {built}, the builder {expected}"
    print(f"the captured text builds {built[0]} variables and {built[1]} constraints detached, as the builder does")


if __name__ == "__main__":
    main()
