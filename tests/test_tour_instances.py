"""Time-window and multi-agent tour instances: random symmetric distance
tables and the instance tables built from them."""
import numpy as np
import pytest

from plain_tour_instances import (AGENT_COLUMNS, AGENT_VALUES, WINDOW_COLUMNS, WINDOW_VALUES, literal_agents,
                                  literal_graph, literal_windows)
from tovarin.Demos import MultiAgentTour as A
from tovarin.Demos import TourTimeWindows as W

GRAPHS = [pytest.param(W, WINDOW_VALUES, id="time windows"), pytest.param(A, AGENT_VALUES, id="multi-agent")]


def state():
    """numpy's global generator state, comparable with ==."""
    s = np.random.get_state(legacy=False)
    return s["state"]["key"].tobytes(), s["state"]["pos"], s["has_gauss"], s["gauss"]


# ---- distance tables ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("module, values", GRAPHS)
def test_no_city(module, values):
    assert module.create_random_graph(0).shape == (0, 0)


@pytest.mark.parametrize("module, values", GRAPHS)
def test_one_city_draws_nothing(module, values):
    before = state()
    table = module.create_random_graph(1)
    assert table.tolist() == [[0.0]] and state() == before


@pytest.mark.parametrize("module, values", GRAPHS)
def test_two_cities_one_draw(module, values):
    np.random.seed(4)
    table = module.create_random_graph(num_cities=2)
    after = state()
    np.random.seed(4)
    v = np.random.choice(values)
    assert state() == after
    assert table.tolist() == [[0.0, v], [v, 0.0]]


@pytest.mark.parametrize("module, values", GRAPHS)
def test_a_table_of_25_cities(module, values):
    table = module.create_random_graph(25)
    assert table.dtype == np.float64 and table.shape == (25, 25)
    assert (table == table.T).all() and (np.diag(table) == 0).all()
    off_diagonal = table[~np.eye(25, dtype=bool)]
    assert np.isin(off_diagonal, values).all()


@pytest.mark.parametrize("module, values", GRAPHS)
def test_a_negative_count(module, values):
    with pytest.raises(ValueError, match="negative dimensions"):
        module.create_random_graph(-1)


@pytest.mark.parametrize("module, values", GRAPHS)
@pytest.mark.parametrize("num_cities", [3, 12])
def test_seeded_tables_equal_the_scalar_loop(module, values, num_cities):
    np.random.seed(num_cities)
    table = module.create_random_graph(num_cities)
    after = state()
    np.random.seed(num_cities)
    assert np.array_equal(table, literal_graph(num_cities, values)) and state() == after


# ---- time windows ------------------------------------------------------------------------------------------

def test_no_window():
    np.random.seed(8)
    P = W.generate_P(2, 5, 0)
    after = state()
    assert P["time_window_start"].tolist() == [[-1] * 5] * 2 and P["time_window_end"].tolist() == [[-1] * 5] * 2
    np.random.seed(8)
    for _ in range(2):
        literal_graph(5, WINDOW_VALUES)
        np.random.permutation(5)
    assert state() == after


def test_every_city_with_a_window():
    P = W.generate_P(4, 6, 6)
    for starts, ends in zip(P["time_window_start"], P["time_window_end"]):
        assert -1 not in starts and all(8 <= s <= 11 for s in starts)
        assert ends == [s + 2 for s in starts]


def test_some_cities_with_a_window():
    P = W.generate_P(n=6, num_cities=7, num_cities_with_time_window=3)
    assert len(P) == 6
    for starts, ends in zip(P["time_window_start"], P["time_window_end"]):
        windows = [i for i, s in enumerate(starts) if s != -1]
        assert len(windows) == 3 and all(ends[i] == starts[i] + 2 for i in windows)
        assert all(ends[i] == -1 for i in range(7) if i not in windows)


def test_no_time_window_instance_keeps_the_columns():
    P = W.generate_P(0, 5, 2)
    assert list(P.columns) == WINDOW_COLUMNS and len(P) == 0


def test_more_windows_than_cities():
    with pytest.raises(ValueError, match="larger sample than population"):
        W.generate_P(1, 3, 4)


def test_seeded_time_windows_equal_the_plain_steps():
    np.random.seed(21)
    P = W.generate_P(3, 6, 2)
    after = state()
    np.random.seed(21)
    expected = literal_windows(3, 6, 2)
    assert state() == after
    assert list(P.columns) == WINDOW_COLUMNS and list(P.index) == [0, 1, 2]
    for (_, row), (_, want) in zip(P.iterrows(), expected.iterrows()):
        assert isinstance(row["distances"], np.ndarray) and np.array_equal(row["distances"], want["distances"])
        assert type(row["num_cities"]) is int and row["num_cities"] == 6
        for column in ("time_window_start", "time_window_end"):
            assert row[column] == want[column] and all(type(v) is int for v in row[column])


def test_pinned_windows_and_tables():
    np.random.seed(0)
    d = W.generate_P(2, 4, 2)
    np.random.seed(0)
    m = A.generate_P(2, 3, 2)
    assert d["time_window_start"].tolist() == [[9, -1, 10, -1], [9, 9, -1, -1]]
    assert d["time_window_end"].tolist() == [[11, -1, 12, -1], [11, 11, -1, -1]]
    assert d.at[0, "distances"][0].tolist() == [0.0, 0.6, 0.7, 0.2]
    assert m.at[0, "distances"].tolist() == [[0.0, 8.0, 9.0], [8.0, 0.0, 4.0], [9.0, 4.0, 0.0]]


@pytest.mark.parametrize("module", [W, A])
def test_the_graph_function_is_looked_up(monkeypatch, module):
    calls = []
    monkeypatch.setattr(module, "create_random_graph", lambda c: calls.append(c) or f"graph {len(calls)}")
    P = module.generate_P(2, 3, 1) if module is W else module.generate_P(2, 3, 2)
    assert calls == [3, 3] and P["distances"].tolist() == ["graph 1", "graph 2"]


# ---- multi-agent -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, -2])
def test_no_multi_agent_instance_keeps_the_columns(n):
    P = A.generate_P(n, 4, 2)
    assert list(P.columns) == AGENT_COLUMNS and len(P) == 0


def test_the_number_of_agents_is_stored_only():
    np.random.seed(5)
    named = A.generate_P(2, 4, "two")
    np.random.seed(5)
    counted = A.generate_P(2, 4, 2)
    assert named["num_agents"].tolist() == ["two", "two"] and counted["num_agents"].tolist() == [2, 2]
    assert all(np.array_equal(a, b) for a, b in zip(named["distances"], counted["distances"]))


def test_seeded_multi_agent_instances_equal_the_plain_steps():
    np.random.seed(9)
    P = A.generate_P(num_agents=3, num_cities=5, n=4)
    after = state()
    np.random.seed(9)
    expected = literal_agents(4, 5, 3)
    assert state() == after
    assert list(P.columns) == AGENT_COLUMNS and P["num_cities"].tolist() == [5] * 4
    assert P["num_agents"].tolist() == [3] * 4
    assert all(np.array_equal(a, b) for a, b in zip(P["distances"], expected["distances"]))
