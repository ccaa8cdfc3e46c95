import copy
import math

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest

from tovarin.optimization import Bounds
from tovarin.optimization.Bounds import Linearizer

FIELDS = ["D", "columns", "dim_counts", "max_shapes", "starts", "lengths", "total_length", "var_names"]
LAYOUT = FIELDS[1:]


def compiled(table):
    lin = Linearizer()
    lin.compile(table)
    return lin


def layout(lin):
    return {name: copy.deepcopy(getattr(lin, name)) for name in LAYOUT}


def table_xa():
    # a: scalars; x: 2-D arrays of maximum shape (2, 3)
    return pd.DataFrame({"a": [1.0, 2.0], "x": [np.zeros((2, 3)), np.ones((1, 1))]})


def expected_row(lin, row):
    """The placement rule, element by element."""
    values = np.zeros(lin.total_length)
    mask = np.zeros(lin.total_length, dtype=int)
    for col in lin.columns:
        cell = np.asarray(row[col])
        start, max_shape = lin.starts[col], lin.max_shapes[col]
        for index in np.ndindex(cell.shape):
            pos = start + (int(np.ravel_multi_index(index, max_shape)) if max_shape else 0)
            values[pos] = cell[index]
            mask[pos] = 1
    return values, mask


def assert_vectors(actual, expected):
    for got, want in zip(actual, expected):
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype


# --- class and layout -------------------------------------------------------------------------


def test_class_is_a_plain_class_with_fields_in_order():
    assert Linearizer.__bases__ == (object,)
    assert Linearizer.__module__ == "tovarin.optimization.Bounds"
    lin = Linearizer()
    assert list(vars(lin)) == FIELDS
    assert all(value is None for value in vars(lin).values())


def test_number_column_has_rank_zero_and_its_label_as_name():
    lin = compiled(pd.DataFrame({"a": [1.0, 2.0], 5: [1, 2]}))
    assert lin.columns == ["a", 5]
    assert lin.dim_counts == {"a": 0, 5: 0}
    assert lin.max_shapes == {"a": (), 5: ()}
    assert lin.starts == {"a": 0, 5: 1} and lin.lengths == {"a": 1, 5: 1} and lin.total_length == 2
    assert lin.var_names == ["a", 5] and type(lin.var_names[1]) is int


def test_array_column_takes_the_largest_extent_per_axis():
    lin = compiled(pd.DataFrame({"x": [np.zeros((2, 3)), np.zeros((3, 1))]}))
    assert lin.max_shapes == {"x": (3, 3)} and lin.dim_counts == {"x": 2}
    assert lin.lengths == {"x": 9} and lin.total_length == 9
    assert lin.var_names == [f"x[{i},{j}]" for i in range(3) for j in range(3)]
    assert all(type(extent) is int for extent in lin.max_shapes["x"])


def test_list_cell_counts_like_an_array():
    lin = compiled(pd.DataFrame({"x": [[1, 2], np.array([3.0])]}))
    assert lin.dim_counts == {"x": 1} and lin.max_shapes == {"x": (2,)}
    assert lin.var_names == ["x[0]", "x[1]"]


def test_empty_lists_occupy_no_positions():
    lin = compiled(pd.DataFrame({"e": [[], []], "b": [1.0, 2.0]}))
    assert lin.max_shapes["e"] == (0,) and lin.lengths["e"] == 0
    assert lin.starts == {"e": 0, "b": 0}
    assert lin.var_names == ["b"] and lin.total_length == 1


@pytest.mark.parametrize("table", [pd.DataFrame(index=range(3)), pd.DataFrame()], ids=["rows", "empty"])
def test_table_without_columns(table):
    lin = compiled(table)
    assert layout(lin) == {"columns": [], "dim_counts": {}, "max_shapes": {}, "starts": {}, "lengths": {},
                           "total_length": 0, "var_names": []}


def test_three_dimensional_names_are_row_major():
    lin = compiled(pd.DataFrame({"t": [np.zeros((2, 1, 2))]}))
    assert lin.var_names == ["t[0,0,0]", "t[0,0,1]", "t[1,0,0]", "t[1,0,1]"]


def test_to_ndarray_keeps_arrays_and_converts_the_rest():
    lin = Linearizer()
    a = np.zeros(3)
    assert lin._to_ndarray(a) is a
    assert lin._to_ndarray(v=[[1, 2]]).shape == (1, 2)
    assert lin._to_ndarray(3).ndim == 0


# --- compile failures -------------------------------------------------------------------------


@pytest.mark.parametrize("table, text", [
    ({"a": [1]}, "<class 'dict'>"),
    (pd.Series([1.0]), str(pd.Series)),
    (None, "<class 'NoneType'>"),
])
def test_compile_refuses_what_is_not_a_data_frame(reported, table, text):
    lin = Linearizer()
    with reported("'D' must be a pandas DataFrame, but got " + text):
        lin.compile(table)
    assert all(value is None for value in vars(lin).values())


def test_rank_change_within_a_column_is_refused(reported):
    with reported("All entries in column 'x' must have same number of dimensions, got 1 vs 0"):
        compiled(pd.DataFrame({"x": [1.0, [1, 2]]}))


def test_ragged_nested_list_fails_in_numpy():
    with pytest.raises(ValueError, match="inhomogeneous"):
        compiled(pd.DataFrame({"x": [[[1, 2], [3]]]}))


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "compiled"])
def test_columns_without_rows_are_refused_before_any_change(reported, fresh):
    lin = Linearizer() if fresh else compiled(table_xa())
    before = {name: getattr(lin, name) for name in FIELDS}
    with reported("'D' must have at least one row"):
        lin.compile(pd.DataFrame({"a": []}))
    assert all(getattr(lin, name) is before[name] for name in FIELDS)


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "compiled"])
def test_rank_failure_leaves_the_earlier_fields_replaced(reported, fresh):
    lin = Linearizer() if fresh else compiled(pd.DataFrame({"q": [np.zeros(4)]}))
    old = {name: getattr(lin, name) for name in ["starts", "lengths", "total_length", "var_names"]}
    table = pd.DataFrame({"a": [1.0, 2.0], "x": [[1, 2], 3.0], "z": [1, 2]})
    with reported("All entries in column 'x' must have same number of dimensions, got 0 vs 1"):
        lin.compile(table)
    assert lin.D.equals(table) and lin.columns == ["a", "x", "z"]
    assert lin.dim_counts == {"a": 0} and lin.max_shapes == {"a": ()}
    assert all(getattr(lin, name) is value for name, value in old.items())


def test_compiling_again_replaces_the_layout():
    lin = compiled(table_xa())
    second = pd.DataFrame({"y": [np.zeros(4)]})
    lin.compile(second)
    assert layout(lin) == layout(compiled(second))


def test_later_edits_of_the_callers_table_do_not_reach_the_copy():
    table = table_xa()
    lin = compiled(table)
    table.loc[0, "a"] = 99.0
    table["new"] = 1
    assert lin.D["a"].tolist() == [1.0, 2.0] and list(lin.D.columns) == ["a", "x"]


# --- placement --------------------------------------------------------------------------------


def test_smaller_cell_fills_the_corner_of_its_block():
    lin = compiled(table_xa())
    d_lin, d_mask = lin.linearize({"a": 0.0, "x": [[5, 6]]})
    assert d_lin.tolist() == [0.0, 5.0, 6.0, 0.0, 0.0, 0.0, 0.0]
    assert d_mask.tolist() == [1, 1, 1, 0, 0, 0, 0]
    assert lin.delinearize(d_lin, d_mask)["x"].shape == (1, 2)


def test_column_cell_lands_one_row_apart():
    lin = compiled(table_xa())
    d_lin, d_mask = lin.linearize({"a": 0.0, "x": np.array([[7], [8]])})
    assert np.flatnonzero(d_mask[1:]).tolist() == [0, 3]
    assert d_lin[1:].tolist() == [7.0, 0, 0, 8.0, 0, 0]


def test_values_convert_as_float64_assignment():
    lin = compiled(pd.DataFrame({"a": [1.0], "v": [np.zeros(3)]}))
    d_lin, d_mask = lin.linearize({"a": True, "v": [np.nan, 2, False]})
    assert d_lin[0] == 1.0 and math.isnan(d_lin[1]) and d_lin[2:].tolist() == [2.0, 0.0]
    assert d_mask.tolist() == [1, 1, 1, 1]


@pytest.mark.parametrize("value", [3, np.float32(3.0), np.array(3.0), np.int8(3), 3.0])
def test_scalar_column_accepts_numbers_of_any_kind(value):
    lin = compiled(pd.DataFrame({"a": [1.0]}))
    assert_vectors(lin.linearize({"a": value}), (np.array([3.0]), np.array([1])))


def test_list_series_and_key_order_give_the_same_vectors():
    lin = compiled(table_xa())
    reference = lin.linearize({"a": 1.5, "x": np.array([[1.0, 2.0]])})
    assert_vectors(lin.linearize({"x": [[1, 2]], "a": 1.5}), reference)
    assert_vectors(lin.linearize(pd.Series({"a": 1.5, "x": np.array([[1.0, 2.0]])})), reference)


CELL_FORMS = {
    "float64": lambda a: a.astype(np.float64),
    "float32": lambda a: a.astype(np.float32),
    "int64": lambda a: a.astype(np.int64),
    "int32": lambda a: a.astype(np.int32),
    "uint8": lambda a: a.astype(np.uint8),
    "uint64": lambda a: a.astype(np.uint64),
    "bool": lambda a: a.astype(bool),
    "big-endian": lambda a: a.astype(">f8"),
    "transposed": lambda a: np.ascontiguousarray(a.T.astype(np.int16)).T,
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "object": lambda a: a.astype(object),
    "float16": lambda a: a.astype(np.float16),
    "nested list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("form", CELL_FORMS)
def test_cells_of_every_element_type_and_layout_place_like_numpy(form):
    base = np.arange(6).reshape(2, 3) % 4
    cells = [CELL_FORMS[form](base), CELL_FORMS[form](base[:1, :2] + 1)]
    lin = compiled(pd.DataFrame({"n": [1, 2], "x": cells}))
    D_lin, D_mask = lin.get_linearized_D()
    for i, cell in enumerate(cells):
        want = expected_row(lin, {"n": i + 1, "x": cell})
        assert_vectors((D_lin[i], D_mask[i]), want)
        assert_vectors(lin.linearize({"n": i + 1, "x": cell}), want)


def test_bool_buffer_with_other_nonzero_bytes_reads_as_true():
    cell = np.array([0, 2, 1], dtype=np.uint8).view(bool)
    lin = compiled(pd.DataFrame({"b": [cell]}))
    assert lin.get_linearized_D()[0].tolist() == [[0.0, 1.0, 1.0]]


# --- property: the whole table, row by row, and back -----------------------------------------


def random_cell(rng, rank, kind, shape):
    if rank == 0:
        v = float(rng.integers(-5, 5)) / 2
        return {"float": v, "int": int(v * 2), "np": np.float32(v), "bool": bool(v > 0)}[kind]
    a = rng.standard_normal(shape) * 4
    return {"float": a, "int": a.astype(np.int32), "np": a.astype(np.float32), "bool": a > 0}[kind]


def random_table(seed):
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 5))
    columns = {}
    for j in range(int(rng.integers(1, 5))):
        rank = int(rng.integers(0, 4))
        kind = str(rng.choice(["float", "int", "np", "bool"]))
        cells = [random_cell(rng, rank, kind, tuple(rng.integers(1, 4, rank))) for _ in range(rows)]
        columns[f"c{j}"] = cells if rank or kind != "np" else pd.Series(cells, dtype=object)
    return pd.DataFrame(columns)


@pytest.mark.parametrize("seed", range(12))
def test_table_rows_equal_single_rows_and_come_back(seed):
    table = random_table(seed)
    lin = compiled(table)
    D_lin, D_mask = lin.get_linearized_D()
    assert D_lin.dtype == np.float64 and D_mask.dtype == np.dtype(int)
    assert D_lin.shape == D_mask.shape == (len(table), lin.total_length)
    for i in range(len(table)):
        row = {col: table[col].iloc[i] for col in table.columns}
        assert_vectors((D_lin[i], D_mask[i]), expected_row(lin, row))
        assert_vectors(lin.linearize(row), (D_lin[i], D_mask[i]))
        back = lin.delinearize(D_lin[i], D_mask[i])
        assert list(back) == lin.columns
        for col, cell in row.items():
            if lin.max_shapes[col]:
                assert back[col].dtype == np.float64
                np.testing.assert_array_equal(back[col], np.asarray(cell, dtype=float))
            else:
                assert type(back[col]) is float and back[col] == float(cell)


# --- linearize failures -----------------------------------------------------------------------


def test_linearize_refuses_what_is_not_a_dict(reported):
    with reported("'d' must be dict or Series, got <class 'list'>"):
        compiled(table_xa()).linearize([1.0, 2.0])


def test_unexpected_keys_come_first_and_all_at_once(reported):
    with reported("Unexpected key(s) in provided d: ['y', 'z']"):
        compiled(table_xa()).linearize({"z": 1, "y": 2, "a": 1.0})


def test_only_the_first_missing_key_is_reported(reported):
    with reported("Missing key 'a' in provided d."):
        compiled(table_xa()).linearize({})


@pytest.mark.parametrize("value, message", [
    (np.zeros((3, 3)), "Value for key 'x' has shape (3, 3) which exceeds the maximum (2, 3) seen in training."),
    (np.zeros((2, 4)), "Value for key 'x' has shape (2, 4) which exceeds the maximum (2, 3) seen in training."),
    (1.0, "Value for key 'x' has shape () which exceeds the maximum (2, 3) seen in training."),
    (np.zeros(3), "Value for key 'x' has shape (3,) which exceeds the maximum (2, 3) seen in training."),
    (np.zeros((1, 1, 1)), "Value for key 'x' has shape (1, 1, 1) which exceeds the maximum (2, 3) seen in training."),
], ids=["rows", "columns", "number", "lower rank", "higher rank"])
def test_misfit_array_is_reported_and_raises(reported, value, message):
    d = {"a": 1.0, "x": value}
    before = dict(d)
    with reported(message):
        compiled(table_xa()).linearize(d)
    assert d == before and d["x"] is before["x"]


def test_array_for_a_scalar_column_is_reported_and_raises(reported):
    with reported("Column 'a' was scalar during training but received an array of shape (2,)."):
        compiled(table_xa()).linearize({"a": [1.0, 2.0], "x": np.zeros((2, 3))})


def test_misfit_goes_through_the_modules_error_in_its_raising_form(monkeypatch):
    calls = []

    def recording_error(*args, **kwargs):
        calls.append((args, kwargs))
        raise LookupError("stopped")

    monkeypatch.setattr(Bounds, "error", recording_error)
    with pytest.raises(LookupError):
        compiled(table_xa()).linearize({"a": 1.0, "x": np.zeros((3, 3))})
    assert calls == [(("Value for key 'x' has shape (3, 3) which exceeds the maximum (2, 3) seen in training.",), {})]


def test_text_element_fails_in_numpy():
    with pytest.raises(ValueError, match="could not convert string to float"):
        compiled(table_xa()).linearize({"a": "abc", "x": np.zeros((1, 1))})


# --- delinearize ------------------------------------------------------------------------------


def test_extent_counts_marked_positions_not_the_highest_index():
    lin = compiled(pd.DataFrame({"v": [np.zeros(3)]}))
    out = lin.delinearize(np.array([1.0, 2.0, 3.0]), np.array([1, 0, 1]))
    assert out["v"].tolist() == [1.0, 2.0]


def test_two_dimensional_gaps_cut_each_axis_by_its_count():
    lin = compiled(pd.DataFrame({"x": [np.zeros((2, 3))]}))
    d_lin = np.arange(6.0)
    out = lin.delinearize(d_lin, np.array([1, 0, 0, 0, 0, 1]))
    assert out["x"].tolist() == [[0.0, 1.0], [3.0, 4.0]]
    assert np.shares_memory(out["x"], d_lin)
    assert lin.delinearize(d_lin, np.zeros(6, dtype=int))["x"].shape == (0, 0)


def test_scalar_column_ignores_its_mask():
    lin = compiled(table_xa())
    out = lin.delinearize(np.full(7, 4.5), np.zeros(7, dtype=int))
    assert out["a"] == 4.5 and type(out["a"]) is float


def test_integer_values_stay_integer():
    lin = compiled(table_xa())
    out = lin.delinearize(np.arange(7), np.ones(7, dtype=int))
    assert type(out["a"]) is np.int64 and out["x"].dtype == np.int64


@pytest.mark.parametrize("mask", [np.array([1, 1, 0, 0, 1, 0, 0]), np.array([1, True, 0, 0, 1, 0, 0], dtype=bool),
                                  np.array([0.0, 0.5, 0.0, 0.0, -2.0, 0.0, 0.0])], ids=["int", "bool", "float"])
def test_mask_entries_count_when_not_zero(mask):
    out = compiled(table_xa()).delinearize(np.arange(7.0), mask)
    assert out["x"].tolist() == [[1.0], [4.0]]


@pytest.mark.parametrize("d_lin, d_mask", [
    (np.zeros((1, 7)), np.zeros(7)),
    (np.zeros(7), np.zeros((7, 1))),
    (np.zeros(6), np.zeros(7)),
    (np.zeros(7), np.zeros(8)),
])
def test_delinearize_wants_two_vectors_of_the_layout_length(reported, d_lin, d_mask):
    with reported("d_lin and d_mask must be 1-d arrays of length total_length."):
        compiled(table_xa()).delinearize(d_lin, d_mask)


def test_delinearize_of_lists_fails_on_ndim():
    with pytest.raises(AttributeError, match="ndim"):
        compiled(table_xa()).delinearize([0.0] * 7, [0] * 7)


def test_layout_without_columns_maps_empty_to_empty():
    lin = compiled(pd.DataFrame(index=range(2)))
    d_lin, d_mask = lin.linearize({})
    assert d_lin.shape == d_mask.shape == (0,) and d_lin.dtype == np.float64 and d_mask.dtype == np.dtype(int)
    assert lin.delinearize(d_lin, d_mask) == {}


def test_operations_need_a_compiled_linearizer():
    lin = Linearizer()
    for call in (lin.get_linearized_D, lambda: lin.linearize({})):
        with pytest.raises(TypeError):
            call()


# --- Pyomo variable lookup --------------------------------------------------------------------


@pytest.fixture
def model():
    m = pyo.ConcreteModel()
    m.a = pyo.Var()
    m.y = pyo.Var(range(5))
    m.x = pyo.Var(range(2), range(3))
    return m


@pytest.fixture
def lin_ayx():
    return compiled(pd.DataFrame({"a": [1.0], "y": [np.zeros(5)], "x": [np.zeros((2, 3))]}))


def test_present_positions_give_the_models_very_variables(lin_ayx, model):
    mask = np.zeros(12, dtype=int)
    mask[[0, 4, 6, 11]] = 1
    found = lin_ayx.get_pyomo_vars(model, mask)
    assert len(found) == 12
    assert found[0] is model.a and found[4] is model.y[3] and found[6] is model.x[0, 0] and found[11] is model.x[1, 2]
    assert [v for k, v in enumerate(found) if k not in (0, 4, 6, 11)] == [None] * 8


def test_one_element_variables_match_plain_and_indexed_forms():
    m = pyo.ConcreteModel()
    m.s = pyo.Var()
    m.t = pyo.Var([0])
    m.u = pyo.Var(range(2))
    lin = compiled(pd.DataFrame({"s": [np.zeros(1)], "w": [np.zeros((1, 1))], "t": [1.0], "u": [np.zeros(2)]}))
    m.w = pyo.Var()
    found = lin.get_pyomo_vars(m, np.ones(5, dtype=int))
    assert found[0] is m.s and found[1] is m.w and found[2] is m.t[0] and found[3] is m.u[0]


class Recording:
    """A model stand-in that records attribute reads and index keys."""

    def __init__(self):
        self.touched = []

    def __getattr__(self, name):
        self.touched.append(name)
        return self

    def __getitem__(self, key):
        self.touched.append(key)
        return ("var", key)


def test_rank_one_index_is_a_plain_int(lin_ayx):
    rec = Recording()
    lin_ayx.get_pyomo_vars(rec, np.eye(12, dtype=int)[4])
    assert rec.touched == ["y", 3] and type(rec.touched[1]) is int


@pytest.mark.parametrize("flag, present", [(0.0, False), (False, False), (0.5, True), (True, True), (np.nan, True),
                                           (2, True)])
def test_mask_entry_counts_unless_it_equals_zero(lin_ayx, model, flag, present):
    mask = np.zeros(12, dtype=type(flag) if isinstance(flag, bool) else float)
    mask[0] = flag
    assert (lin_ayx.get_pyomo_vars(model, mask)[0] is model.a) is present


def test_all_zero_mask_never_touches_the_model(lin_ayx):
    rec = Recording()
    assert lin_ayx.get_pyomo_vars(rec, np.zeros(12)) == [None] * 12
    assert rec.touched == []


@pytest.mark.parametrize("table, name", [
    (pd.DataFrame({"b": [1.0]}), "b"),
    (pd.DataFrame({"y": [np.zeros(8)]}), "y[7]"),
    (pd.DataFrame({"w[a]": [1.0]}), "w[a]"),
    (pd.DataFrame({5: [1.0]}), "5"),
], ids=["attribute", "index", "bracket label", "int label"])
def test_missing_variable_is_reported_without_chaining(reported, model, table, name):
    lin = compiled(table)
    last_only = np.eye(lin.total_length, dtype=int)[-1]
    with reported("No variable with name " + name) as caught:
        lin.get_pyomo_vars(model, last_only)
    assert caught.value.__context__ is None and caught.value.__cause__ is None


def test_mask_must_be_a_numpy_array(reported, lin_ayx, model):
    with reported("d_lin and d_mask must be numpy arrays."):
        lin_ayx.get_pyomo_vars(model, [1] * 12)


def test_short_mask_fails_at_the_first_missing_entry(lin_ayx, model):
    with pytest.raises(IndexError):
        lin_ayx.get_pyomo_vars(model, np.zeros(11))


def test_keyboard_interrupt_passes_through(lin_ayx):
    class Interrupting:
        def __getattr__(self, name):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        lin_ayx.get_pyomo_vars(Interrupting(), np.ones(12))


def test_layout_without_columns_has_no_variables(model):
    assert compiled(pd.DataFrame(index=range(2))).get_pyomo_vars(model, np.zeros(0)) == []
