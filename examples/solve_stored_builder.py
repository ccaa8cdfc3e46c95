"""A model file written by capture_builder.py is solved where the user's
builder folder cannot be imported: the file carries all the code it needs.
The file's code runs here, so solve only model files you trust as code.

    python examples/solve_stored_builder.py build/knapsack.model
"""

import importlib.util
import pathlib
import sys

from pyomo.environ import SolverFactory

from knapsack_instance import c, p, report
from tovarin.optimization.ModelBridge import PyomoModel

source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/knapsack.model")
pm = PyomoModel(0, "demo-key")
pm.load_from_string(source.read_text(encoding="utf-8"))
print(f"helpers importable: {importlib.util.find_spec('knapsack_terms') is not None}")

m = pm.get_pyomo_model(p, c, {})
SolverFactory("appsi_highs").solve(m)
x, _ = pm.get_x(p, c, m)
print(report(p, x))
