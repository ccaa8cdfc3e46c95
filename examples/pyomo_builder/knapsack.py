import pyomo.environ as pyo
import knapsack_terms as terms
from knapsack_limits import weight_limit as limit


def build(p, c):
    m = pyo.ConcreteModel()
    n = len(p["values"])
    m.x = pyo.Var(range(n), domain=pyo.Binary)
    m.value = pyo.Objective(expr=terms.total(m.x, p["values"]), sense=pyo.maximize)
    m.cap = pyo.Constraint(expr=limit(m.x, p["weights"], c["capacity"]))
    return m
