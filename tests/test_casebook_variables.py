"""The casebook's decision-variable builders and its tower-coverage objective."""
import warnings

import numpy as np
import pandas as pd
import pytest

import tovarin.optimization.Solver.dev.casebook as cb
from casebook_doubles import RecordingDecisionVars, reference
from tovarin.Demos import TowerPlacement
from tovarin.optimization.Bounds import DecisionVars

BUILDERS = {
    "couenne": (cb.get_decision_vars_couenne, "maxPoints"),
    "bonmin": (cb.get_decision_vars_bonmin, None),
    "highs": (cb.get_decision_vars_highs, "numItems"),
    "scip": (cb.get_decision_vars_scip, "num_vars"),
    "ipopt": (cb.get_decision_vars_ipopt, "numVars"),
    "tovarin": (cb.get_decision_vars_tovarin, "size"),
}


@pytest.fixture(scope="module")
def towers_row():
    np.random.seed(3)
    return TowerPlacement.generate_P(n=20, size=10).iloc[0]


def driver_instance(name, towers_row):
    return {
        "couenne": {"sizeOfQ": 50.0, "maxPoints": 10, "d": 2.5, "z": 1.0},
        "bonmin": {},
        "highs": {"numItems": 300000, "capacity": 600000.0},
        "scip": {"num_vars": 100},
        "ipopt": {"numVars": 200000},
        "tovarin": towers_row,
    }[name]


DECLARED = {
    "couenne": ("pointUsed", 0, 10, 0, 1),
    "bonmin": ("y", 0, 1, 0, 1),
    "highs": ("x", 0, 300000, 0, 1),
    "scip": ("v", 0, 100, 0, 1),
    "ipopt": ("x", 2, 200000, -5.0, 5.0),
    "tovarin": ("tower_placements", 0, (10, 10), 0, 1),
}


def exact(value):
    """A value with the types of everything inside it, for exact comparison."""
    if isinstance(value, tuple):
        return tuple(exact(v) for v in value)
    return (type(value), value)


# ---------------------------------------------------------------- builders


@pytest.mark.parametrize("name", BUILDERS)
def test_builders_declare_their_variable_on_the_driver_instances(name, towers_row):
    builder, _ = BUILDERS[name]
    p = driver_instance(name, towers_row)
    first, second = builder(p, None), builder(p=p, c={})
    assert type(first) is DecisionVars and first is not second
    assert [exact(entry) for entry in first.vars] == [exact(DECLARED[name])]
    assert first.vars == second.vars


def test_bonmin_builder_reads_nothing_of_p():
    assert cb.get_decision_vars_bonmin(object(), None).vars == [("y", 0, 1, 0, 1)]


def test_tower_builder_converts_the_size_of_a_table_row(towers_row, reported):
    assert type(towers_row["size"]) is np.int64
    # The premise: a shape refuses the numpy integer itself.
    with reported("All dimensions must be ints, but got <class 'numpy.int64'>"):
        DecisionVars().add_binary_vars("tower_placements", (towers_row["size"], towers_row["size"]))
    for p in (towers_row, {"size": 10.0}):
        (entry,) = cb.get_decision_vars_tovarin(p, None).vars
        assert exact(entry) == exact(("tower_placements", 0, (10, 10), 0, 1))


@pytest.mark.parametrize("name, value, size", [("couenne", 10.7, 10), ("highs", "7", 7), ("scip", True, 1),
                                               ("ipopt", np.int64(3), 3), ("tovarin", np.float32(2.9), 2)])
def test_builders_convert_with_int(name, value, size):
    builder, key = BUILDERS[name]
    (entry,) = builder({key: value}, None).vars
    shape = entry[2]
    assert exact(shape) == exact((size, size) if name == "tovarin" else size)


@pytest.mark.parametrize("name", [n for n in BUILDERS if n != "bonmin"])
@pytest.mark.parametrize("value, error", [(None, TypeError), ("x", ValueError), ([3], TypeError)])
def test_builders_pass_conversion_errors(name, value, error, capsys, monkeypatch):
    builder, key = BUILDERS[name]
    RecordingDecisionVars.made = []
    monkeypatch.setattr(cb, "DecisionVars", RecordingDecisionVars)
    with pytest.raises(error):
        builder({key: value}, None)
    assert RecordingDecisionVars.made == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("name", [n for n in BUILDERS if n != "bonmin"])
def test_builders_pass_the_missing_key(name):
    builder, key = BUILDERS[name]
    with pytest.raises(KeyError) as caught:
        builder({"other": 1}, None)
    assert caught.value.args == (key,)


def test_a_refused_declaration_is_reported(reported):
    with reported("'shape' must be > 0, but got 0"):
        cb.get_decision_vars_couenne({"maxPoints": 0}, None)


@pytest.mark.parametrize("name, call", [
    ("couenne", ("add_binary_vars", ("pointUsed", 4), {})),
    ("bonmin", ("add_binary_vars", ("y", 1), {})),
    ("highs", ("add_binary_vars", ("x", 4), {})),
    ("scip", ("add_binary_vars", ("v", 4), {})),
    ("ipopt", ("add_continuous_vars", ("x",), {"shape": 4, "minimum": -5.0, "maximum": 5.0})),
    ("tovarin", ("add_binary_vars", ("tower_placements", (4, 4)), {})),
])
def test_builders_call_shape(name, call, monkeypatch):
    builder, key = BUILDERS[name]
    RecordingDecisionVars.made = []
    monkeypatch.setattr(cb, "DecisionVars", RecordingDecisionVars)
    made = builder({} if key is None else {key: 4}, None)
    assert RecordingDecisionVars.made == [made]
    assert made.calls == [call]
    kind, args, kwargs = made.calls[0]
    assert [exact(a) for a in args] == [exact(a) for a in call[1]]
    assert {k: exact(v) for k, v in kwargs.items()} == {k: exact(v) for k, v in call[2].items()}


@pytest.mark.parametrize("name", BUILDERS)
def test_builders_look_decision_vars_up_when_called(name, monkeypatch):
    builder, key = BUILDERS[name]
    monkeypatch.delattr(cb, "DecisionVars")
    with pytest.raises(NameError):
        builder({} if key is None else {key: 2}, None)


@pytest.mark.parametrize("call", [lambda b: b({}), lambda b: b({}, None, None), lambda b: b(p={}, d=None)])
def test_builders_take_exactly_p_and_c(call):
    for builder, _ in BUILDERS.values():
        with pytest.raises(TypeError):
            call(builder)


# ---------------------------------------------------------------- tower values


def grid_with(size, cells, value=1, as_list=False):
    grid = [[0] * size for _ in range(size)]
    for i, j in cells:
        grid[i][j] = value
    return grid if as_list else np.array(grid)


def price(size, desired, grid):
    return cb.tower_placement({"size": size, "desired_coverage": desired}, None, {"tower_placements": grid})


def true_coverage(grid, size=10):
    rows, columns = np.nonzero(np.asarray(grid) == 1)
    cells = np.arange(size * 10)
    squared = (cells[:, None, None] - (rows * 10 + 5)) ** 2 + (cells[None, :, None] - (columns * 10 + 5)) ** 2
    return (squared <= 1600).sum(axis=2).astype(np.float64)


def test_no_tower_costs_every_wanted_cell(towers_row):
    desired = np.asarray(towers_row["desired_coverage"])
    value = cb.tower_placement(towers_row, None, {"tower_placements": np.zeros((10, 10))})
    assert value == np.count_nonzero(desired > 0) and type(value) is np.float64


ONES = np.ones((100, 100))


def one_spot_desired():
    desired = np.zeros((100, 100))
    desired[45, 5] = desired[46, 5] = 1
    return desired


@pytest.mark.parametrize("desired, towers, expected", [
    (ONES, [(4, 4)], 5075.0),
    (ONES, [(0, 0)], 8378.0),
    (one_spot_desired(), [(0, 0)], 101.0),
    (np.zeros((100, 100)), [(i, j) for i in range(10) for j in range(10)], 10000.0),
    (np.full((100, 100), 0.5), [], 10000.0),
])
def test_tower_values(desired, towers, expected):
    value = price(10, desired, grid_with(10, towers))
    assert value == expected and type(value) is np.float64


@pytest.mark.parametrize("seed", [0, 1])
def test_coverage_as_desired_costs_only_the_towers(seed):
    grid = (np.random.default_rng(seed).random((10, 10)) < 0.2).astype(int)
    towers = int(grid.sum())
    coverage = true_coverage(grid)
    assert price(10, coverage, grid) == 100 * towers
    assert price(10, coverage + 1, grid) == 100 * towers + 10000


@pytest.mark.parametrize("entry, expected", [
    (1.0, 5075.0), (True, 5075.0), (np.float64(1), 5075.0), (1, 5075.0),
    (2, 200 + 10000.0), (0.5, 50 + 10000.0), (np.float32(1.5), 150 + 10000.0),
])
@pytest.mark.parametrize("as_list", [False, True])
def test_only_entries_equal_to_one_place_towers(entry, expected, as_list):
    grid = grid_with(10, [(4, 4)], entry, as_list=as_list)
    if not as_list:
        grid = np.array(grid_with(10, [(4, 4)], entry, as_list=True), dtype=object if entry is True else None)
    assert price(10, ONES, grid) == expected


def test_entries_outside_the_leading_block_count_as_towers_only_in_the_sum():
    grid = np.zeros((12, 12), dtype=int)
    grid[11, 11] = grid[0, 11] = grid[11, 0] = 1
    assert price(10, np.zeros((100, 100)), grid) == 300.0


@pytest.mark.parametrize("grid", [
    np.array([[2**62, 2**62], [0, 1]]),  # the int64 sum wraps around
    np.array([[2**60, 0], [0, 1]]),  # 100 times the sum wraps around, with numpy's warning
    np.array([[127, 127], [-128, 1]], dtype=np.int8),  # summed as int64
    np.array([[1, 1], [0, 1]], dtype=np.uint64),
])
def test_the_towers_price_wraps_and_widens_as_numpy_does(grid):
    desired = np.ones((20, 20))
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        value = price(2, desired, grid)
    with warnings.catch_warnings(record=True) as theirs:
        warnings.simplefilter("always")
        expected = reference.tower_placement({"size": 2, "desired_coverage": desired}, None,
                                             {"tower_placements": grid})
    assert value == expected and type(value) is type(expected)
    assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]


@pytest.mark.parametrize("size, grid, desired, expected", [
    (1, [[1]], np.ones((10, 10)), 100.0),
    (1, [[0]], np.ones((10, 10)), 100.0),
    (1, [[1]], np.full((10, 10), 2), 100.0 + 100),
    (0, [[1]], [], 100.0),
    (0, [], [], 0.0),
])
def test_small_sizes(size, grid, desired, expected):
    value = price(size, desired, grid)
    assert value == expected and type(value) is np.float64


# ---------------------------------------------------------------- large maps


def tower_pattern(size, pattern):
    grid = np.zeros((size, size), dtype=np.int64)
    if pattern == "all":
        grid[:] = 1
    elif pattern == "border":
        grid[[0, -1], :] = grid[:, [0, -1]] = 1
    elif pattern == "corners":
        grid[[0, 0, -1, -1], [0, -1, 0, -1]] = 1
    elif pattern == "random":
        grid = (np.random.default_rng(size).random((size, size)) < 0.3).astype(np.int64)
    return grid


def awkward_desired(size, seed):
    """Whole and half counts from -1 to 4, with NaN and infinities among them."""
    rng = np.random.default_rng(seed)
    desired = rng.integers(-2, 9, (10 * size, 10 * size)) / 2
    specials = rng.random(desired.shape)
    desired[specials < 0.02] = np.nan
    desired[(specials >= 0.02) & (specials < 0.03)] = np.inf
    desired[(specials >= 0.03) & (specials < 0.04)] = -np.inf
    return desired


@pytest.mark.parametrize("pattern", ["none", "all", "border", "corners", "random"])
@pytest.mark.parametrize("size", [1, 2, 10, 19, 21, 24, 33])
def test_large_maps_price_as_the_towers_windows_count(size, pattern):
    grid = tower_pattern(size, pattern)
    desired = awkward_desired(size, seed=size)
    coverage = reference.windowed_coverage(grid, size)
    value = price(size, desired, grid)
    assert value == 100 * grid.sum() + np.count_nonzero(coverage < desired) and type(value) is np.float64


# ---------------------------------------------------------------- against the reference


def random_instance(seed, size):
    rng = np.random.default_rng(seed)
    grid = (rng.random((size, size)) < 0.3).astype(np.int64)
    desired = rng.integers(0, 4, (10 * size, 10 * size)).astype(np.float64)
    return grid, desired


FORMS = {
    "ndarray": lambda a: a,
    "lists": lambda a: a.tolist(),
    "float32": lambda a: a.astype(np.float32),
    "tuples": lambda a: tuple(tuple(row) for row in a.tolist()),
}


@pytest.mark.parametrize("size", [1, 3, 10])
@pytest.mark.parametrize("seed", [0, 1])
def test_tower_objective_matches_the_literal_loops(seed, size):
    grid, desired = random_instance(seed, size)
    expected = reference.tower_placement({"size": size, "desired_coverage": desired}, None,
                                         {"tower_placements": grid})
    grid_forms = list(FORMS.values()) + [lambda a: a.astype(bool), lambda a: a.astype(np.uint8),
                                         lambda a: np.asfortranarray(a), lambda a: np.pad(a, ((0, 2), (0, 1)))]
    map_forms = list(FORMS.values()) + [lambda a: np.asfortranarray(a), lambda a: np.pad(a, ((0, 3), (2, 5)))[:, 2:],
                                        lambda a: a.astype(">f8")]
    for grid_form in grid_forms:
        for map_form in map_forms:
            value = price(size, map_form(desired), grid_form(grid))
            assert value == expected and type(value) is np.float64


def test_a_table_row_prices_as_its_arrays(towers_row):
    grid = grid_with(10, [(1, 2), (5, 5), (8, 3)])
    as_arrays = dict(towers_row)
    as_arrays["desired_coverage"] = np.asarray(towers_row["desired_coverage"])
    assert isinstance(towers_row["desired_coverage"], list)
    x = {"tower_placements": grid}
    assert cb.tower_placement(towers_row, None, x) == cb.tower_placement(as_arrays, None, x)


class Shifted(list):
    """A list whose rows are read one further on: [i] means [i + 1]."""

    def __getitem__(self, i):
        return list.__getitem__(self, i + 1)


class Lookups:
    """A container that answers [i] from a dict of rows and counts reads."""

    def __init__(self, rows):
        self.rows, self.reads = rows, 0

    def __getitem__(self, i):
        self.reads += 1
        return self.rows[i]


def assert_same(ours, expected):
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(ours, expected)
    else:
        assert ours == expected and type(ours) is type(expected)


# np.sum of a DataFrame sums its columns (and says that this will change).
@pytest.mark.filterwarnings("ignore:The behavior of DataFrame.sum:FutureWarning")
@pytest.mark.parametrize("make_grid", [
    lambda g: pd.DataFrame(g),
    lambda g: Shifted([[0] * 10] + g.tolist()),
    lambda g: Lookups(dict(enumerate(g.tolist()))),
    lambda g: [np.array(row, dtype=object) for row in g.tolist()],
    lambda g: g.astype(np.float16),
    lambda g: np.asmatrix(np.vstack([g, g])),
])
def test_other_containers_are_read_as_the_interpreter_reads_them(make_grid):
    grid, desired = random_instance(5, 10)
    grid[2, 7] = 1
    grid[7, 2] = 0
    given = make_grid(grid)
    p = {"size": 10, "desired_coverage": desired}
    try:
        expected = reference.tower_placement(p, None, {"tower_placements": given})
    except Exception as e:
        with pytest.raises(type(e)) as caught:
            cb.tower_placement(p, None, {"tower_placements": make_grid(grid)})
        assert str(caught.value) == str(e)
    else:
        assert_same(cb.tower_placement(p, None, {"tower_placements": make_grid(grid)}), expected)


def test_a_dataframe_map_is_read_column_first():
    desired = np.zeros((100, 100))
    desired[0:10, 60:70] = 1
    grid = grid_with(10, [(0, 2)])
    frame = pd.DataFrame(desired)
    expected = reference.tower_placement({"size": 10, "desired_coverage": frame}, None, {"tower_placements": grid})
    assert price(10, frame, grid) == expected
    assert expected != price(10, desired, grid)


# ---------------------------------------------------------------- errors


def failing_like_the_reference(p, x):
    with pytest.raises(Exception) as expected:
        reference.tower_placement(p, None, x)
    with pytest.raises(type(expected.value)) as caught:
        cb.tower_placement(p, None, x)
    assert str(caught.value) == str(expected.value)
    return caught.value


@pytest.mark.parametrize("p, x", [
    ({"size": 10, "desired_coverage": ONES}, {"tower_placements": np.zeros((9, 9))}),
    ({"size": 10, "desired_coverage": np.ones((99, 99))}, {"tower_placements": np.zeros((9, 9))}),
    ({"size": 10, "desired_coverage": np.ones((99, 99))}, {"tower_placements": np.zeros((10, 10))}),
    ({"size": 10, "desired_coverage": np.ones((100, 99))}, {"tower_placements": np.zeros((10, 10))}),
    ({"size": 10, "desired_coverage": np.ones((99, 99)).tolist()}, {"tower_placements": [[0] * 10] * 9}),
    ({"size": 10, "desired_coverage": [[1.0] * 100] * 99}, {"tower_placements": np.zeros((10, 10))}),
    ({"size": 10, "desired_coverage": [[1.0] * 100] * 50 + [[1.0] * 99] * 50}, {"tower_placements": np.zeros((10, 10))}),
])
def test_too_small_maps_fail_with_the_containers_index_error(p, x):
    assert type(failing_like_the_reference(p, x)) is IndexError


@pytest.mark.parametrize("size", [10**6, 10**20])
def test_sizes_beyond_the_grid_end_at_its_index_error(size):
    assert type(failing_like_the_reference({"size": size, "desired_coverage": ONES},
                                           {"tower_placements": np.zeros((10, 10))})) is IndexError


def test_missing_keys():
    with pytest.raises(KeyError) as caught:
        cb.tower_placement({}, None, {})
    assert caught.value.args == ("desired_coverage",)
    with pytest.raises(KeyError) as caught:
        cb.tower_placement({"desired_coverage": ONES, "size": 10}, None, {})
    assert caught.value.args == ("tower_placements",)


def test_a_negative_size_fails_as_numpy_does():
    error = failing_like_the_reference({"size": -1, "desired_coverage": ONES}, {"tower_placements": [[1]]})
    assert type(error) is ValueError and "negative dimensions" in str(error)


@pytest.mark.parametrize("bad", ["2", None, object()])
def test_unorderable_map_entries_fail_as_the_comparison_does(bad):
    desired = [[1.0] * 100 for _ in range(100)]
    desired[3][7] = bad
    assert isinstance(failing_like_the_reference({"size": 10, "desired_coverage": desired},
                                           {"tower_placements": grid_with(10, [(0, 0)])}), TypeError)


def test_the_objective_looks_numpy_up_when_called(monkeypatch):
    monkeypatch.delattr(cb, "np")
    with pytest.raises(NameError):
        price(1, np.ones((10, 10)), [[1]])


@pytest.mark.parametrize("call", [lambda f: f({}, None), lambda f: f({}, None, {}, None)])
def test_the_objective_takes_exactly_three_arguments(call):
    with pytest.raises(TypeError):
        call(cb.tower_placement)
