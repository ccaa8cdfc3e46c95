"""Whole runs of the compiled tabu search against recorded ones: every state
the search evaluates, in order, its result and the working arrays it leaves
behind, for settings that reach restarts, diversification, earlier results
and every variable type. The random draws come from a seeded generator and
the clock counts evaluations, so a run is the same on every machine; a change
to any move, trial or draw changes its record."""
import hashlib
import importlib
import time

import numpy as np
import pytest
from conftest import search_folder_at
from numba import njit

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

# Sums, products, squares and absolute values of exactly stored numbers
# only: the same bits on every machine. "flat" rounds the value to halves,
# which makes ties.
OBJECTIVE = '''
def mixed(p, c, x):
    b = x["b"]
    m = x["m"]
    w = x["w"]
    k = x["k"]
    trace = p["trace"]
    row = int(p["count"][0])
    p["count"][0] += 1.0
    if row < trace.shape[0]:
        q = 0
        for v in b.ravel():
            trace[row, q] = v
            q += 1
        for v in m.ravel():
            trace[row, q] = v
            q += 1
        for v in w.ravel():
            trace[row, q] = v
            q += 1
        for v in k.ravel():
            trace[row, q] = v
            q += 1
    value = 0.0
    for i in range(2):
        for j in range(3):
            value += p["gain"][i, j] * b[i, j]
    for j in range(3):
        value += 0.25 * (m[0, j] - 3.0) ** 2 - 1.5 * abs(m[0, j] + 1.0)
    for i in range(2):
        for j in range(2):
            value += (w[i, j] - p["target"][i, j]) ** 2 - 0.5 * abs(w[i, j])
    for j in range(4):
        value += abs(k[0, j] - 2.0) + 0.5 * (k[0, j] % 2)
    if p["flat"][0] > 0.5:
        value = np.floor(2.0 * value) / 2.0
    return value
'''
VARIABLES = '''
from tovarin.optimization.Bounds import DecisionVars
def variables(p, c):
    d = DecisionVars()
    d.add_binary_vars("b", (2, 3))
    d.add_integer_vars("m", (1, 3), -6, 9)
    d.add_continuous_vars("w", (2, 2), -2.5, 3.75)
    d.add_categorical_vars("k", (1, 4), 0, 5)
    return d
'''
PLACES = 6 + 3 + 4 + 4
GAIN = np.array([[1.5, -2.0, 0.25], [-0.75, 3.0, -1.25]])
TARGET = np.array([[0.5, -1.25], [2.0, 3.0]])
# A microsecond per evaluation, so that a time limit is a number of
# evaluations the search plans its iterations on.
SECONDS_PER_EVALUATION = 1e-6


@njit
def seed_the_search(seed):
    np.random.seed(seed)


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    p = {"trace": np.zeros((1, PLACES)), "count": np.zeros(1), "gain": GAIN, "target": TARGET, "flat": np.zeros(1)}
    with search_folder_at(tmp_path_factory.mktemp("search")):
        search = TabuSearch("k", "t_runs", Python_Objective_Function(OBJECTIVE, VARIABLES, True), False)
        search.compile_from_objective(p, {})
        return importlib.import_module("tovarin.optimization.Solver.MAC.scip.docs.t_runs").optimize_func_tabusearch


def solution(seed):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 2, (2, 3)).astype(float), rng.integers(-6, 10, (1, 3)).astype(float),
            np.round(rng.uniform(-2.5, 3.75, (2, 2)), 3), rng.integers(0, 6, (1, 4)).astype(float))


def run(kernel, monkeypatch, seed, evaluations, maximize=False, flat=False, earlier=0, **settings):
    """One search from solution(seed) over about `evaluations` evaluations:
    (evaluations, iterations, best value, digest of the evaluated states, the
    best solution and the working arrays)."""
    trace, count = np.zeros((2 * evaluations + 2000, PLACES)), np.zeros(1)
    monkeypatch.setattr(time, "perf_counter", lambda: count[0] * SECONDS_PER_EVALUATION)
    working = solution(seed)
    previous = (tuple(a.copy() for a in working),) + tuple(solution(100 + j) for j in range(earlier))
    arguments = dict(maximize=maximize, min_evaluations=10, cont_divisor=10000, tabu_size=4,
                     minimum_bounds=[0.0, -6.0, -2.5, 0.0], maximum_bounds=[1.0, 9.0, 3.75, 5.0],
                     types=[0, 1, 2, 3], time_limit=evaluations * SECONDS_PER_EVALUATION, reset_after=1000,
                     previous_solutions=previous, min_distance=3)
    arguments.update(settings)
    seed_the_search(seed)
    best, value, counter = kernel(working, (trace, count, GAIN, TARGET, np.array([float(flat)])), **arguments)
    done = int(count[0])
    assert done <= len(trace)
    digest = hashlib.sha256(trace[:done].tobytes())
    for array in list(best) + list(working):
        digest.update(array.tobytes())
    return done, counter, value, digest.hexdigest()[:16]


@pytest.mark.parametrize(
    "seed, evaluations, settings, recorded",
    [
        (0, 20000, {}, (19943, 348, -32.37499989718943, "9af1710d5950c5c7")),
        (1, 20000, dict(maximize=True, reset_after=7, tabu_size=3), (20044, 367, 136.8125, "0b74b6c33b037f53")),
        (2, 20000, dict(min_evaluations=2, tabu_size=0, flat=True), (20625, 273, -32.5, "57d0b43e5251bfad")),
        (3, 20000, dict(reset_after=30, tabu_size=20, earlier=2, min_distance=4),
         (20016, 1045, -32.02645226136968, "3fc7aa977c96ed0b")),
        (4, 5000, dict(maximize=True, reset_after=1, tabu_size=1, cont_divisor=50, flat=True),
         (5104, 100, 136.5, "80a8b7a3f5bbfd2d")),
        (5, 30000, dict(reset_after=100, tabu_size=16, min_evaluations=3, earlier=3, min_distance=1),
         (30353, 2499, -32.3749987510963, "5325a7790b2c4dd2")),
        (6, 20000, dict(reset_after=0, tabu_size=-3), (19899, 193, -10.885452712491638, "11483dd43274193d")),
        (7, 20000, dict(maximize=True, reset_after=50, tabu_size=2**63 - 1, min_evaluations=1),
         (20124, 4604, 136.8125, "9de3ddcf363c2e20")),
        (8, 1, dict(earlier=1, min_distance=1), (764, 10, -30.551471, "6b42688f059eee20")),
    ],
)
def test_runs_repeat_the_recorded_ones(kernel, monkeypatch, seed, evaluations, settings, recorded):
    assert run(kernel, monkeypatch, seed, evaluations, **settings) == recorded
