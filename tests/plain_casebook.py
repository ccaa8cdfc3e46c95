"""The solver casebook's builders and tower objective written in plain Python
and Pyomo: the reference of the casebook's tests and the baseline of
bench_casebook.py; and the tower coverage counted tower by tower with numpy,
the reference for maps too large for the literal loops."""
import math
import random

import numpy as np
import pyomo.environ as pyo


def demo_couenne(p, c):
    FeasibilityTol = 1e-6
    sizeOfQ = float(p["sizeOfQ"])
    maxPoints = int(p["maxPoints"])
    d = float(p["d"])
    z = float(p["z"])
    Mdist = 2 * sizeOfQ * math.sqrt(2)

    md = pyo.ConcreteModel()
    md.I = pyo.RangeSet(0, maxPoints - 1)
    md.L = pyo.Set(initialize=[0, 1])

    def pairs(md):
        return [(i, j) for i in md.I for j in md.I if i < j]

    md.PR = pyo.Set(dimen=2, initialize=pairs)
    md.points = pyo.Var(md.I, md.L, bounds=(0.0, sizeOfQ))
    md.pointUsed = pyo.Var(md.I, within=pyo.Binary)
    md.chk12 = pyo.Var(md.PR, within=pyo.Binary)
    md.chk_d = pyo.Var(md.PR, within=pyo.Binary)
    md.chk_ok = pyo.Var(md.PR, within=pyo.Binary)
    md.dist = pyo.Var(md.PR, within=pyo.NonNegativeReals)
    md.q = pyo.Var(domain=pyo.NonNegativeIntegers)

    md.chk12_lo = pyo.Constraint(md.PR, rule=lambda md, i, j: md.chk12[i, j] >= md.pointUsed[i] + md.pointUsed[j] - 1)
    md.chk12_hi1 = pyo.Constraint(md.PR, rule=lambda md, i, j: md.chk12[i, j] <= md.pointUsed[i])
    md.chk12_hi2 = pyo.Constraint(md.PR, rule=lambda md, i, j: md.chk12[i, j] <= md.pointUsed[j])
    md.dist_sq = pyo.Constraint(
        md.PR, rule=lambda md, i, j: md.dist[i, j] ** 2
        == (md.points[i, 0] - md.points[j, 0]) ** 2 + (md.points[i, 1] - md.points[j, 1]) ** 2)
    md.rule1 = pyo.Constraint(
        md.PR, rule=lambda md, i, j: md.dist[i, j] + Mdist * (1 - md.chk12[i, j]) >= z + FeasibilityTol)
    md.chk_d_up = pyo.Constraint(
        md.PR, rule=lambda md, i, j: md.dist[i, j] <= (d - FeasibilityTol) + Mdist * (1 - md.chk_d[i, j]))
    md.chk_d_lo = pyo.Constraint(
        md.PR, rule=lambda md, i, j: md.dist[i, j] >= (d + FeasibilityTol) - Mdist * md.chk_d[i, j])
    md.chk_ok_lo = pyo.Constraint(md.PR, rule=lambda md, i, j: md.chk_ok[i, j] >= md.chk12[i, j] + md.chk_d[i, j] - 1)
    md.chk_ok_hi1 = pyo.Constraint(md.PR, rule=lambda md, i, j: md.chk_ok[i, j] <= md.chk12[i, j])
    md.chk_ok_hi2 = pyo.Constraint(md.PR, rule=lambda md, i, j: md.chk_ok[i, j] <= md.chk_d[i, j])
    md.ct_qeq = pyo.Constraint(expr=md.q == pyo.quicksum(md.chk_ok[i, j] for (i, j) in md.PR))
    md.ct_qmax = pyo.Constraint(expr=md.q <= 4)
    md.obj = pyo.Objective(expr=pyo.quicksum(md.pointUsed[i] for i in md.I), sense=pyo.maximize)
    return md


def demo_bonmin(p, c):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(bounds=(0, 10))
    m.y = pyo.Var(within=pyo.Binary)
    m.coupling = pyo.Constraint(expr=m.x >= 2 * m.y)
    m.obj = pyo.Objective(expr=(m.x - 4) ** 2 + 10 * m.y, sense=pyo.minimize)
    return m


def demo_highs(p, c):
    N = int(p["numItems"])
    C = float(p["capacity"])
    weights = [(i % 37) + 1 for i in range(N)]
    values = [((N - i) % 50) + 10 for i in range(N)]
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(0, N - 1)
    m.x = pyo.Var(m.I, within=pyo.Binary)
    m.cap = pyo.Constraint(expr=pyo.quicksum(weights[i] * m.x[i] for i in m.I) <= C)
    m.obj = pyo.Objective(expr=pyo.quicksum(values[i] * m.x[i] for i in m.I), sense=pyo.maximize)
    return m


def demo_scip(p, c):
    N = int(p["num_vars"])
    weights = {}
    for i in range(N):
        for j in range(i + 1, N):
            weights[(i, j)] = random.random() * 2 - 1
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(0, N - 1)
    m.v = pyo.Var(m.I, within=pyo.Binary)
    m.obj = pyo.Objective(expr=sum(weights[i, j] * m.v[i] * m.v[j] for (i, j) in weights), sense=pyo.maximize)
    return m


def demo_ipopt(p, c):
    n = int(p["numVars"])
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(0, n - 1)
    m.x = pyo.Var(m.I, bounds=(-5.0, 5.0))
    m.obj = pyo.Objective(expr=pyo.quicksum((m.x[i] - (i % 3 + 1)) ** 2 for i in m.I))
    m.sum_pos = pyo.Constraint(expr=pyo.quicksum(m.x[i] for i in m.I) >= 0.0)
    return m


def tower_placement(p, c, x):
    """The literal loops: about fine_size squared distances per tower."""
    desired_coverage = p["desired_coverage"]
    size = int(p["size"])
    grid = x["tower_placements"]
    fine_size = size * 10
    tower_positions = []
    for i in range(size):
        for j in range(size):
            if grid[i][j] == 1:
                tower_positions.append((i * 10 + 5, j * 10 + 5))
    coverage = np.zeros((fine_size, fine_size))
    for i in range(fine_size):
        for j in range(fine_size):
            for tower_x, tower_y in tower_positions:
                distance = np.sqrt((i - tower_x) ** 2 + (j - tower_y) ** 2)
                if distance <= 40:
                    coverage[i][j] += 1
    insufficient_cell_coverage = np.zeros((fine_size, fine_size))
    for i in range(fine_size):
        for j in range(fine_size):
            if coverage[i][j] < desired_coverage[i][j]:
                insufficient_cell_coverage[i][j] = 1
    total_towers = np.sum(grid)
    return 100 * total_towers + np.sum(insufficient_cell_coverage)


REACH = 40  # fine cells: a tower covers the points within this distance


def windowed_coverage(grid, size):
    """The fine coverage counts of the towers (the cells equal to 1) in the
    leading size x size block of grid: each tower adds its disc of reach into
    the window of fine cells around it."""
    fine_size = size * 10
    offsets = np.arange(-REACH, REACH + 1)
    disc = offsets[:, None] ** 2 + offsets[None, :] ** 2 <= REACH * REACH
    coverage = np.zeros((fine_size, fine_size))
    for row, column in zip(*np.nonzero(np.asarray(grid, dtype=np.float64)[:size, :size] == 1)):
        tx, ty = row * 10 + 5, column * 10 + 5
        x0, x1 = max(tx - REACH, 0), min(tx + REACH + 1, fine_size)
        y0, y1 = max(ty - REACH, 0), min(ty + REACH + 1, fine_size)
        coverage[x0:x1, y0:y1] += disc[x0 - tx + REACH:x1 - tx + REACH, y0 - ty + REACH:y1 - ty + REACH]
    return coverage
