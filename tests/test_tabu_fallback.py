import copy
import math
import random
import textwrap

import numpy as np
import plain_tabu_search as plain
import pytest
from tabu_support import (MIXED_P, counting_clock, flat_record, mixed_dvars, mixed_start, recording_objective,
                          registry, rugged, single)

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

assert counting_clock  # a fixture of this module


def make(f, dvars, maximize=False):
    objective, log = recording_objective(f, dvars, maximize)
    return TabuSearch("key", "t_fallback", objective, maximize), log


def values_of(log, name="v"):
    return [dict((entry[0], entry) for entry in record)[name][2] for record in log]


# --- the tabu phase on a counting clock ----------------------------------------


def test_no_iteration_within_the_first_reading(counting_clock):
    dvars = single("integer", "v", 1, 0, 9)
    ts, log = make(lambda p, c, x: float(x["v"]), dvars)
    x = {"v": 5}
    result, score = ts._tabu({}, {}, x, dvars(None, None), 0.5, 10, 10000, -1)
    assert result == {"v": 5} and result is not x and score == 5.0 and log == [(("v", "int", 5),)]
    assert counting_clock.readings == 2


def recording_shuffles(monkeypatch):
    lengths = []
    original = random.shuffle
    monkeypatch.setattr(random, "shuffle", lambda items: (lengths.append(len(items)), original(items)))
    return lengths


def test_automatic_tenure_keeps_every_one_of_five_positions_admissible(counting_clock, monkeypatch):
    dvars = single("integer", "v", 5, 0, 9)
    ts, _ = make(lambda p, c, x: float(np.sum((x["v"] - 4) ** 2)), dvars)
    lengths = recording_shuffles(monkeypatch)
    ts._tabu({}, {}, {"v": np.array([0, 9, 4, 2, 7])}, dvars(None, None), 8, 10, 10000, -1)
    assert lengths == [5] * 7


def test_a_tenure_beyond_the_positions_ends_the_search(counting_clock, monkeypatch):
    dvars = single("integer", "v", 2, 0, 9)
    ts, log = make(lambda p, c, x: float(np.sum(x["v"])), dvars)
    lengths = recording_shuffles(monkeypatch)
    result, score = ts._tabu({}, {}, {"v": np.array([5, 5])}, dvars(None, None), 100, 10, 10000, 5)
    assert lengths == [2, 1] and counting_clock.readings == 4
    assert result["v"].tolist() == [1, 1] and score == 2.0


WEIGHTS = np.array([1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize("min_evaluations, scanned", [(10, 4), (1, 1)])
def test_the_scan_stops_once_an_improvement_and_enough_positions_are_known(counting_clock, min_evaluations, scanned):
    dvars = single("binary", "b", 4)
    ts, log = make(lambda p, c, x: -float(np.sum(x["b"] * WEIGHTS)), dvars)
    random.seed(0)
    result, score = ts._tabu({}, {}, {"b": np.zeros(4, dtype=int)}, dvars(None, None), 2, min_evaluations, 10000, -1)
    flipped = [int(np.argmax(values)) for values in (np.array([v for _, v in r[0][3]]) for r in log[1:])]
    assert len(log) == 1 + scanned
    assert result["b"].tolist() == [1 if i == (3 if scanned == 4 else flipped[0]) else 0 for i in range(4)]


def test_a_local_optimum_makes_a_worsening_move_and_keeps_the_start(counting_clock):
    dvars = single("binary", "b", 3)
    target = np.array([1, 0, 1])
    ts, log = make(lambda p, c, x: float(np.sum(x["b"] != target)), dvars)
    random.seed(1)
    result, score = ts._tabu({}, {}, {"b": target.copy()}, dvars(None, None), 3, 10, 10000, 1)
    assert result["b"].tolist() == [1, 0, 1] and score == 0.0
    assert len(log) >= 1 + 3 + 3


@pytest.mark.parametrize("seed", range(50))
def test_diversification_samples_keep_their_distance(counting_clock, seed):
    dvars = single("integer", "v", 1, 0, 10)
    ts, log = make(lambda p, c, x: float(abs(x["v"] - 5)), dvars)
    random.seed(seed)
    ts._tabu({}, {}, {"v": 5}, dvars(None, None), 2, 10, 10000, -1)
    tried = values_of(log)
    assert tried[:3] == [5, 4, 6] and len(tried) == 5
    assert all(0 <= v <= 3 or 7 <= v <= 10 for v in tried[3:])


@pytest.mark.parametrize("maximize, value", [(False, float("nan")), (True, float("nan")), (True, -math.inf)])
def test_no_scored_sample_ends_the_search(counting_clock, maximize, value):
    dvars = lambda p, c: registry(("integer", "v", 2, 0, 9), ("continuous", "w", 1, 0.0, 1.0))
    ts, log = make(lambda p, c, x: value, dvars, maximize)
    result, score = ts._tabu({}, {}, {"v": np.array([3, 4]), "w": 0.5}, dvars(None, None), 100, 10, 10000, -1)
    assert counting_clock.readings == 2
    assert result["v"].tolist() == [3, 4] and result["w"] == 0.5
    assert score is value or (math.isnan(score) and math.isnan(value))


def test_an_always_nan_search_returns_the_start_after_one_iteration(counting_clock):
    dvars = single("integer", "v", 3, 0, 9)
    ts, log = make(lambda p, c, x: float("nan"), dvars)
    start = {"v": np.array([1, 2, 3])}
    (result,) = ts.search_fallback({}, {}, 30, model_solutions=[(start, start, 1.0)])
    assert result[0]["v"].tolist() == [1, 2, 3] and math.isnan(result[3]) and result[2] is None
    # Two readings of the work-flow, the tabu run's entry and one iteration head.
    assert counting_clock.readings == 4


# --- argument checks ----------------------------------------------------------

DVARS_TEXT = '''
from tovarin.optimization.Bounds import DecisionVars
def dvars(p, c):
    d = DecisionVars()
    d.add_integer_vars("x", 2, 0, 9)
    d.add_continuous_vars("y", 1, p["lo"], p["hi"])
    return d
'''
OBJ_TEXT = "def obj(p, c, x):\n    return float(sum(x['x'])) + x['y']\n"
P = {"lo": 0.0, "hi": 1.0}


def standard(maximize=False):
    return TabuSearch("key", "t_checks", Python_Objective_Function(OBJ_TEXT, DVARS_TEXT, maximize), maximize)


TIME = "time_limit must be a positive number (seconds)"
NUM = "num_solutions must be a positive int"
LEVEL = "search_level must be 0, 1 or 2"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"time_limit": 0}, TIME),
        ({"time_limit": -1}, TIME),
        ({"time_limit": "1"}, TIME),
        ({"time_limit": None}, TIME),
        ({"time_limit": np.int64(1)}, TIME),
        ({"time_limit": float("nan")}, TIME),
        ({"num_solutions": 0}, NUM),
        ({"num_solutions": 1.0}, NUM),
        ({"num_solutions": np.int64(2)}, NUM),
        ({"min_evaluations": 0}, "min_evaluations must be a positive int"),
        ({"cont_divisor": 2.5}, "cont_divisor must be a positive int"),
        ({"search_level": 3}, LEVEL),
        ({"search_level": -2}, LEVEL),
        ({"search_level": 1.0}, LEVEL),
        ({"time_limit": 0, "search_level": 3}, TIME),
        ({"model_solutions": ()}, "model_solutions must be None or a list"),
        ({"model_solutions": (), "search_level": -1}, "model_solutions must be None or a list"),
    ],
)
def test_argument_checks(reported, kwargs, message):
    args = {"time_limit": 1, **kwargs}
    with reported(message):
        standard().search_fallback(P, {}, **args)


def test_true_is_a_time_limit_and_the_registry_comes_first(reported):
    assert len(standard().search_fallback(P, {}, True, search_level=0)) == 1
    f = Python_Objective_Function(OBJ_TEXT, "def d(p, c):\n    return 1 / 0\n", False)
    with pytest.raises(ZeroDivisionError):
        TabuSearch("key", "t_checks", f, False).search_fallback(P, {}, 0, search_level=3)


@pytest.mark.parametrize(
    "lo, hi, message",
    [
        (-1_000_000, 1_000_000, None),
        (-1_000_001, 0.0, "All minimum bounds must be \u2265 \u22121,000,000"),
        (0.0, 1_000_001, "All maximum bounds must be \u2264 +1,000,000"),
        (0.0, math.inf, "All maximum bounds must be \u2264 +1,000,000"),
    ],
)
def test_bound_checks(reported, lo, hi, message):
    if message is None:
        assert len(standard().search_fallback({"lo": lo, "hi": hi}, {}, 1, search_level=0)) == 1
        return
    with reported(message):
        standard().search_fallback({"lo": lo, "hi": hi}, {}, 1, search_level=0)


def test_equal_bounds_fail_before_the_minimum(reported):
    d = registry(("integer", "v", 2, 0, 9))
    d.vars[0] = ("v", 1, 2, -2_000_000, -2_000_000)
    f = Python_Objective_Function.from_callables(lambda p, c, x: 0.0, lambda p, c: d, False)
    with reported("Every minimum bound must be strictly smaller than its corresponding maximum bound"):
        TabuSearch("key", "t_equal", f, False).search_fallback({}, {}, 1)


GOOD = ({"x": np.array([1, 2]), "y": 0.5}, {}, 3.0)


@pytest.mark.parametrize(
    "solutions, exc, message",
    [
        ([({"x": 1, "y": 0.5}, {})], ValueError, "not enough values to unpack (expected 3, got 2)"),
        ([GOOD + (1,)], ValueError, "too many values to unpack (expected 3)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
        ([([1], {}, 1.0)], Exception, "x[0] is not a dict"),
        ([(GOOD[0], [], 1.0)], Exception, "x_complete[0] is not a dict"),
        ([(GOOD[0], {}, 5)], Exception, "objective_value[0] is not a float"),
        ([({"x": 1}, {}, 1.0)], Exception, "x[0] has wrong keys (missing: {'y'}, extra: set())"),
        ([({"x": 1, "y": 1.0, "z": 2}, {}, 1.0)], Exception, "x[0] has wrong keys (missing: set(), extra: {'z'})"),
        ([GOOD, ({"x": 1}, {}, 1.0)], Exception, "x[1] has wrong keys (missing: {'y'}, extra: set())"),
    ],
)
def test_model_solution_checks(reported, capsys, solutions, exc, message):
    if exc is Exception:
        with reported(message):
            standard().search_fallback(P, {}, 1, model_solutions=solutions)
    else:
        with pytest.raises(exc) as caught:
            standard().search_fallback(P, {}, 1, model_solutions=solutions)
        assert str(caught.value) == message and capsys.readouterr().err == ""


def test_a_numpy_float_value_passes():
    good = (GOOD[0], {}, np.float64(2.0))
    assert standard().search_fallback(P, {}, 1, model_solutions=[good], search_level=0)[0][2] == 2.0


# --- levels and results -------------------------------------------------------


def starts(n):
    return [({"x": np.array([i, 9 - i]), "y": 0.1 * i}, {"full": i}, float(i)) for i in range(n)]


def test_level_minus_one():
    assert standard().search_fallback(P, {}, -5, model_solutions=None, search_level=-1) == []
    given = starts(5)
    result = standard().search_fallback(P, {}, -5, num_solutions=1, model_solutions=given, search_level=-1)
    assert [r[2] for r in result] == [0.0, 1.0, 2.0, 3.0, 4.0] and all(r[3] is None for r in result)
    assert all(r[0] is not g[0] and r[0]["y"] == g[0]["y"] and r[1] == g[1] and r[1] is not g[1]
               for r, g in zip(result, given))


def test_level_zero_fills_up_with_random_starts():
    random.seed(4)
    result = standard().search_fallback(P, {}, 1, num_solutions=3, model_solutions=starts(1)[:1], search_level=0)
    assert len(result) == 3 and sorted(r[2] is None for r in result) == [False, True, True]
    assert [r[3] for r in result] == sorted(r[3] for r in result)
    for x, complete, _, value in result:
        assert x["x"].dtype == np.int64 and 0.0 <= x["y"] <= 1.0 and x is not complete
        assert value == float(sum(x["x"])) + x["y"]


def test_every_start_runs_and_the_list_is_cut_at_the_end():
    ts = standard()
    calls = []
    original = ts._greedy
    ts._greedy = lambda *args: (calls.append(1), original(*args))[1]
    result = ts.search_fallback(P, {}, 1, num_solutions=3, model_solutions=starts(5), search_level=1)
    assert len(calls) == 5 and len(result) == 3
    assert all(r[0]["x"].tolist() == [0, 0] and r[3] < 1e-3 for r in result)


@pytest.mark.parametrize("maximize", [False, True])
def test_sort_direction(maximize):
    result = standard(maximize).search_fallback(P, {}, 1, model_solutions=starts(4), search_level=0, num_solutions=4)
    values = [r[3] for r in result]
    assert values == sorted(values, reverse=maximize) and len(set(values)) == 4


@pytest.mark.parametrize("maximize", [False, True])
def test_a_constant_objective_keeps_the_start_order(maximize):
    f = Python_Objective_Function("def f(p, c, x):\n    return 1.0\n", DVARS_TEXT, maximize)
    result = TabuSearch("k", "t_const", f, maximize).search_fallback(
        P, {}, 1, num_solutions=4, model_solutions=starts(4), search_level=0)
    assert [r[2] for r in result] == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("level", [0, 1, 2])
def test_no_dict_is_shared(counting_clock, level):
    given = starts(2) + [(starts(3)[2][0],) * 2 + (2.0,)]
    result = standard().search_fallback(P, {}, 9, num_solutions=4, model_solutions=given, search_level=level)
    dicts = {id(d) for r in result for d in r[:2]}
    assert len(dicts) == 2 * len(result) and not dicts & {id(d) for g in given for d in g[:2]}


# --- the time split -----------------------------------------------------------


@pytest.mark.parametrize("time_limit, n, budgets", [(0.5, 2, []), (1, 2, [0.01, 0.01]), (7, 3, [2.0, 2.0, 2.0])])
def test_time_split(counting_clock, time_limit, n, budgets):
    ts = standard()
    seen = []
    ts._tabu = lambda p, c, x, d, budget, *rest: (seen.append(budget), (x, 0.0))[1]
    result = ts.search_fallback(P, {}, time_limit, num_solutions=n)
    assert seen == budgets and all(type(b) is float for b in seen) and len(result) == n


# --- the caller's start solutions ---------------------------------------------


def caller_solutions():
    return [
        ({"x": np.array([1, 2]), "y": 0.25}, {"x": np.array([1.0, 2.0]), "extra": [1, 2]}, 3.25),
        ({"x": np.array([7, 0], dtype=np.int64), "y": np.float64(0.75)}, {"deep": {"k": (1, 2)}}, 7.75),
    ]


def same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    return type(a) is type(b) and a == b


def objects(solutions):
    return [id(solutions)] + [id(o) for entry in solutions for o in
                              [entry, *entry[:2], *entry[0].values(), *entry[1].values()]]


@pytest.mark.parametrize("level", [-1, 0, 1, 2])
def test_the_callers_solutions_stay_as_they_were(counting_clock, level):
    given = caller_solutions()
    snapshot, ids = copy.deepcopy(given), objects(given)
    standard().search_fallback(P, {}, 9, num_solutions=3, model_solutions=given, search_level=level)
    assert same(given, snapshot) and objects(given) == ids


def test_the_callers_solutions_stay_after_a_failing_objective(counting_clock):
    calls = []

    def failing(p, c, x):
        calls.append(1)
        if len(calls) == 4:
            raise ZeroDivisionError("late")
        return float(np.sum(x["x"])) + x["y"]

    f = Python_Objective_Function.from_callables(failing, lambda p, c: registry(
        ("integer", "x", 2, 0, 9), ("continuous", "y", 1, 0.0, 1.0)), False)
    given = caller_solutions()
    snapshot, ids = copy.deepcopy(given), objects(given)
    with pytest.raises(ZeroDivisionError):
        TabuSearch("k", "t_fail", f, False).search_fallback(P, {}, 9, model_solutions=given)
    assert same(given, snapshot) and objects(given) == ids


# --- agreement with the plain reference ---------------------------------------


def run_both(seed, maximize, call, clock):
    outcomes = []
    for cls in (TabuSearch, None):
        objective, log = recording_objective(rugged, mixed_dvars, maximize)
        ts = TabuSearch("k", "t_same", objective, maximize) if cls else plain.PlainTabuSearch(objective, maximize)
        clock.reset()
        random.seed(seed)
        result = call(ts, mixed_dvars(MIXED_P, {}))
        outcomes.append((result, log, random.getstate(), clock.readings))
    return outcomes


def describe(result):
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], dict):
        return flat_record(result[0]), result[1]
    return [tuple(flat_record(d) if isinstance(d, dict) else d for d in r) for r in result]


CALLS = {
    "greedy": lambda ts, d: ts._greedy(MIXED_P, {}, mixed_start(7), d, 10),
    "tabu": lambda ts, d: ts._tabu(MIXED_P, {}, mixed_start(8), d, 40, 3, 10, -1),
    "tabu_tenure": lambda ts, d: ts._tabu(MIXED_P, {}, mixed_start(9), d, 30, 20, 100, 3),
    "search": lambda ts, d: ts.search_fallback(
        MIXED_P, {}, 31, num_solutions=2, min_evaluations=4, cont_divisor=10,
        model_solutions=[(mixed_start(10), {"complete": 1}, 1.5)]),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("maximize", [False, True])
@pytest.mark.parametrize("seed", range(10))
def test_agreement_with_the_plain_reference(counting_clock, seed, maximize, call):
    (ours, our_log, our_state, our_clock), (theirs, their_log, their_state, their_clock) = run_both(
        seed, maximize, CALLS[call], counting_clock)
    assert describe(ours) == describe(theirs)
    assert our_log == their_log and len(our_log) > 20
    assert our_state == their_state and our_clock == their_clock


# --- failures -------------------------------------------------------------------


@pytest.mark.parametrize("call", ["greedy", "tabu", "search"])
def test_an_objective_error_passes_out_unchanged(counting_clock, call):
    calls = []
    error = ZeroDivisionError("seventh")

    def failing(p, c, x):
        calls.append(1)
        if len(calls) == 7:
            raise error
        return rugged(p, c, x)

    f = Python_Objective_Function.from_callables(failing, mixed_dvars, False)
    ts = TabuSearch("k", "t_fail", f, False)
    with pytest.raises(ZeroDivisionError) as caught:
        CALLS[call](ts, mixed_dvars(MIXED_P, {}))
    assert caught.value is error and len(calls) == 7


def test_an_int_beyond_64_bits_is_refused_before_the_search():
    start = mixed_start(1)
    start["n"] = 2**70
    f = Python_Objective_Function.from_callables(rugged, mixed_dvars, False)
    with pytest.raises(TypeError) as caught:
        TabuSearch("k", "t_big", f, False).search_fallback(MIXED_P, {}, 1, model_solutions=[(start, {}, 1.0)])
    assert str(caught.value) == ("position 3 holds 1180591620717411303424: the tabu search needs int or float "
                                 "values within 64 bits")


CHILD = textwrap.dedent("""
    import copy, sys, time
    import numpy as np
    from tovarin.optimization.Bounds import DecisionVars
    from tovarin.optimization.Functions import Python_Objective_Function
    from tovarin.optimization.Solver.TabuSearch import TabuSearch

    def dvars(p, c):
        d = DecisionVars()
        d.add_integer_vars("v", 4, 0, 50)
        return d

    def slow(p, c, x):
        if not p["told"]:
            p["told"] = True
            print("started", flush=True)
        time.sleep(0.01)
        return float(np.sum(x["v"]))

    given = [({"v": np.array([50, 40, 30, 20])}, {}, 1.0)]
    before = copy.deepcopy(given)
    ts = TabuSearch("k", "t_sigint", Python_Objective_Function.from_callables(slow, dvars, False), False)
    try:
        ts.search_fallback({"told": False}, {}, 60, model_solutions=given)
    except KeyboardInterrupt:
        same = np.array_equal(given[0][0]["v"], before[0][0]["v"])
        print("interrupted", same, flush=True)
        sys.exit(7)
    print("finished")
""")


def test_an_interrupt_reaches_the_callers_handler(ctrl_c_child):
    status, out, err = ctrl_c_child(CHILD, marker="started")
    assert status == 7, err
    assert out == "started\ninterrupted True\n"
