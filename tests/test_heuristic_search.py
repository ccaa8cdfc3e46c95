import math
import pathlib
import random

import numpy as np
import orjson
import pytest
from conftest import HANG_SECONDS, error_records, run_python
from heuristic_support import (C, KEY, P, Heuristic, count_neighbour_runs, fake_clock, model, ring, starts,
                               table_objective)

ROOT = pathlib.Path(__file__).resolve().parent.parent
PRINTING_START = 'print("START RAN")\n' + starts({"s": 1})


def pairs_of(result):
    return [(x, v) for x, v in result]


# --- argument checks ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(num_solutions=True), "Argument 'num_solutions' has incorrect type (expected int, got bool)"),
        (dict(num_solutions=np.int64(2)), "Argument 'num_solutions' has incorrect type (expected int, got int64)"),
        (dict(num_solutions=2.0), "Argument 'num_solutions' has incorrect type (expected int, got float)"),
        (dict(tabu_size=np.int64(5)), "Argument 'tabu_size' has incorrect type (expected int, got int64)"),
        (dict(max_neigh_eval=True), "Argument 'max_neigh_eval' has incorrect type (expected int, got bool)"),
        (dict(num_solutions=True, tabu_size=0), "Argument 'num_solutions' has incorrect type (expected int, got bool)"),
    ],
)
def test_counts_must_be_exact_ints(capsys, kwargs, message):
    h = model(PRINTING_START, ring(2))
    with pytest.raises(TypeError) as caught:
        h.optimize(P, 1.0, **kwargs)
    assert str(caught.value) == message
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "time_limit, kwargs, message",
    [
        (1.0, dict(tabu_size=0), "'tabu_size' must be an int >= 1, but got 0"),
        (1.0, dict(tabu_size=-3), "'tabu_size' must be an int >= 1, but got -3"),
        (0, dict(tabu_size=0), "'tabu_size' must be an int >= 1, but got 0"),
        (0, {}, "'time_limit' must be positive."),
        (-1, {}, "'time_limit' must be positive."),
        (math.nan, {}, "'time_limit' must be positive."),
    ],
)
def test_refused_sizes_and_limits(capsys, reported, time_limit, kwargs, message):
    h = model(PRINTING_START, ring(2))
    with reported(message):
        h.optimize(P, time_limit, **kwargs)
    assert capsys.readouterr().out == ""


def test_a_time_limit_that_cannot_compare_raises_as_python_does():
    with pytest.raises(TypeError):
        model(PRINTING_START).optimize(P, "1")


def test_empty_start_list(reported):
    h = model("def s(p, c):\n    return []", ring(2))
    with reported("Solving terminated unexpectedly [4]"):
        h.optimize(P, 1.0)
    assert error_records() == ""


# --- modes ---------------------------------------------------------------------------------


def test_improvement_mode_returns_every_improved_solution():
    improve = "def imp(p, c, xs, t):\n    return [dict(x, t=t) for x in xs] + [dict(xs[0], t=t)]"
    objective = table_objective({1: 5.0, 2: 7.0})
    h = model(starts({"s": 1}, {"s": 2}), "def n(p, c, x):\n    raise ValueError('never')", improve,
              objective=objective)
    limit = 3.25
    result = h.optimize(P, limit, num_solutions=1)
    assert [(x["s"], v) for x, v in result] == [(1, 5.0), (2, 7.0), (1, 5.0)]
    assert all(x["t"] is limit for x, _ in result)
    assert all(type(pair) is tuple for pair in result)
    assert objective.calls == [(1, True, True, True), (2, True, True, True), (1, True, True, True)]


def test_improver_giving_nothing():
    assert model(starts({"s": 1}), "", "def imp(p, c, xs, t):\n    return []").optimize(P, 1.0) == []


def test_blank_improvement_text_returns_the_starts():
    h = Heuristic(table_objective({1: 1.0, 2: 2.0}), C, 0, KEY, True)
    h.load_from_string(orjson.dumps({"heuristic_func_code": starts({"s": 1}, {"s": 2}, {"s": 1}) +
                                     "\nlist_of_x = start(p, c)", "neighbor_func_code": "",
                                     "improve_func_code": " \n"}).decode())
    assert h.optimize(P, 1.0) == [({"s": 1}, 1.0), ({"s": 2}, 2.0), ({"s": 1}, 1.0)]


@pytest.mark.parametrize("neigh", ["", " \n"])
@pytest.mark.parametrize(
    "maximize, num_solutions, expected",
    [
        (True, 1, [("b", 3.0)]),
        (True, 10, [("b", 3.0), ("a", 1.0), ("c", 1.0), ("a", 1.0), ("d", 0.0)]),
        (False, 10, [("d", 0.0), ("a", 1.0), ("c", 1.0), ("a", 1.0), ("b", 3.0)]),
        (False, 0, [("d", 0.0)]),
        (True, -1, [("b", 3.0)]),
        (False, 3, [("d", 0.0), ("a", 1.0), ("c", 1.0)]),
    ],
)
def test_ranking_mode(neigh, maximize, num_solutions, expected):
    objective = table_objective({"a": 1.0, "b": 3.0, "c": 1.0, "d": 0.0})
    h = Heuristic(objective, C, 0, KEY, maximize)
    h.load_from_string(orjson.dumps({
        "heuristic_func_code": starts({"s": "a"}, {"s": "b"}, {"s": "c"}, {"s": "a"}, {"s": "d"}) +
        "\nlist_of_x = start(p, c)", "neighbor_func_code": neigh, "improve_func_code": ""}).decode())
    result = h.optimize(P, 1.0, num_solutions=num_solutions)
    assert [(x["s"], v) for x, v in result] == expected
    assert [k for k, *_ in objective.calls] == ["a", "b", "c", "a", "d"]
    # The ties are the very start objects, in their order: the first "a" before "c".
    if num_solutions == 10:
        firsts = [x for x in objective.seen]
        assert [id(x) for x, _ in result if x["s"] in "ac"] == [id(firsts[0]), id(firsts[2]), id(firsts[3])]


def test_ranking_keeps_the_solutions_as_produced():
    start = starts({"s": 1, "b": "np.array([1.5, 2.0])", "a": 0}).replace("'np.array([1.5, 2.0])'",
                                                                           "np.array([1.5, 2.0])")
    h = model("import numpy as np\n" + start)
    (x, value), = h.optimize(P, 1.0)
    assert list(x) == ["s", "b", "a"] and isinstance(x["b"], np.ndarray)


def test_changing_the_sense_takes_effect():
    h = model(starts({"s": 1}, {"s": 2}), objective=table_objective({1: 1.0, 2: 2.0}))
    assert h.optimize(P, 1.0)[0][1] == 2.0
    h.maximize = False
    assert h.optimize(P, 1.0)[0][1] == 1.0


# --- tabu mechanics -------------------------------------------------------------------------


def test_each_distinct_solution_is_evaluated_once_per_call():
    objective = table_objective({0: 0.0, 1: 1.0, 2: 2.0})
    h = model(starts({"s": 0}, {"s": 0}), ring(3), objective=objective)
    result = h.optimize(P, 0.2, tabu_size=1)
    assert sorted(k for k, *_ in objective.calls) == [0, 1, 2]
    assert {call[1:] for call in objective.calls} == {(True, True, True)}
    assert result == [({"s": 2}, 2.0)]


@pytest.mark.parametrize(
    "m, size, runs",
    [(1, 1, None), (1, 2, 2), (2, 2, None), (2, 3, 3), (3, 4, 4)],
)
def test_tabu_tenure_on_a_ring(m, size, runs):
    objective = table_objective({0: 0.0, 1: 5.0, 2: 1.0})
    h = model(starts({"s": 0}), ring(m), objective=objective)
    counted = count_neighbour_runs(h)
    result = h.optimize(P, 0.2, tabu_size=size)
    if runs is None:
        assert len(counted) > 10
    else:
        assert len(counted) == runs
    assert result == [({"s": min(m - 1, 1)}, objective.table[min(m - 1, 1)])]


def test_no_neighbour_examined_returns_the_distinct_starts():
    objective = table_objective({1: 1.0, 2: 2.0, 3: 3.0})
    h = model(starts({"s": 1}, {"s": 3}, {"s": 1}, {"s": 2}), ring(4), objective=objective)
    counted = count_neighbour_runs(h)
    result = h.optimize(P, 5.0, num_solutions=10, max_neigh_eval=0)
    assert result == [({"s": 3}, 3.0), ({"s": 2}, 2.0), ({"s": 1}, 1.0)]
    assert len(counted) == 4 and [k for k, *_ in objective.calls] == [1, 3, 2]


def test_a_better_neighbour_is_taken_at_once():
    objective = table_objective()
    objective.evaluate = lambda p, c, x, *, smooth: (objective.calls.append(x["s"]), float(x["s"]))[1]
    h = model(starts({"s": 0}), "def up(p, c, x):\n    return [{'s': x['s'] + d} for d in (1, 2, 3)]",
              objective=objective)
    counted = count_neighbour_runs(h)
    h.optimize(P, 0.1)
    assert len(objective.calls) - 1 <= len(counted)


def test_a_nan_neighbour_is_never_taken():
    h = model(starts({"s": 0}), ring(2), objective=table_objective({0: 1.0, 1: math.nan}))
    counted = count_neighbour_runs(h)
    assert h.optimize(P, 0.5) == [({"s": 0}, 1.0)]
    assert len(counted) == 1


def test_a_worse_neighbour_is_taken_and_the_best_stays():
    h = model(starts({"s": 0}), ring(2), objective=table_objective({0: 5.0, 1: 1.0}))
    counted = count_neighbour_runs(h)
    assert h.optimize(P, 0.1, tabu_size=1) == [({"s": 0}, 5.0)]
    assert len(counted) > 2 and {x["s"] for x in counted} == {0, 1}


def test_no_neighbours(shown):
    objective = table_objective({1: 1.0, 2: 2.0})
    h = model(starts({"s": 1}, {"s": 2}), "def none(p, c, x):\n    return []", objective=objective)
    result = h.optimize(P, 1.0, num_solutions=5)
    assert result == [({"s": 2}, 2.0), ({"s": 1}, 1.0)]
    assert shown() == "No neighbors\nNo neighbors\n"
    assert all(x is not seen for x, _ in result for seen in objective.seen)


def test_same_seed_same_result(shown):
    # Moves only go forward, so each seed ends at state 19; the shuffle
    # decides which neighbour each move examines and so the path.
    neigh = "def n(p, c, x):\n    return [{'s': x['s'] + d} for d in (1, 2, 3) if x['s'] + d < 20]"
    objective = table_objective({k: float((k * 7) % 20) for k in range(20)})
    h = model(starts({"s": 0}, {"s": 1}), neigh, objective=objective)

    def run():
        random.seed(11)
        return h.optimize(P, 30.0, num_solutions=2, max_neigh_eval=1)

    first = run()
    assert run() == first and len(first) == 2
    assert shown() == "No neighbors\n" * 4


# --- deadline and results --------------------------------------------------------------


def test_start_evaluation_past_the_deadline(fake_clock):
    clock = fake_clock([0.0, 5.0])
    h = model(starts({"s": 1}), ring(2))
    assert h.optimize(P, 1.0) == []
    assert clock.count == 2


def test_best_seed_searching_to_the_deadline(fake_clock):
    # stop_at 1.0; seed check, move check, neighbour check, next move check
    # at the deadline, then the second seed's check.
    fake_clock([0.0, 0.1, 0.2, 0.3, 1.0])
    h = model(starts({"s": 0}, {"s": 1}, {"s": 2}), ring(3), objective=table_objective({0: 0.0, 1: 1.0, 2: 2.0}))
    result = h.optimize(P, 1.0, num_solutions=5, tabu_size=1)
    assert result == [({"s": 2}, 2.0)]


def test_tabu_results_are_the_solutions_themselves():
    start = ("import numpy as np\n"
             "def s(p, c):\n    return [{'b': np.array([1.5, float('nan')]), 'a': float('inf'), 't': (1, 2)},"
             " {'v': 1}, {'v': 1.0}]")
    objective = table_objective(default=1.0)
    h = model(start, "def n(p, c, x):\n    return []", objective=objective)
    result = h.optimize(P, 1.0, num_solutions=5)
    x, _ = result[0]
    assert list(x) == ["b", "a", "t"] and type(x["b"]) is np.ndarray and math.isnan(x["b"][1])
    assert x["a"] == math.inf and x["t"] == (1, 2)
    assert x is not objective.seen[0] and x["b"] is not objective.seen[0]["b"]
    assert [type(x["v"]) for x, _ in result[1:]] == [int, float]


# --- failures that propagate --------------------------------------------------------------


def test_evaluate_errors_propagate(shown):
    objective = table_objective()

    def fail(p, c, x, *, smooth):
        raise ValueError("bad value")

    objective.evaluate = fail
    with pytest.raises(ValueError, match="bad value"):
        model(starts({"s": 1}), ring(2), objective=objective).optimize(P, 1.0)
    assert error_records() == "" and shown() == ""


def test_key_errors_propagate():
    h = model("def s(p, c):\n    return [{1: 2}]", ring(2))
    with pytest.raises(orjson.JSONEncodeError):
        h.optimize(P, 1.0)
    assert error_records() == ""


def test_a_sense_that_cannot_sort_propagates():
    h = model(starts({"s": 1}, {"s": 2}))
    h.maximize = "yes"
    with pytest.raises(TypeError):
        h.optimize(P, 1.0)
    assert error_records() == ""


def test_tour_example_end_to_end():
    done = run_python(f"import runpy; runpy.run_path({str(ROOT / 'examples' / 'heuristic_tour.py')!r}, "
                      "run_name='__main__')", timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-4:] == ["found: 3", "distinct: True", "sorted: True", "improved: True"]
    assert done.stderr.count("No neighbors") == 6
