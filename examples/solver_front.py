"""The solver front: the three best packings of a small knapsack, found with
HiGHS and SCIP (solved again after a cut that forbids each packing found) and
with Gurobi (its solution pool in one optimisation)."""

import pyomo.environ as pyo

from tovarin.optimization.Solver.solver import solve_pyomo_model

VALUES = [13, 9, 21, 12, 36, 33, 35, 29, 18, 11, 36, 6]
WEIGHTS = [15, 16, 3, 17, 11, 10, 6, 13, 3, 3, 3, 20]
CAPACITY = 60
ITEMS = range(len(VALUES))


def knapsack():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(ITEMS, domain=pyo.Binary)
    m.capacity = pyo.Constraint(expr=sum(WEIGHTS[i] * m.x[i] for i in ITEMS) <= CAPACITY)
    m.value = pyo.Objective(expr=sum(VALUES[i] * m.x[i] for i in ITEMS), sense=pyo.maximize)
    return m


def get_x(p, c, model, opt=None):
    """Reads the packing back: from the Pyomo model, or on the Gurobi route
    from the pool solution Gurobi has selected."""
    if opt is None:
        return {"x": [round(pyo.value(model.x[i])) for i in ITEMS]}, None
    to_gurobi = opt._pyomo_var_to_solver_var_map
    return {"x": [round(to_gurobi[opt._pyomo_model.x[i]].Xn) for i in ITEMS]}, None


RUNS = [
    ("highs", {"PoolSolutions": 3, "time_limit": 10}),
    ("scip", {"PoolSolutions": 3, "time_limit": 10}),
    ("gurobi", {"PoolSolutions": 3, "PoolSearchMode": 2, "time_limit": 10, "OutputFlag": 0}),
]

for solver, params in RUNS:
    optimal, solutions, _ = solve_pyomo_model({}, {}, knapsack(), solver, get_x, params)
    values = [value for _, _, value in solutions]
    distinct = len({tuple(x["x"]) for x, _, _ in solutions})
    print(solver, optimal, values, distinct)
