"""The market-split instance the progress examples solve: 4 rows of 40 binaries
whose weighted sums should each hit half the row total. Hard enough that Gurobi
is still busy after a few seconds, so the progress callbacks have work to show.
"""
import numpy as np

ROWS, COLUMNS = 4, 40


def instance(seed=0):
    """p: coefficients `a` (rows x columns, 0..99) and targets `b` (half each row sum, rounded down)."""
    a = np.random.default_rng(seed).integers(0, 100, size=(ROWS, COLUMNS))
    return {"a": a, "b": a.sum(axis=1) // 2}


def pyomo_model(p, c=None):
    """The instance as a Pyomo model: binaries `x`, slacks `s_plus`, `s_minus`, minimise the total slack."""
    import pyomo.environ as pyo

    a, b = p["a"], p["b"]
    rows, columns = range(a.shape[0]), range(a.shape[1])
    m = pyo.ConcreteModel()
    m.x = pyo.Var(columns, domain=pyo.Binary)
    m.s_plus = pyo.Var(rows, domain=pyo.NonNegativeReals)
    m.s_minus = pyo.Var(rows, domain=pyo.NonNegativeReals)
    m.rows = pyo.Constraint(
        rows,
        rule=lambda m, i: sum(int(a[i, j]) * m.x[j] for j in columns) + m.s_plus[i] - m.s_minus[i] == int(b[i]),
    )
    m.obj = pyo.Objective(expr=sum(m.s_plus[i] + m.s_minus[i] for i in rows), sense=pyo.minimize)
    return m


def gurobi_model(p, feasibility=False):
    """The instance in gurobipy (Threads 1, OutputFlag 0). With `feasibility`, the rows stay hard equalities
    without slacks, the objective maximises the number of chosen columns, and heuristics are off."""
    import gurobipy as gp
    from gurobipy import GRB

    a, b = p["a"], p["b"]
    rows, columns = range(a.shape[0]), range(a.shape[1])
    m = gp.Model("market_split")
    m.Params.OutputFlag = 0
    m.Params.Threads = 1
    x = m.addVars(columns, vtype=GRB.BINARY, name="x")
    if feasibility:
        for i in rows:
            m.addConstr(gp.quicksum(int(a[i, j]) * x[j] for j in columns) == int(b[i]))
        m.setObjective(gp.quicksum(x[j] for j in columns), GRB.MAXIMIZE)
        m.Params.Heuristics = 0
    else:
        s_plus = m.addVars(rows, lb=0.0, name="s_plus")
        s_minus = m.addVars(rows, lb=0.0, name="s_minus")
        for i in rows:
            m.addConstr(gp.quicksum(int(a[i, j]) * x[j] for j in columns) + s_plus[i] - s_minus[i] == int(b[i]))
        m.setObjective(gp.quicksum(s_plus[i] + s_minus[i] for i in rows), GRB.MINIMIZE)
    m.update()
    return m


def declared_vars(p, c=None):
    """The decision variables a user declares for the instance: the binaries `x`."""
    from tovarin.optimization.Bounds import DecisionVars

    x = DecisionVars()
    x.add_binary_vars("x", p["a"].shape[1])
    return x


def get_x(p, c, model, opt=None):
    """Reads the chosen columns back from a solved Pyomo model, or through Gurobi's persistent solver object from
    the pool solution that SolutionNumber selects."""
    if opt is None:
        values = [model.x[j].value for j in model.x]
    else:
        solver_vars = opt._pyomo_var_to_solver_var_map
        values = [solver_vars[opt._pyomo_model.x[j]].Xn for j in opt._pyomo_model.x]
    if any(v is None for v in values):
        return None, None
    x = {"x": np.round(np.array(values, dtype=float))}
    return x, x


def total_slack(p, c, x):
    """The objective of a solution: how far the rows miss their targets in total."""
    return int(np.abs(p["a"] @ x["x"] - p["b"]).sum())


if __name__ == "__main__":
    p = instance()
    print(f"market split: {ROWS} rows x {COLUMNS} binaries, targets {p['b'].tolist()}, "
          f"{len(declared_vars(p).get_var_names())} declared variable(s)")
