"""The user's Pyomo builder of the fine-tuning example: two yes/no choices b,
two whole numbers n that share a capacity of 12, and a share y in [0, 1],
maximising E = sum_j v_j b_j + 0.1 sum_i v_(2+i) n_i + v_4 y."""
import pyomo.environ as pyo


def build(p, c):
    v = [float(value) for value in p["v"]]
    m = pyo.ConcreteModel()
    m.b = pyo.Var(range(2), domain=pyo.Binary)
    m.n = pyo.Var(range(2), domain=pyo.Integers, bounds=(0, 10))
    m.y = pyo.Var(domain=pyo.Reals, bounds=(0.0, 1.0))
    m.cap = pyo.Constraint(expr=m.n[0] + m.n[1] <= 12)
    m.obj = pyo.Objective(expr=v[0] * m.b[0] + v[1] * m.b[1] + 0.1 * (v[2] * m.n[0] + v[3] * m.n[1]) + v[4] * m.y,
                          sense=pyo.maximize)
    return m


if __name__ == "__main__":
    m = build({"v": [3.0, -1.0, 2.0, 1.0, 0.5]}, {})
    pyo.SolverFactory("appsi_highs").solve(m)
    print(f"b={[round(m.b[j].value) for j in range(2)]} n={[round(m.n[i].value) for i in range(2)]} "
          f"y={m.y.value:g} E={pyo.value(m.obj):g}")
