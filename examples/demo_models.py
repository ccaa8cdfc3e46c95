"""Decision variables and Pyomo builders for the tour and the shift-roster
demos, shared by the examples and the tests; run by itself it solves one roster.

Each builder takes an instance p (a dict or a table row) and the model's
constants c, the way the user front's Model calls them back."""

import numpy as np
import pyomo.environ as pyo

from tovarin.optimization.Bounds import DecisionVars

WEEKEND = (5, 6, 12, 13)
DAYS, EMPLOYEES = 14, 5


def selected_cities(p):
    """The cities of p marked 1, in ascending order."""
    return [int(i) for i in np.flatnonzero(np.asarray(p["cities"]) == 1)]


def tour_vars(p, c):
    """x[k, t] = 1 when the k-th selected city is visited at position t."""
    # DecisionVars takes Python ints only.
    n = int((np.asarray(p["cities"]) == 1).sum())
    x = DecisionVars()
    x.add_binary_vars("x", (n, n))
    return x


def tour_builder(p, c):
    """The shortest closed tour through the selected cities of p under the
    assumed durations c["duration"]; z[k, l, t] is 1 when the tour goes from
    the k-th to the l-th selected city after position t."""
    cities = selected_cities(p)
    n = len(cities)
    d = np.asarray(c["duration"])
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(n), range(n), domain=pyo.Binary)
    m.z = pyo.Var(range(n), range(n), range(n), domain=pyo.NonNegativeReals)
    m.one_position = pyo.Constraint(range(n), rule=lambda m, k: sum(m.x[k, t] for t in range(n)) == 1)
    m.one_city = pyo.Constraint(range(n), rule=lambda m, t: sum(m.x[k, t] for k in range(n)) == 1)
    # The tour starts at the first selected city: its rotations are the same tour.
    m.start = pyo.Constraint(expr=m.x[0, 0] == 1)
    m.leg = pyo.Constraint(range(n), range(n), range(n),
                           rule=lambda m, k, l, t: m.z[k, l, t] >= m.x[k, t] + m.x[l, (t + 1) % n] - 1)
    m.objective = pyo.Objective(
        expr=sum(float(d[cities[k]][cities[l]]) * m.z[k, l, t] for k in range(n) for l in range(n) for t in range(n)),
        sense=pyo.minimize)
    return m


def roster_vars(p, c):
    """schedule[d, e] = 1 when employee e works on day d."""
    x = DecisionVars()
    x.add_binary_vars("schedule", (DAYS, EMPLOYEES))
    return x


def roster_builder(p, c):
    """Every day staffed with at least its minimum, every employee working
    exactly its days, as few staff-days on weekends as possible."""
    need = [int(v) for v in p["min_employees"]]
    days = [int(v) for v in p["working_days_per_employee"]]
    m = pyo.ConcreteModel()
    m.schedule = pyo.Var(range(DAYS), range(EMPLOYEES), domain=pyo.Binary)
    m.staffed = pyo.Constraint(range(DAYS),
                               rule=lambda m, d: sum(m.schedule[d, e] for e in range(EMPLOYEES)) >= need[d])
    m.workload = pyo.Constraint(range(EMPLOYEES),
                                rule=lambda m, e: sum(m.schedule[d, e] for d in range(DAYS)) == days[e])
    m.objective = pyo.Objective(expr=sum(m.schedule[d, e] for d in WEEKEND for e in range(EMPLOYEES)),
                                sense=pyo.minimize)
    return m


def roster_is_feasible(p, schedule):
    """Whether a 14 x 5 schedule meets the day minimums and working days of p."""
    s = np.asarray(schedule)
    return (s.shape == (DAYS, EMPLOYEES) and bool(np.isin(s, (0, 1)).all())
            and bool((s.sum(axis=1) >= np.asarray(p["min_employees"])).all())
            and bool((s.sum(axis=0) == np.asarray(p["working_days_per_employee"])).all()))


if __name__ == "__main__":
    from tovarin.Demos import ShiftRoster

    p = ShiftRoster.generate_P(1).iloc[0]
    m = roster_builder(p, {})
    pyo.SolverFactory("appsi_highs").solve(m)
    schedule = [[round(m.schedule[d, e].value) for e in range(EMPLOYEES)] for d in range(DAYS)]
    print(f"roster: feasible {roster_is_feasible(p, schedule)}, weekend staff-days {round(pyo.value(m.objective))}")
