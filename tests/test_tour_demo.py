"""The tour demo: the duration tables drawn at load, instance tables, the
tour test, the real-world simulator and the data set of real-world values."""
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

import tovarin.Demos.TourProblem as T
from conftest import run_python
from demo_doubles import RecordingData, RecordingDataset, RecordingModel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

FACTORS = [0.5, 0.75, 1.0, 1.25, 1.5]


def state():
    """numpy's global generator state, comparable with ==."""
    s = np.random.get_state(legacy=False)
    return s["state"]["key"].tobytes(), s["state"]["pos"], s["has_gauss"], s["gauss"]


def instance(*cities, length=20):
    return {"cities": np.isin(np.arange(length), cities).astype(int)}


@pytest.fixture
def distinct_c_real(monkeypatch):
    """Every entry different: a swapped leg or a wrong closing leg changes the sum."""
    monkeypatch.setattr(T, "c_real", {"duration": np.arange(400.0).reshape(20, 20)})


# ---- the tables drawn at load ------------------------------------------------------------------------------

LOAD = """
import numpy as np
np.random.seed({seed})
import tovarin.Demos.TourProblem as T
s = np.random.get_state()
np.random.seed({seed})
a = np.random.choice([3, 4], size=(20, 20))
b = np.random.choice([3, 4, 5], size=(100, 100))
f = np.random.choice([0.5, 0.75, 1.0, 1.25, 1.5], size=(20, 20))
r = np.random.get_state()
same = lambda u, v: u[2] == v[2] and (u[1] == v[1]).all() and u[3:] == v[3:]
import tovarin.Demos.TourProblem as again
print((T.c["duration"] == a).all(), (T.c_large["duration"] == b).all(), (T.c_real["duration"] == a * f).all(),
      same(s, r), T.c["duration"].dtype, T.c_large["duration"].dtype, T.c_real["duration"].dtype,
      again is T, same(np.random.get_state(), r))
"""


@pytest.mark.parametrize("seed", [0, 2024])
def test_load_draws_the_three_tables_in_order(seed):
    done = run_python(LOAD.format(seed=seed))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True", "True", "True", "int64", "int64", "float64", "True", "True"]


def test_tables():
    ratio = T.c_real["duration"] / T.c["duration"]
    assert np.isin(ratio, FACTORS).all()
    assert np.isin(T.c["duration"], [3, 4]).all() and np.isin(T.c_large["duration"], [3, 4, 5]).all()
    assert T.c["duration"].shape == (20, 20) and T.c_large["duration"].shape == (100, 100)
    assert not (T.c["duration"] == T.c["duration"].T).all()


def test_initial_guess_is_the_live_table(monkeypatch):
    assert T.get_initial_guess() is T.c
    replaced = {"duration": np.ones((20, 20))}
    monkeypatch.setattr(T, "c", replaced)
    assert T.get_initial_guess() is replaced


# ---- instance tables ---------------------------------------------------------------------------------------

def replay(n, sizes, cities=20):
    P = []
    for _ in range(n):
        size = np.random.choice(sizes)
        v = np.zeros(cities, dtype=int)
        v[np.random.choice(cities, size=size, replace=False)] = 1
        P.append(v)
    return pd.DataFrame({"cities": P})


def test_instances_of_five_cities():
    P = T.generate_P(3, [5])
    assert list(P.columns) == ["cities"] and list(P.index) == [0, 1, 2]
    for v in P["cities"]:
        assert isinstance(v, np.ndarray) and v.dtype == np.int64 and v.shape == (20,)
        assert v.sum() == 5 and set(np.unique(v)) == {0, 1}


def test_no_instance_keeps_the_column():
    P = T.generate_P(0, [5])
    assert list(P.columns) == ["cities"] and len(P) == 0


def test_large_instances():
    P = T.generate_P_large(2, [30])
    assert [(len(v), int(v.sum())) for v in P["cities"]] == [(100, 30), (100, 30)]


@pytest.mark.parametrize("generate, cities", [(T.generate_P, 20), (T.generate_P_large, 100)])
def test_seeded_instances_equal_the_plain_steps(generate, cities):
    np.random.seed(3)
    P = generate(8, [0, 3, 20])
    after = state()
    np.random.seed(3)
    expected = replay(8, [0, 3, 20], cities)
    assert after == state()
    assert all(np.array_equal(a, b) for a, b in zip(P["cities"], expected["cities"])) and len(P) == 8


def test_a_size_above_the_population():
    with pytest.raises(ValueError, match="larger sample than population"):
        T.generate_P(1, [21])


def test_a_float_count():
    with pytest.raises(TypeError):
        T.generate_P(1.0, [3])


# ---- the tour test and the simulator -------------------------------------------------------------------------

PART = np.array([[0, 0, 1], [1, 0, 0], [0, 1, 0]])
UNASSIGNED = "Invalid solution: Not all positions have been assigned."

TOURS = [
    # instance, x["x"], is_valid_solution (or an exception), simulate_real_world (value, message or exception)
    ((4,), [[1]], True, 84.0),
    ((2, 5, 7), PART, True, 107.0 + 142.0 + 45.0),
    ((2, 5, 7), np.eye(3, dtype=bool), True, 2 * 20 + 5 + 5 * 20 + 7 + 7 * 20 + 2),
    ((2, 5, 7), [[1, 0, 0], [1, 0, 0], [0, 1, 0]], False, "Invalid!"),
    ((2, 5, 7), [[1.0000001, 0, 0], [0, 1, 0], [0, 0, 1]], False, "Invalid!"),
    ((2, 5, 7), [[1, 0, 0], [0, 0.5, 0.5], [0, 0.5, 0.5]], True, UNASSIGNED),
    ((2, 5, 7), [[1, 0, 0], [0, 2, -1], [0, -1, 2]], True, UNASSIGNED),
    ((2, 5), [[0.5, 0.5], [0.5, 0.5]], True, UNASSIGNED),
    ((2, 5), [[0, 1, 0], [1, 0, 0], [0, 0, 7]], True, 5 * 20 + 2 + 2 * 20 + 5),
    ((2, 5), [[1, 0]], IndexError, IndexError),
    ((), [[1]], True, IndexError),
]


@pytest.mark.parametrize("cities, tour, valid, real", TOURS)
def test_tours(distinct_c_real, capsys, cities, tour, valid, real):
    p, x = instance(*cities), {"x": np.array(tour)}
    if isinstance(valid, type):
        with pytest.raises(valid):
            T.is_valid_solution(p, x)
    else:
        assert T.is_valid_solution(p, x) is valid
    if isinstance(real, type):
        with pytest.raises(real):
            T.simulate_real_world(p, x)
        assert capsys.readouterr().out == ""
    elif isinstance(real, str):
        with pytest.raises(ValueError) as caught:
            T.simulate_real_world(p, x)
        assert caught.value.args == (real,)
        assert capsys.readouterr().out == real + "\n"
    else:
        value = T.simulate_real_world(p, x)
        assert value == real and isinstance(value, np.float64)


def test_a_city_beyond_the_real_table():
    p = instance(37, length=40)
    assert T.is_valid_solution(p, {"x": np.array([[1]])}) is True
    with pytest.raises(IndexError, match="index 37 is out of bounds"):
        T.simulate_real_world(p, {"x": np.array([[1]])})


def test_float_entries_equal_to_one_place_cities(distinct_c_real):
    # Tour 5, 2, 7 and back to 5.
    p = instance(2, 5, 7)
    x = {"x": np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])}
    assert T.simulate_real_world(p, x) == 5 * 20 + 2 + 2 * 20 + 7 + 7 * 20 + 5


def test_a_series_row_is_an_instance(distinct_c_real):
    P = pd.DataFrame({"cities": [instance(2, 5, 7)["cities"]]})
    assert T.simulate_real_world(P.iloc[0], {"x": PART}) == 294.0


# ---- names looked up when the functions run -------------------------------------------------------------------

def test_the_validity_test_is_looked_up(monkeypatch, capsys):
    monkeypatch.setattr(T, "is_valid_solution", lambda p, x: False)
    with pytest.raises(ValueError, match="Invalid!"):
        T.simulate_real_world(instance(4), {"x": np.array([[1]])})
    assert capsys.readouterr().out == "Invalid!\n"


def test_the_real_table_is_looked_up(monkeypatch):
    monkeypatch.setattr(T, "c_real", {"duration": np.full((20, 20), 2.5)})
    assert T.simulate_real_world(instance(2, 5, 7), {"x": PART}) == 7.5


def doubles(solutions, failures=None):
    log = []
    results = []
    for i, x in enumerate(solutions):
        failure = (failures or {}).get(i)
        results.append(failure if failure is not None else RecordingData([x], log))
    return log, RecordingModel(results, log)


def tour_dataset(monkeypatch, log):
    """Dataset replaced by the recording one; returns the data sets made."""
    made = []

    def make():
        made.append(RecordingDataset(log))
        return made[-1]

    monkeypatch.setattr(T, "Dataset", make)
    return made


def test_create_dataset_calls_in_order(monkeypatch, distinct_c_real):
    P = pd.DataFrame({"cities": [instance(2, 5, 7)["cities"], instance(4)["cities"], instance(1, 3)["cities"]]})
    solutions = [{"x": PART}, {"x": np.array([[1]])}, {"x": np.eye(2)}]
    log, model = doubles(solutions)
    constants = model.c
    made = tour_dataset(monkeypatch, log)
    dataset = T.create_dataset(model, P)
    assert log[0] == ("Dataset",) and made == [dataset]
    expected_values = [294.0, 84.0, 1 * 20 + 3 + 3 * 20 + 1]
    steps = log[1:]
    assert len(steps) == 15
    for i in range(3):
        call, chosen, get, value, append = steps[5 * i:5 * i + 5]
        assert call[0] == "optimize" and call[2] == {"num_solutions": 1} and len(call[1]) == 1
        row = call[1][0]
        assert isinstance(row, pd.Series) and row.name == i and np.array_equal(row["cities"], P.iloc[i]["cities"])
        assert chosen == ("set_chosen_idx", 0) and get == ("get_chosen_x",)
        assert value == ("set_rw_obj_value", expected_values[i])
        assert append == ("append", dataset.data[i])
        assert dataset.data[i].rw_obj_value == expected_values[i]
    assert model.c is constants and model.c == {"duration": "constants"}


def test_an_empty_table_makes_no_model_call(monkeypatch):
    log, model = doubles([])
    made = tour_dataset(monkeypatch, log)
    assert T.create_dataset(model, pd.DataFrame({"cities": []})) is made[0]
    assert len(made) == 1 and log == [("Dataset",)] and made[0].data == []


def test_the_simulator_is_looked_up(monkeypatch):
    P = pd.DataFrame({"cities": [instance(2, 5, 7)["cities"]]})
    log, model = doubles([{"x": PART}])
    tour_dataset(monkeypatch, log)
    seen = []
    monkeypatch.setattr(T, "simulate_real_world", lambda p, x: seen.append((p, x)) or 12.5)
    dataset = T.create_dataset(model, P)
    assert dataset.data[0].rw_obj_value == 12.5 and seen[0][1] is dataset.data[0].list_of_x[0]


def test_no_dataset_class_fails_before_optimize(monkeypatch):
    log, model = doubles([{"x": PART}])
    monkeypatch.delattr(T, "Dataset")
    with pytest.raises(NameError) as caught:
        T.create_dataset(model, pd.DataFrame({"cities": [instance(2, 5, 7)["cities"]]}))
    assert str(caught.value) == "name 'Dataset' is not defined"
    assert log == []


class Sealed(Exception):
    def __setattr__(self, name, value):
        raise AttributeError(name)


def three_rows():
    return pd.DataFrame({"cities": [instance(2, 5, 7)["cities"]] * 3})


@pytest.mark.parametrize("failing_row, failure, kept", [
    (1, None, 1),  # the second row's tour is not a tour
    (2, RuntimeError("solver gone"), 2),
    (0, KeyboardInterrupt(), 0),
    (1, Sealed("no attributes"), None),
])
def test_a_failure_keeps_what_was_gathered(monkeypatch, distinct_c_real, capsys, failing_row, failure, kept):
    solutions = [{"x": PART}, {"x": PART}, {"x": PART}]
    if failure is None:
        solutions[failing_row] = {"x": np.array([[1, 0, 0], [1, 0, 0], [0, 1, 0]])}
    log, model = doubles(solutions, {failing_row: failure})
    made = tour_dataset(monkeypatch, log)
    expected = failure.__class__ if failure is not None else ValueError
    with pytest.raises(expected) as caught:
        T.create_dataset(model, three_rows())
    if failure is not None:
        assert caught.value is failure
    else:
        assert caught.value.args == ("Invalid!",) and capsys.readouterr().out == "Invalid!\n"
    if kept is None:
        assert not hasattr(caught.value, "partial_dataset")
        return
    partial = caught.value.partial_dataset
    assert partial is made[0]
    assert len(partial.data) == kept and all(d.rw_obj_value == 294.0 for d in partial.data)
    assert [entry[0] for entry in log].count("optimize") == failing_row + 1


# ---- solved on HiGHS ------------------------------------------------------------------------------------------

def test_tours_solved_on_highs():
    from demo_models import tour_builder, tour_vars
    from tovarin.optimization.Model import Model

    np.random.seed(11)
    P = T.generate_P(3, [3, 4])
    model = Model(key="test-key", model_name="tour", solver="highs")
    model.c = T.get_initial_guess()
    model.compile(decision_vars_func=tour_vars, pyomo_func=tour_builder, sense=1)
    dataset = T.create_dataset(model, P)
    assert len(dataset.data) == 3
    d = T.c["duration"]
    for i, data in enumerate(dataset.data):
        p = P.iloc[i]
        x = data.get_chosen_x()
        assert data.chosen_idx == 0 and set(np.unique(x["x"])) <= {0.0, 1.0}
        assert T.is_valid_solution(p, x)
        assert type(data.rw_obj_value) is float and data.rw_obj_value == T.simulate_real_world(p, x)
        cities = np.flatnonzero(p["cities"])
        tour = [cities[np.flatnonzero(x["x"][:, t])[0]] for t in range(len(cities))]
        assumed = sum(d[a][b] for a, b in zip(tour, tour[1:] + tour[:1]))
        assert data.pyomo_values[0] == pytest.approx(assumed, abs=1e-6)
