"""Helpers of the objective-bridge tests: the language-model service's
answers, the knapsack objective written in plain Python, its data and the
fields of a model."""

import pandas as pd

from source_support import EXAMPLES, KNAPSACK

KEY = "account-key-0123"
FIELDS = ("verbose", "key", "pyomo_func", "maximize", "python_code", "decision_vars_code")

VALID_CODE = """import pyomo.environ as pyo


def build(p, c):
    m = pyo.ConcreteModel()
    n = len(p["values"])
    m.take = pyo.Var(range(n), domain=pyo.Binary)
    m.value = pyo.Objective(expr=sum(float(p["values"][i]) * m.take[i] for i in range(n)), sense=pyo.maximize)
    m.weight = pyo.Constraint(expr=sum(float(p["weights"][i]) * m.take[i] for i in range(n)) <= c["capacity"])
    return m"""
OS_CODE = "import os\n" + VALID_CODE


def fenced(code):
    """An answer that carries the code in a Python code fence, as the service writes it."""
    return f"Here is the builder.\n\n```python\n{code}\n```\n\nIt declares the variable take."


VALID = fenced(VALID_CODE)
EMPTY = ""
OS = fenced(OS_CODE)

OBJECTIVE_FILES = {
    "knapsack_objective.py": (EXAMPLES / "objective_bridge" / "knapsack_objective.py").read_text(),
}


def p_val():
    """The one-row frame of the knapsack's two arrays."""
    return pd.DataFrame({"values": [KNAPSACK["p"]["values"]], "weights": [KNAPSACK["p"]["weights"]]})


def field_values(model):
    return [getattr(model, name) for name in FIELDS]


def assert_unchanged(model, before):
    """Every field still holds the very object it held."""
    for name, old, new in zip(FIELDS, before, field_values(model)):
        assert new is old, name


def chosen_line(p, x, value):
    chosen = [i for i, v in enumerate(x["take"]) if v > 0.5]
    return f"objective={value:g} chosen={chosen}"
