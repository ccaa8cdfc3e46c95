"""Random graphs, their shortest-path tables and the triangle conversions."""
import math

import numpy as np
import pytest
from scipy.sparse.csgraph import shortest_path

import tovarin.Demos.DistanceTable as dt
from tovarin.Demos.DistanceTable import (create_random_graph, generate_data, get_adj_matrix, get_distance_table,
                                         get_right_upper_triangular_matrix)

INF = np.inf


def state():
    s = np.random.get_state(legacy=False)
    return s["state"]["key"].tobytes(), s["state"]["pos"], s["has_gauss"], s["gauss"]


def plain_graph(size, d):
    adj = np.zeros((size, size), dtype=int)
    for i in range(size):
        for j in range(i + 1, size):
            if np.random.rand() <= d:
                adj[i, j] = adj[j, i] = 1
    return adj


def plain_table(adj):
    size = len(adj)
    table = np.where(adj == 1, 1, np.inf)
    np.fill_diagonal(table, 0)
    for k in range(size):
        for i in range(size):
            for j in range(size):
                table[i, j] = min(table[i, j], table[i, k] + table[k, j])
    return table


def plain_triangle(adj):
    out = []
    for i in range(len(adj)):
        out.extend(adj[i][i + 1:])
    return np.array(out)


def plain_data(n, size):
    P, X = [], []
    while len(P) < n:
        adj = plain_graph(size, 0.5)
        tri = plain_triangle(adj)
        table = plain_table(adj)
        if np.isinf(table).any() or np.isnan(table).any():
            continue
        P.append(table)
        X.append(tri)
    P, X = np.array(P), np.array(X)
    P, indices = np.unique(P, axis=0, return_index=True)
    X = X[indices]
    permutation = np.random.permutation(len(P))
    return P[permutation], X[permutation]


# create_random_graph

@pytest.mark.parametrize("size, d", [(1, 0.5), (6, 0.3), (9, 0.5), (12, 0.9)])
def test_graph_equals_one_draw_per_pair(size, d):
    np.random.seed(size)
    adj = create_random_graph(size, d)
    after = state()
    np.random.seed(size)
    expected = plain_graph(size, d)
    assert state() == after
    assert adj.dtype == np.int64 and np.array_equal(adj, expected)
    assert np.array_equal(adj, adj.T) and not np.diagonal(adj).any()


def test_density_limits():
    assert np.array_equal(create_random_graph(5, 1), 1 - np.eye(5, dtype=int))
    np.random.seed(0)
    assert not create_random_graph(5, 0).any()
    after = state()
    np.random.seed(0)
    np.random.rand(10)
    assert state() == after


@pytest.mark.parametrize("d", [1.5, -0.1])
def test_density_out_of_range(d):
    np.random.seed(0)
    before = state()
    with pytest.raises(ValueError) as caught:
        create_random_graph(4, d)
    assert str(caught.value) == "Density d must be between 0 and 1."
    assert state() == before


# get_distance_table

@pytest.mark.parametrize("adj, expected", [
    ([[0, 1, 0], [1, 0, 1], [0, 1, 0]], [[0, 1, 2], [1, 0, 1], [2, 1, 0]]),
    ([[0, 0], [0, 0]], [[0, INF], [INF, 0]]),
    ([[0, 2, 0], [2, 0, 1], [0, 1, 0]], [[0, INF, INF], [INF, 0, 1], [INF, 1, 0]]),
    ([[0, -1], [-1, 0]], [[0, INF], [INF, 0]]),
    ([[0, 1.0], [1.0, 0]], [[0, 1], [1, 0]]),
    ([[False, True], [True, False]], [[0, 1], [1, 0]]),
    ([[0, np.nan], [1, 0]], [[0, INF], [1, 0]]),
    ([[1, 1], [1, 1]], [[0, 1], [1, 0]]),
    ([[0, 1, 0], [0, 0, 1], [0, 0, 0]], [[0, 1, 2], [INF, 0, 1], [INF, INF, 0]]),
])
def test_tables(adj, expected):
    adj = np.array(adj)
    kept = adj.copy()
    table = get_distance_table(adj)
    assert table.dtype == np.float64 and np.array_equal(table, np.array(expected, dtype=float))
    assert np.array_equal(plain_table(adj), table)
    assert np.array_equal(adj, kept, equal_nan=adj.dtype.kind == "f")


def test_small_random_graphs_equal_floyd_warshall():
    rng = np.random.default_rng(4)
    for _ in range(40):
        n = int(rng.integers(0, 10))
        adj = (rng.random((n, n)) < rng.random()).astype(int)
        if rng.random() < 0.5:
            adj = np.triu(adj, 1) + np.triu(adj, 1).T
        assert np.array_equal(get_distance_table(adj), plain_table(adj))


@pytest.mark.parametrize("n", [40, 120])
def test_larger_graphs_equal_scipy(n):
    np.random.seed(n)
    adj = create_random_graph(n, 0.05)
    assert np.array_equal(get_distance_table(adj), shortest_path(adj, unweighted=True))


def test_nested_list_fails_as_numpy_does():
    with pytest.raises(ValueError, match="array must be at least 2-d"):
        get_distance_table([[0, 1], [1, 0]])


def test_wide_array_follows_the_plain_steps():
    adj = np.array([[0, 1, 0, 1, 1], [1, 0, 1, 0, 0], [0, 1, 0, 0, 1]])
    assert np.array_equal(get_distance_table(adj), plain_table(adj))
    with pytest.raises(IndexError) as caught:
        get_distance_table(adj.T)
    with pytest.raises(IndexError) as plain:
        plain_table(adj.T)
    assert str(caught.value) == str(plain.value)


# the upper triangle and back

@pytest.mark.parametrize("adj", [
    np.arange(9).reshape(3, 3),
    np.arange(16.0).reshape(4, 4),
    np.array([[True, False, True], [False, True, True], [True, True, False]]),
    np.arange(12, dtype=np.int32).reshape(3, 4),
    np.arange(12).reshape(4, 3),
    np.arange(9).reshape(3, 3)[::-1, ::2],
    np.array([[0, 1], [1, 0]], dtype=object),
    [[0, 1, 2], [3, 4, 5], [6, 7, 8]],
    np.zeros((1, 1), dtype=int),
    np.zeros((0, 0), dtype=int),
    [[5]],
    [],
])
def test_triangle_equals_the_plain_steps(adj):
    ours, plain = get_right_upper_triangular_matrix(adj), plain_triangle(adj)
    assert ours.dtype == plain.dtype and np.array_equal(ours, plain)


def test_triangle_order_and_types():
    assert get_right_upper_triangular_matrix(np.arange(9).reshape(3, 3)).tolist() == [1, 2, 5]
    assert len(get_right_upper_triangular_matrix(np.ones((4, 4), dtype=int))) == 6
    for empty in (np.zeros((1, 1), dtype=int), np.zeros((0, 0), dtype=bool)):
        result = get_right_upper_triangular_matrix(empty)
        assert result.dtype == np.float64 and result.shape == (0,)


@pytest.mark.parametrize("tri, size", [([], 1), ([1], 2), ([1, 0, 1], 3), ([1, 0, 1, 1], 3), ([1] * 6, 4)])
def test_matrix_sizes(tri, size):
    for form in (tri, np.array(tri, dtype=int)):
        adj = get_adj_matrix(form)
        assert adj.dtype == np.int64 and adj.shape == (size, size)
        assert np.array_equal(adj, adj.T) and not np.diagonal(adj).any()


def test_matrix_converts_on_assignment():
    assert get_adj_matrix([1.9, 0, 1]).tolist() == [[0, 1, 0], [1, 0, 1], [0, 1, 0]]
    assert get_adj_matrix(np.array([1.9, 0, 1])).tolist() == [[0, 1, 0], [1, 0, 1], [0, 1, 0]]
    assert get_adj_matrix(np.array([True, False, True])).tolist() == [[0, 1, 0], [1, 0, 1], [0, 1, 0]]
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        get_adj_matrix([1, float("nan"), 0])


@pytest.mark.parametrize("size", range(1, 7))
def test_round_trip(size):
    np.random.seed(size)
    adj = create_random_graph(size, 0.5)
    assert np.array_equal(get_adj_matrix(get_right_upper_triangular_matrix(adj)), adj)
    assert np.array_equal(get_adj_matrix(get_right_upper_triangular_matrix(adj).tolist()), adj)


# generate_data

def test_two_vertices_give_one_row():
    P, X = generate_data(7, 2)
    assert len(P) == len(X) == 1
    assert P["P"][0].tolist() == [[0, 1], [1, 0]] and X["X"][0].tolist() == [1]


def test_one_vertex():
    P, X = generate_data(3, 1)
    assert P["P"][0].tolist() == [[0.0]]
    assert X["X"][0].dtype == np.float64 and X["X"][0].shape == (0,)


def test_seeded_data_equals_the_plain_steps():
    np.random.seed(1)
    P, X = generate_data(50, 3)
    after = state()
    np.random.seed(1)
    plain_P, plain_X = plain_data(50, 3)
    assert state() == after
    assert [x.tolist() for x in X["X"]] == [[1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1]]
    assert list(P.columns) == ["P"] and list(X.columns) == ["X"] and X["X"][0].dtype == np.int64
    assert all(np.array_equal(a, b) for a, b in zip(P["P"], plain_P)) and len(P) == len(plain_P)
    assert all(np.array_equal(a, b) for a, b in zip(X["X"], plain_X))
    for p, x in zip(P["P"], X["X"]):
        assert p.dtype == np.float64 and not np.isinf(p).any()
        assert np.array_equal(get_distance_table(get_adj_matrix(x)), p)


def test_larger_seeded_data_equals_the_plain_steps():
    np.random.seed(5)
    P, X = generate_data(12, 6)
    np.random.seed(5)
    plain_P, plain_X = plain_data(12, 6)
    assert len(P) == len(plain_P) == 12
    assert all(np.array_equal(a, b) for a, b in zip(P["P"], plain_P))
    assert all(np.array_equal(a, b) for a, b in zip(X["X"], plain_X))


def test_no_rows():
    P, X = generate_data(0, 4)
    assert list(P.columns) == ["P"] and list(X.columns) == ["X"] and len(P) == len(X) == 0


def test_only_connected_graphs_are_kept(monkeypatch):
    graphs = iter([np.array([[0, 0], [0, 0]]), np.array([[0, 1], [1, 0]])])
    seen = []
    monkeypatch.setattr(dt, "create_random_graph", lambda size, d: seen.append((size, d)) or next(graphs))
    P, X = generate_data(1, 2)
    assert seen == [(2, 0.5), (2, 0.5)]
    assert P["P"][0].tolist() == [[0, 1], [1, 0]] and X["X"][0].tolist() == [1]


def test_converter_sees_both_tables(monkeypatch):
    seen = []
    monkeypatch.setattr(dt, "convert_to_pandas", lambda P: seen.append(P) or len(seen))
    assert generate_data(2, 2) == (1, 2)
    assert [list(d) for d in seen] == [["P"], ["X"]]
    assert seen[0]["P"].shape == (1, 2, 2) and seen[1]["X"].shape == (1, 1)


def test_interrupt_from_a_step_propagates(monkeypatch):
    def interrupted(adj):
        raise KeyboardInterrupt

    monkeypatch.setattr(dt, "get_distance_table", interrupted)
    with pytest.raises(KeyboardInterrupt):
        generate_data(3, 3)


def test_ctrl_c_stops_the_loop(ctrl_c_child):
    code = ("import sys\nfrom tovarin.Demos.DistanceTable import generate_data\n"
            "print('ready', flush=True)\ngenerate_data(10**9, 2)\n")
    status, _, err = ctrl_c_child(code, marker="ready")
    assert status != 0 and "KeyboardInterrupt" in err


def test_math_module_bound():
    assert dt.math is math
