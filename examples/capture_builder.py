"""A user's Pyomo builder, spread over three files of their own folder, is
captured as one text, stored in a model file and solved.

    python examples/capture_builder.py build/knapsack.model
"""

import pathlib
import sys

from pyomo.environ import SolverFactory

from knapsack_instance import c, p, report
from tovarin.optimization.ModelBridge import PyomoModel, get_sense
from tovarin.optimization.SourceText import one_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "pyomo_builder"))
import knapsack  # noqa: E402  (the user's folder is on the path only now)

target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/knapsack.model")
print(f"sense={get_sense(one_file(knapsack.build))}")

pm = PyomoModel(0, "demo-key")
pm.compile(knapsack.build, True)
target.parent.mkdir(parents=True, exist_ok=True)
target.write_text(pm.to_string(), encoding="utf-8")

m = pm.get_pyomo_model(p, c, {})
SolverFactory("appsi_highs").solve(m)
x, _ = pm.get_x(p, c, m)
print(report(p, x))
