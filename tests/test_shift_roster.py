"""The shift roster: five employee preferences and their mean, staffing
instances, and the data set that marks the preferred roster."""
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

from tovarin.Demos import ShiftRoster as R
from demo_doubles import RecordingData, RecordingDataset, RecordingModel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

DAYS = 14


def on(*days):
    """A column working on the given days."""
    return [1 if d in days else 0 for d in range(DAYS)]


def roster(dtype=int, **columns):
    """A 14 x 5 schedule; e0=... to e4=... give whole columns, the rest is 0."""
    s = np.zeros((DAYS, 5), dtype=dtype)
    for name, column in columns.items():
        s[:, int(name[1])] = column
    return {"schedule": s}


def instance(w=(7, 7, 7, 7, 7)):
    return {"min_employees": [1] * DAYS, "working_days_per_employee": list(w)}


def state():
    """numpy's global generator state, comparable with ==."""
    s = np.random.get_state(legacy=False)
    return s["state"]["key"].tobytes(), s["state"]["pos"], s["has_gauss"], s["gauss"]


# ---- preferences -------------------------------------------------------------------------------------------

PREFERENCES = [
    pytest.param(1, (7, 7, 7, 7, 7), {}, 1.0, id="employee 1 never working"),
    pytest.param(1, (7, 7, 7, 7, 7), {"e1": [1] * DAYS}, -1.0, id="employee 1 every day"),
    pytest.param(2, (7, 7, 7, 7, 7), {"e2": on(5, 6, 12, 13)}, 0.0, id="employee 2 every weekend day"),
    pytest.param(2, (7, 7, 7, 7, 7), {}, 1.0, id="employee 2 never"),
    pytest.param(2, (7, 7, 7, 7, 7), {"e2": on(0, 1, 2, 3, 4, 7, 8, 9, 10, 11)}, 1.0, id="employee 2 on weekdays"),
    pytest.param(3, (7, 7, 7, 7, 7), {"e3": [1] * DAYS}, 0.0, id="employee 3 every day"),
    pytest.param(3, (7, 7, 7, 5, 7), {"e3": on(0, 1, 2, 3, 4)}, 1.0, id="employee 3 nine free days in a block"),
    pytest.param(0, (5, 9, 7, 7, 7), {"e0": on(0, 1, 2, 3, 4), "e1": on(0, 1, 2, 3, 4, 5, 6, 7, 8)}, 1.0,
                 id="five shared days, smaller count first"),
    pytest.param(0, (9, 5, 7, 7, 7), {"e0": on(0, 1, 2, 3, 4, 5, 6, 7, 8), "e1": on(0, 1, 2, 3, 4)}, 1.0,
                 id="five shared days, smaller count second"),
    pytest.param(4, (7, 7, 7, 7, 7), {"e0": on(*range(7)), "e1": on(*range(7)), "e4": on(*range(7))}, 0.5,
                 id="employee 4 with both others on 7 days"),
    pytest.param(1, (7, 6, 7, 7, 7), {"e1": [1, 1, 0, 1, 1, 1, 0] + [0] * 7}, 0.5, id="work run of 3"),
    pytest.param(1, (7, 4, 7, 7, 7), {"e1": [1, 1, 2, 1, 1, 0] + [0] * 8}, 0.5, id="2 breaks a work run"),
    pytest.param(3, (7, 7, 7, 11, 7), {"e3": [0, 0, 2, 0, 0, 0] + [1] * 8}, 1.0, id="2 breaks a free run"),
]


@pytest.mark.parametrize("k, w, columns, expected", PREFERENCES)
@pytest.mark.parametrize("dtype", [int, float, bool])
def test_preferences(k, w, columns, expected, dtype):
    if dtype is bool and any(2 in column for column in columns.values()):
        pytest.skip("a bool schedule holds no 2")
    value = getattr(R, f"employee_{k}_preference")(instance(w), roster(dtype, **columns))
    assert value == expected


def test_result_types():
    p, x = instance(), roster(e0=on(1, 2), e1=on(2, 3), e4=on(2))
    values = [getattr(R, f"employee_{k}_preference")(p, x) for k in range(5)]
    assert [type(v) for v in values] == [float, float, np.float64, float, np.float64]


def test_pinned_preferences_of_a_seeded_instance():
    np.random.seed(0)
    P = R.generate_P(3)
    p = P.iloc[0]
    s = np.zeros((14, 5), dtype=int)
    s[:7, 0] = 1
    s[:7, 1] = 1
    s[7:, 2] = 1
    s[::2, 3] = 1
    s[:, 4] = 1
    x = {"schedule": s}
    assert P.shape == (3, 2)
    assert p.tolist() == [[1, 1, 2, 3, 1, 3, 1, 2, 2, 3, 1, 2, 2, 2], [5, 7, 9, 8, 8]]
    values = [float(getattr(R, f"employee_{k}_preference")(p, x)) for k in range(5)]
    assert values == [1.4, 0.0, 0.5, 0.16666666666666666, 0.5]
    assert float(R.team_preference(p, x)) == 0.5133333333333333


def test_a_zero_divisor_of_python_ints():
    with pytest.raises(ZeroDivisionError):
        R.employee_0_preference(instance((0, 0, 7, 7, 7)), roster())


def test_a_zero_divisor_of_numpy_ints():
    p = {"working_days_per_employee": np.array([5, 0, 7, 7, 7])}
    with pytest.warns(RuntimeWarning):
        value = R.employee_1_preference(p, roster())
    assert not np.isfinite(value)


@pytest.mark.parametrize("call, exc", [
    (lambda: R.employee_2_preference(instance(), {"x": np.zeros((14, 5))}), KeyError),
    (lambda: R.employee_1_preference({}, roster()), KeyError),
    (lambda: R.employee_2_preference(instance(), {"schedule": np.zeros((13, 5))}), IndexError),
])
def test_missing_parts(call, exc):
    with pytest.raises(exc):
        call()


def test_team_preference_adds_in_order(monkeypatch):
    p, x = instance(), roster()
    calls = []
    for k, value in enumerate([1e16, 1.0, -1e16, 1.0, 0.0]):
        monkeypatch.setattr(R, f"employee_{k}_preference",
                            lambda p_, x_, k=k, value=value: calls.append((k, p_, x_)) or value)
    assert R.team_preference(x=x, p=p) == 0.2
    assert [k for k, _, _ in calls] == [0, 1, 2, 3, 4]
    assert all(p_ is p and x_ is x for _, p_, x_ in calls)


def test_team_preference_is_the_mean():
    p, x = instance(), roster(e0=on(1, 2, 3), e1=on(2, 3), e3=on(0, 9), e4=on(3, 4))
    values = [getattr(R, f"employee_{k}_preference")(p, x) for k in range(5)]
    assert R.team_preference(p, x) == ((((values[0] + values[1]) + values[2]) + values[3]) + values[4]) / 5.0


# ---- staffing instances ------------------------------------------------------------------------------------

def test_seeded_instances_after_a_rejected_attempt():
    np.random.seed(0)
    P = R.generate_P(3)
    after = state()
    np.random.seed(0)
    attempts = [(np.random.choice([1, 2, 3], size=14), np.random.choice([5, 6, 7, 8, 9], size=5)) for _ in range(4)]
    assert state() == after
    kept = [(m, w) for m, w in attempts if np.sum(m) + 3 < np.sum(w)]
    assert len(kept) == 3
    assert list(P.columns) == ["min_employees", "working_days_per_employee"] and list(P.index) == [0, 1, 2]
    for (_, row), (m, w) in zip(P.iterrows(), kept):
        assert row["min_employees"] == m.tolist() and row["working_days_per_employee"] == w.tolist()
        assert all(type(v) is int for v in row["min_employees"] + row["working_days_per_employee"])


def test_every_instance_has_slack():
    P = R.generate_P(n=20)
    for m, w in zip(P["min_employees"], P["working_days_per_employee"]):
        assert len(m) == 14 and set(m) <= {1, 2, 3} and len(w) == 5 and set(w) <= {5, 6, 7, 8, 9}
        assert sum(m) + 3 < sum(w)


@pytest.mark.parametrize("n", [0, -1])
def test_no_instance_draws_nothing(n):
    before = state()
    P = R.generate_P(n)
    assert P.shape == (0, 0) and state() == before


def test_the_converter_gets_the_drawn_arrays(monkeypatch):
    seen = []
    monkeypatch.setattr(R, "convert_to_pandas", lambda P: seen.append(P) or "table")
    assert R.generate_P(2) == "table"
    (P,) = seen
    assert len(P) == 2 and all(list(p) == ["min_employees", "working_days_per_employee"] for p in P)
    assert all(isinstance(v, np.ndarray) for p in P for v in p.values())


# ---- the data set of preferred rosters ---------------------------------------------------------------------

def dataset_doubles(monkeypatch, results, preferences=None):
    """The model, its log and the data sets made; team_preference records each candidate and answers
    from `preferences` in turn."""
    log, made = [], []

    def make():
        made.append(RecordingDataset(log))
        return made[-1]

    monkeypatch.setattr(R, "Dataset", make)
    answers = list(preferences or [])

    def preference(p, x):
        log.append(("team_preference", x))
        return answers.pop(0)

    monkeypatch.setattr(R, "team_preference", preference)
    scripted = [r(log) if callable(r) else r for r in results]
    return RecordingModel(scripted, log), log, made


def verbosity(log):
    return [entry[1] for entry in log if entry[0] == "set_verbose"]


def test_create_dataset_calls_in_order(monkeypatch):
    P = pd.DataFrame({"min_employees": [[1] * 14, [2] * 14], "working_days_per_employee": [[7] * 5, [8] * 5]})
    candidates = [["a", "b", "c"], ["d", "e"]]
    model, log, made = dataset_doubles(monkeypatch, [lambda log, c=c: RecordingData(c, log) for c in candidates],
                                       [0.1, 0.7, 0.7, 0.3, 0.2])
    dataset = R.create_dataset(model, P)
    assert made == [dataset] and [d.list_of_x for d in dataset.data] == candidates
    names = [entry[0] for entry in log]
    assert names == ["set_verbose", "Dataset",
                     "optimize", "get_list_of_x", "team_preference", "team_preference", "team_preference",
                     "set_chosen_idx", "append",
                     "optimize", "get_list_of_x", "team_preference", "team_preference", "set_chosen_idx", "append",
                     "set_verbose"]
    assert verbosity(log) == [0, 1]
    optimizes = [entry for entry in log if entry[0] == "optimize"]
    for i, (_, args, kwargs) in enumerate(optimizes):
        assert kwargs == {"num_solutions": 10} and len(args) == 1
        assert isinstance(args[0], pd.Series) and args[0].name == i and args[0].tolist() == P.iloc[i].tolist()
    assert [entry[1] for entry in log if entry[0] == "team_preference"] == ["a", "b", "c", "d", "e"]
    chosen = [entry[1] for entry in log if entry[0] == "set_chosen_idx"]
    assert chosen == [1, 0] and all(isinstance(i, np.integer) for i in chosen)


def test_the_preference_is_looked_up_for_every_candidate(monkeypatch):
    P = pd.DataFrame({"min_employees": [[1] * 14], "working_days_per_employee": [[7] * 5]})
    model, log, made = dataset_doubles(monkeypatch, [lambda log: RecordingData(["first", "second"], log)])
    seen = []

    def successor(p, x):
        seen.append(("successor", x))
        return 2.0

    def swapping(p, x):
        seen.append(("first", x))
        monkeypatch.setattr(R, "team_preference", successor)
        return 1.0

    monkeypatch.setattr(R, "team_preference", swapping)
    dataset = R.create_dataset(model, P)
    assert seen == [("first", "first"), ("successor", "second")] and dataset.data[0].chosen_idx == 1


def test_an_empty_table(monkeypatch):
    model, log, made = dataset_doubles(monkeypatch, [])
    dataset = R.create_dataset(model, pd.DataFrame())
    assert log == [("set_verbose", 0), ("Dataset",), ("set_verbose", 1)] and dataset.data == []


def test_no_candidates(monkeypatch):
    P = pd.DataFrame({"min_employees": [[1] * 14], "working_days_per_employee": [[7] * 5]})
    model, log, made = dataset_doubles(monkeypatch, [lambda log: RecordingData([], log)])
    with pytest.raises(ValueError, match="empty sequence"):
        R.create_dataset(model, P)
    assert verbosity(log) == [0, 1] and made[0].data == []


def test_a_failing_optimisation_restores_the_verbosity(monkeypatch):
    P = pd.DataFrame({"min_employees": [[1] * 14] * 2, "working_days_per_employee": [[7] * 5] * 2})
    failure = RuntimeError("solver gone")
    model, log, made = dataset_doubles(monkeypatch, [lambda log: RecordingData(["a"], log), failure], [0.5])
    with pytest.raises(RuntimeError) as caught:
        R.create_dataset(model, P)
    assert caught.value is failure and verbosity(log) == [0, 1] and len(made[0].data) == 1
    assert log[-1] == ("set_verbose", 1)


def test_rosters_solved_on_highs():
    from demo_models import roster_builder, roster_is_feasible, roster_vars
    from tovarin.optimization.Data import Dataset
    from tovarin.optimization.Model import Model

    np.random.seed(1)
    P = R.generate_P(2)
    model = Model(key="test-key", model_name="roster", solver="highs")
    model.compile(decision_vars_func=roster_vars, pyomo_func=roster_builder, sense=1)
    dataset = R.create_dataset(model, P)
    assert isinstance(dataset, Dataset) and len(dataset.data) == 2 and model.verbose == 1
    for i, data in enumerate(dataset.data):
        p = P.iloc[i]
        candidates = data.get_list_of_x()
        assert 1 <= len(candidates) <= 10
        assert all(roster_is_feasible(p, x["schedule"]) for x in candidates)
        assert len({x["schedule"].tobytes() for x in candidates}) == len(candidates)
        preferences = [R.team_preference(p, x) for x in candidates]
        assert data.chosen_idx == int(np.argmax(preferences))
