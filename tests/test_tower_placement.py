"""Tower-placement instances, and what loading the demo modules does."""
import numpy as np
import pandas as pd
import pytest

import tovarin.Demos.TowerPlacement as tp
from tovarin.Demos.TowerPlacement import generate_P

from conftest import run_python

LOAD_ORDERS = {
    "TowerPlacement": ["np", "plt", "mcolors", "convert_to_pandas", "Dataset", "GUI", "generate_P",
                       "plot_approximation", "plot_approximation2", "plot_coverage_map"],
    "DistanceTable": ["np", "convert_to_pandas", "Dataset", "GUI", "math", "create_random_graph",
                      "get_distance_table", "get_right_upper_triangular_matrix", "generate_data", "get_adj_matrix"],
    "TourData": ["np", "c"],
}
COLUMNS = ["size", "num_towers", "desired_coverage", "desired_coverage_coarse"]


def replay(n, size):
    """The instances drawn plainly, step by step; also the untruncated fine maps."""
    instances, raw = [], []
    for _ in range(n):
        p = {"size": size, "num_towers": 10}
        L = 10 * size
        x = np.linspace(0, 4 * np.pi, L)
        y = np.linspace(0, 4 * np.pi, L)
        X, Y = np.meshgrid(x, y)
        D = (np.sin(X) * np.cos(Y) + np.random.random() * np.sin(3 * X * np.random.random())
             * np.cos(2 * Y * np.random.random()) + (1 + np.random.random()))
        C = D.reshape(size, 10, size, 10).mean(axis=(1, 3))
        raw.append(D.copy())
        for i in range(size):
            for j in range(size):
                C[i][j] = int(C[i][j])
        for i in range(10 * size):
            for j in range(10 * size):
                D[i][j] = int(D[i][j])
        p["desired_coverage"] = D
        p["desired_coverage_coarse"] = C
        instances.append(p)
    return instances, raw


def state():
    """numpy's global generator state, comparable with ==."""
    s = np.random.get_state(legacy=False)
    return s["state"]["key"].tobytes(), s["state"]["pos"], s["has_gauss"], s["gauss"]


def test_loading_draws_nothing_and_leaves_the_backend_alone():
    code = """
import numpy as np, matplotlib
calls = []
matplotlib.use = lambda *a, **k: calls.append(a)
np.random.seed(5)
first = np.random.random()
np.random.seed(5)
import tovarin.Demos.TowerPlacement, tovarin.Demos.DistanceTable, tovarin.Demos.TourData
import matplotlib.pyplot as plt
print(np.random.random() == first, calls, plt.get_fignums())
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "True [] []"


@pytest.mark.parametrize("name", sorted(LOAD_ORDERS))
def test_public_names_in_load_order(name):
    module = __import__(f"tovarin.Demos.{name}", fromlist=["_"])
    assert [k for k in vars(module) if not k.startswith("_")] == LOAD_ORDERS[name]
    assert not hasattr(module, "__all__")
    modules = {"np": "numpy", "plt": "matplotlib.pyplot", "mcolors": "matplotlib.colors", "math": "math"}
    for alias in set(modules) & set(LOAD_ORDERS[name]):
        assert getattr(module, alias).__name__ == modules[alias]


def test_star_import_of_the_table_binds_c_and_np():
    namespace = {}
    exec("from tovarin.Demos.TourData import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"c", "np"}


def test_generator_reachable_through_the_package_path():
    done = run_python("import tovarin; print(tovarin.Demos.TowerPlacement.generate_P.__name__)")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "generate_P\n"


@pytest.mark.parametrize("call, rows, fine, coarse", [
    (lambda: generate_P(1, 1), 1, 10, 1),
    (lambda: generate_P(n=2, size=10), 2, 100, 10),
])
def test_instance_shapes(call, rows, fine, coarse):
    P = call()
    assert isinstance(P, pd.DataFrame) and list(P.columns) == COLUMNS and len(P) == rows
    for k in range(rows):
        row = P.iloc[k]
        assert row["size"] == coarse and row["num_towers"] == 10
        D, C = row["desired_coverage"], row["desired_coverage_coarse"]
        assert type(D) is list and type(D[0]) is list and type(D[0][0]) is float
        assert type(C) is list and type(C[0]) is list and type(C[0][0]) is float
        assert np.array(D).shape == (fine, fine) and np.array(C).shape == (coarse, coarse)


def test_seeded_instances_equal_the_plain_steps():
    np.random.seed(0)
    P = generate_P(20, 10)
    ours_after = state()
    np.random.seed(0)
    expected, raw = replay(20, 10)
    assert state() == ours_after
    np.random.seed(0)
    for _ in range(80):
        np.random.random()
    assert state() == ours_after

    values = np.concatenate([np.ravel(d) for d in P["desired_coverage"]] +
                            [np.ravel(c) for c in P["desired_coverage_coarse"]])
    assert set(values.tolist()) <= {0.0, 1.0, 2.0, 3.0}
    assert all((np.array(d)[:, 0] == 1.0).all() for d in P["desired_coverage"])
    # Some untruncated values lie in (-1, 0), and none of them is stored as -0.0.
    assert any(((r > -1) & (r < 0)).any() for r in raw)
    assert not np.signbit(values).any()
    for k, p in enumerate(expected):
        assert P.at[k, "size"] == 10 and P.at[k, "num_towers"] == 10
        assert P.at[k, "desired_coverage"] == p["desired_coverage"].tolist()
        assert P.at[k, "desired_coverage_coarse"] == p["desired_coverage_coarse"].tolist()


def test_coarse_cells_truncate_the_untruncated_mean():
    np.random.seed(3)
    P = generate_P(2, 3)
    np.random.seed(3)
    _, raw = replay(2, 3)
    for k, D in enumerate(raw):
        means = D.reshape(3, 10, 3, 10).mean(axis=(1, 3))
        assert P.at[k, "desired_coverage_coarse"] == [[float(int(v)) for v in row] for row in means]


@pytest.mark.parametrize("args", [(0, 10), (-2, 10), (0, "x")])
def test_no_instance(args):
    np.random.seed(2)
    before = state()
    P = generate_P(*args)
    assert P.shape == (0, 0)
    assert state() == before


@pytest.mark.parametrize("args, exc, text", [
    ((1, -1), ValueError, "Number of samples, -10, must be non-negative."),
    ((1, 2.0), TypeError, "'float' object cannot be interpreted as an integer"),
    ((2.0, 1), TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_bad_arguments_draw_nothing(args, exc, text):
    np.random.seed(4)
    before = state()
    with pytest.raises(exc) as caught:
        generate_P(*args)
    assert str(caught.value) == text
    assert state() == before


def test_instances_reach_the_converter_as_arrays(monkeypatch):
    seen = []
    monkeypatch.setattr(tp, "convert_to_pandas", lambda P: seen.append(P) or "table")
    assert generate_P(3, 2) == "table"
    [P] = seen
    assert type(P) is list and len(P) == 3
    for p in P:
        assert list(p) == COLUMNS and p["size"] == 2 and p["num_towers"] == 10
        for key, side in (("desired_coverage", 20), ("desired_coverage_coarse", 2)):
            assert type(p[key]) is np.ndarray and p[key].dtype == np.float64 and p[key].shape == (side, side)


def test_converter_looked_up_when_called(monkeypatch):
    monkeypatch.delattr(tp, "convert_to_pandas")
    with pytest.raises(NameError, match="^name 'convert_to_pandas' is not defined$"):
        generate_P(1, 1)
