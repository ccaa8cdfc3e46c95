"""A knapsack objective written in plain Python (objective_bridge/) is
translated into a Pyomo model by the language-model service, registered with
the maker's server and solved with HiGHS.

Needs a language-model service (TOVARIN_LLM_URL, its answer endpoint) and the
maker's server (TOVARIN_SERVER_HOST). The translated code is checked, then runs
in this process when the model is built.

    TOVARIN_LLM_URL=https://... TOVARIN_SERVER_HOST=... python examples/translate_objective.py

Without TOVARIN_LLM_URL it says so and stops.
"""

import os
import sys

import pandas as pd

from knapsack_instance import c, p
from objective_bridge.knapsack_objective import decision_vars, objective
from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
from tovarin.optimization.Solver.solver import solve_pyomo_model

if not os.environ.get("TOVARIN_LLM_URL"):
    print("skipped: no language-model service configured (set TOVARIN_LLM_URL and TOVARIN_SERVER_HOST)")
    sys.exit(0)

P_val = pd.DataFrame({"values": [p["values"]], "weights": [p["weights"]]})
model = ObjectiveBridgeModel(1, "demo-key")
if not model.compile(decision_vars, objective, c, True, P_val, False, 2, "highs"):
    print("no translation")
    sys.exit(2)

m = model.get_pyomo_model(p, c, {})
_optimal, solutions, _seconds = solve_pyomo_model(p, c, m, "highs", model.get_x, {"time_limit": 10})
x, _, obj_val = solutions[0]
chosen = [i for i, v in enumerate(x["take"]) if v > 0.5]
print(f"objective={obj_val:g} chosen={chosen}")
