import random
from fractions import Fraction

import numpy as np
import pytest
from tabu_support import recording_objective, registry, single

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch


def search(objective, maximize=False):
    return TabuSearch("key", "t_moves", objective, maximize)


def nan():
    return float("nan")


@pytest.mark.parametrize(
    "maximize, new, old, expected",
    [
        (True, 2, 1, True),
        (True, 1, 1, False),
        (False, 1, 2, True),
        (True, nan(), 1, False),
        (True, 1, nan(), False),
        (True, 2**53 + 1, 2**53, True),
        (True, Fraction(1, 3), 0.3333333333333333, True),
        (True, np.float64(2), 1, True),
    ],
)
def test_is_better(maximize, new, old, expected):
    assert search(None, maximize)._is_better(new, old) is expected


def one_position(adder, bounds, start, f, cont_divisor=10000):
    """_evaluate_variable on a registry of one scalar: (trials, result)."""
    dvars = single(adder, "v", 1, *bounds)
    objective, log = recording_objective(lambda p, c, x: f(x["v"]), dvars)
    ts = search(objective)
    d = dvars(None, None)
    types, mins, maxs = d.get_variable_types(), d.get_minimum_bounds(), d.get_maximum_bounds()
    vec = [start]
    result = ts._evaluate_variable(vec, types, mins, maxs, f(start), {}, {}, d, cont_divisor, 0)
    assert vec == [start]
    return [entry[0][2] for entry in log], result


@pytest.mark.parametrize(
    "bounds, start, f, trials, best",
    [
        ((0, 100), 50, lambda v: v, [49, 48, 46, 42, 34, 18, 51], 18),
        ((0, 10), 0, lambda v: abs(v - 7), [1, 2, 4, 8], 8),
    ],
)
def test_integer_steps_double_from_the_value_on_entry(bounds, start, f, trials, best):
    tried, (score, vec) = one_position("integer", bounds, start, f)
    assert tried == trials and all(type(v) is int for v in tried)
    assert vec == [best] and score == f(best)


def test_continuous_steps():
    tried, (score, vec) = one_position("continuous", (0.0, 1.0), 0.5, lambda w: w, cont_divisor=4)
    assert tried == [0.25, 0.0, 0.75] and all(type(v) is float for v in tried)
    assert vec == [0.0] and score == 0.0


def test_equal_continuous_bounds_make_no_trial():
    objective, log = recording_objective(lambda p, c, x: 0.0, single("continuous", "v", 1, 0.0, 2.0))
    d = objective.get_decision_vars(None, None)
    score = object()
    assert search(objective)._evaluate_variable([1.0], [2], [1.0], [1.0], score, {}, {}, d, 10000, 0) == (score, None)
    assert log == []


@pytest.mark.parametrize("start, trials", [(0, [1]), (True, [0]), (0.5, [])])
def test_binary_flip(start, trials):
    tried, _ = one_position("binary", (), start, lambda v: -float(v))
    assert tried == trials and all(type(v) is int for v in tried)


@pytest.mark.parametrize(
    "bounds, start, expected",
    [((0, 20), 5, None), ((0, 3), 1, {0, 2, 3}), ((0, 20), 30, None)],
)
def test_categorical_samples(bounds, start, expected):
    random.seed(3)
    tried, _ = one_position("categorical", bounds, start, lambda v: 0.0)
    assert len(tried) == len(set(tried)) and start not in tried
    assert all(bounds[0] <= v <= bounds[1] and type(v) is int for v in tried)
    if expected is None:
        assert len(tried) == 10
    else:
        assert set(tried) == expected


@pytest.mark.parametrize("first, kind, dtype", [(3.0, float, "float64"), (3, int, "int64")])
def test_value_kinds_follow_the_position(first, kind, dtype):
    dvars = single("integer", "v", 2, 0, 9)
    objective, log = recording_objective(lambda p, c, x: float(x["v"][0]), dvars)
    d = dvars(None, None)
    vec = [first, 1]
    score, best = search(objective)._evaluate_variable(vec, [1, 1], [0, 0], [9, 9], 3.0, {}, {}, d, 10000, 0)
    assert vec == [first, 1] and best is not vec
    assert [entry[0][1] for entry in log] == [dtype] * len(log)
    assert all(type(values[0][1]) is kind for (_, _, _, values), in log)
    assert best == [1, 1] and type(best[0]) is kind


def test_greedy_without_improving_move_makes_one_sweep(monkeypatch):
    shuffles = []
    original = random.shuffle
    monkeypatch.setattr(random, "shuffle", lambda items: (shuffles.append(len(items)), original(items)))
    dvars = lambda p, c: registry(("integer", "v", 3, 0, 9), ("binary", "b", 1))
    objective, log = recording_objective(lambda p, c, x: 0.0, dvars)
    x = {"v": np.array([4, 0, 9]), "b": 1}
    result, score = search(objective)._greedy({}, {}, x, dvars(None, None), 10000)
    assert shuffles == [4] and score == 0.0
    assert result["v"].tolist() == [4, 0, 9] and result["v"].dtype == np.int64 and result["b"] == 1
    assert result is not x and x["v"].tolist() == [4, 0, 9]


OBJ = '''
import numpy as np
def obj(p, c, x):
    return np.sum((x["v"] - p["t"]) ** 2) + np.sum(x["b"] != p["want"]) + (x["k"] != c["k"])
'''
DVS = '''
from tovarin.optimization.Bounds import DecisionVars
def dvars(p, c):
    d = DecisionVars()
    d.add_integer_vars("v", 5, 0, 100)
    d.add_binary_vars("b", 4)
    d.add_categorical_vars("k", 1, 0, 3)
    return d
'''


@pytest.mark.parametrize("seed", range(10))
def test_greedy_reaches_the_separable_optimum(seed):
    f = Python_Objective_Function(OBJ, DVS, False)
    p, c = {"t": np.array([3, 50, 97, 0, 100]), "want": np.array([1, 0, 1, 0])}, {"k": 2}
    d = f.get_decision_vars(p, c)
    rng = np.random.default_rng(seed)
    x = {"v": rng.integers(0, 101, 5), "b": rng.integers(0, 2, 4), "k": int(rng.integers(0, 4))}
    before = {k: np.copy(v) for k, v in x.items()}
    random.seed(seed)
    result, score = search(f)._greedy(p, c, x, d, 10000)
    assert score == 0.0 and result["v"].tolist() == [3, 50, 97, 0, 100] and result["k"] == 2
    assert all(np.array_equal(x[k], before[k]) for k in x)


class Positions:
    def __init__(self, dim):
        self.dim = dim

    def get_variable_types(self):
        return [1] * self.dim


@pytest.mark.parametrize(
    "dim, tenure",
    [(0, 1), (1, 1), (3, 1), (6, 1), (7, 3), (8, 4), (19, 4), (20, 6), (49, 6), (50, 8), (99, 8), (100, 10),
     (1000, 10)],
)
def test_tabu_size(dim, tenure):
    result = search(None)._get_tabu_size(Positions(dim))
    assert result == tenure and type(result) is int
