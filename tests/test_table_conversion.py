import collections
import copy
import types

import numpy as np
import pandas as pd
import pytest

import tovarin.utils.PublicTools as PublicTools
from conftest import FORWARDED

convert_to_pandas = PublicTools.convert_to_pandas
categorical = PublicTools.categorical


@pytest.fixture
def frame_inputs(monkeypatch):
    """Records what reaches the DataFrame constructor, which builds the real frame."""
    seen = []

    def recording_frame(data, *args, **kwargs):
        seen.append(data)
        return pd.DataFrame(data, *args, **kwargs)

    monkeypatch.setattr(PublicTools, "pd", types.SimpleNamespace(DataFrame=recording_frame))
    return seen


class TestConvertToPandas:
    def test_rows_of_a_matrix_are_views(self):
        P = np.arange(12).reshape(3, 4)
        df = convert_to_pandas({"P": P})
        assert df.shape == (3, 1) and list(df.columns) == ["P"]
        for i in range(3):
            cell = df.at[i, "P"]
            assert type(cell) is np.ndarray and np.shares_memory(cell, P)
            np.testing.assert_array_equal(cell, P[i])

    def test_columns_become_new_lists_of_items(self, frame_inputs):
        a, s, tag = np.arange(3), 7, object()
        P = {"a": a, "s": s, "tag": tag}
        df = convert_to_pandas(P)
        (columns,) = frame_inputs
        assert type(columns) is dict and columns is not P and list(columns) == ["a", "s", "tag"]
        assert all(isinstance(v, np.int64) for v in columns["a"]) and columns["a"] == [0, 1, 2]
        assert columns["s"] is s and columns["tag"] is tag
        assert list(df["s"]) == [7, 7, 7]

    def test_records_turn_arrays_into_lists(self, frame_inputs):
        records = [{"a": np.array([1, 2])}, {"a": np.array([3, 4])}]
        df = convert_to_pandas(records)
        assert df.at[0, "a"] == [1, 2] and type(df.at[1, "a"]) is list

    def test_records_with_different_keys(self, frame_inputs):
        first, second = {"a": 1, "b": np.array(5)}, {"b": 2, "c": 3}
        df = convert_to_pandas([first, second])
        (rows,) = frame_inputs
        assert rows[0] is not first and type(rows[0]["b"]) is int and rows[0]["b"] == 5
        assert list(df.columns) == ["a", "b", "c"] and list(df["b"]) == [5, 2]

    @pytest.mark.parametrize(
        "P, expected",
        [
            (collections.OrderedDict([("y", np.arange(2)), ("x", 1)]), pd.DataFrame({"y": [0, 1], "x": [1, 1]})),
            (type("Rows", (list,), {})([{"a": 1}, {"a": 2}]), pd.DataFrame({"a": [1, 2]})),
            ([[1, 2], [3, 4]], pd.DataFrame([[1, 2], [3, 4]])),
            ({}, pd.DataFrame({})),
            ([], pd.DataFrame([])),
        ],
        ids=["OrderedDict", "list subclass", "list of lists", "empty dict", "empty list"],
    )
    def test_other_containers(self, P, expected):
        pd.testing.assert_frame_equal(convert_to_pandas(P), expected)

    @pytest.mark.parametrize(
        "P",
        [
            pd.DataFrame({"a": [1]}),
            ({"a": np.arange(2)},),
            None,
            pd.Series([1, 2]),
            np.arange(3),
        ],
        ids=["DataFrame", "tuple of dicts", "None", "Series", "ndarray"],
    )
    def test_anything_else_comes_back_as_itself(self, P):
        assert convert_to_pandas(P=P) is P

    @pytest.mark.parametrize(
        "P",
        [
            {"P": np.arange(12).reshape(3, 4), "n": 4},
            [{"a": 1, "b": np.array(5)}, {"b": 2, "c": np.arange(3)}],
            ({"a": np.arange(2)},),
        ],
    )
    def test_inputs_stay_unchanged(self, P):
        before = copy.deepcopy(P)
        convert_to_pandas(P)
        assert_same_content(P, before)


def assert_same_content(a, b):
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same_content(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same_content(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    else:
        assert a == b


class RaisesOnTolist(np.ndarray):
    exception = SystemExit

    def tolist(self):
        raise self.exception("from tolist")


class TestConversionFailures:
    @pytest.mark.parametrize(
        "P, exception_name",
        [
            ({"a": np.arange(2), "b": np.arange(3)}, "ValueError"),
            ({"a": 1}, "ValueError"),
            ({"a": np.array(3)}, "TypeError"),
            ([{"a": np.arange(2).view(RaisesOnTolist)}], "SystemExit"),
        ],
        ids=["unequal lengths", "only scalars", "0-d array", "SystemExit"],
    )
    def test_traceback_then_message_then_sentinel(self, P, exception_name, capsys):
        with pytest.raises(Exception) as caught:
            convert_to_pandas(P)
        assert type(caught.value) is Exception and caught.value.args == FORWARDED
        err = capsys.readouterr().err
        assert err.startswith("Traceback (most recent call last):\n")
        assert err.endswith("\nFailed to convert to pandas DataFrame\n")
        assert "\n" + exception_name in err

    def test_a_returning_error_hands_out_no_table(self, monkeypatch, capsys):
        monkeypatch.setattr(PublicTools, "error", lambda message: None)
        with pytest.raises(SystemExit):
            convert_to_pandas({"a": 1})

    @pytest.mark.parametrize(
        "P",
        ["[{'a': np.arange(2).view(Interrupting)}]", "{'a': np.arange(2).view(Interrupting)}"],
        ids=["tolist", "indexing"],
    )
    def test_ctrl_c_ends_the_process_at_once(self, P, ends_at_interrupt):
        code = f"""
import numpy as np
import tovarin.utils.PublicTools as T
class Interrupting(np.ndarray):
    def tolist(self): raise KeyboardInterrupt
    def __getitem__(self, i): raise KeyboardInterrupt
print("before")
T.convert_to_pandas({P})
print("after")
"""
        done = ends_at_interrupt(code, before="before\n")
        assert done.stderr == ""


def numpy_steps(x, offset=0):
    rows = x.reshape(-1, x.shape[-1])
    categories = [np.where(row == 1)[0] for row in rows]
    return np.array(categories, dtype=np.float64).reshape(x.shape[:-1]) + offset


def one_hot(shape, dtype=np.int64, seed=0):
    *lead, width = shape
    positions = np.random.default_rng(seed).integers(0, width, size=lead)
    return np.eye(width, dtype=dtype)[positions]


def strided_one_hot():
    base = np.full((8, 10), 5)
    base[::2, ::2] = one_hot((4, 5))
    return base[::2, ::2]


class Marked(np.ndarray):
    pass


class TestCategorical:
    def test_example(self):
        x = np.array([[0, 1, 0], [1, 0, 0]])
        np.testing.assert_array_equal(categorical(x), [1.0, 0.0])
        np.testing.assert_array_equal(categorical(x=x, offset=1), [2.0, 1.0])

    def test_one_dimension_gives_a_float(self):
        result = categorical(np.array([0, 0, 1]))
        assert type(result) is np.float64 and result == 2.0

    @pytest.mark.parametrize(
        "x, offset",
        [
            (np.array([[0, 1, 0], [1, 0, 0]]), 0.5),
            (np.array([[0, 1, 0], [1, 0, 0]]), np.int64(2)),
            (np.array([0, 0, 1]), np.float32(0.25)),
            (one_hot((2, 3, 4)), 0),
            (np.zeros((0, 3)), 0),
            (np.zeros((3, 0, 2)), 1),
            (one_hot((5, 4), bool), 0),
            (np.array([[-0.0, 1.0], [1.0, -0.0]]), 0),
            *[(one_hot((6, 5), dtype), 1) for dtype in (np.int8, np.uint8, np.int32, np.float32, np.float64)],
            (np.asfortranarray(one_hot((6, 5))), 0),
            (strided_one_hot(), 0),
            (one_hot((4, 3), np.float16), 0),
            (one_hot((4, 3)).astype(">i4"), 0),
            (one_hot((4, 3)).astype(object), 0),
            (one_hot((4, 3)).view(Marked), 0),
        ],
        ids=[
            "offset 0.5", "offset int64", "1-D float32 offset", "(2,3,4)", "(0,3)", "(3,0,2)", "bool", "-0.0",
            "int8", "uint8", "int32", "float32", "float64", "Fortran order", "strided slice", "float16",
            "big-endian", "object", "subclass",
        ],
    )
    def test_equals_the_numpy_steps(self, x, offset):
        before = x.copy()
        result, expected = categorical(x, offset), numpy_steps(x, offset)
        assert type(result) is type(expected) and result.dtype == expected.dtype
        assert np.shape(result) == np.shape(expected)
        np.testing.assert_array_equal(result, expected)
        np.testing.assert_array_equal(x, before)

    @pytest.mark.parametrize(
        "x, message",
        [
            ([[0, 1]], "'x' must be a numpy array, but got type <class 'list'>"),
            (np.array(1), "'x' must have at least one dimension."),
            (np.array([[0, 2, 0]]), "All entries in x must be 0 or 1."),
            (np.array([[0, np.nan], [1, 0]]), "All entries in x must be 0 or 1."),
            (np.array([[0.5, 1]]), "All entries in x must be 0 or 1."),
            (np.array([[1, 0], [0, -1]], dtype=np.int8), "All entries in x must be 0 or 1."),
            (np.array([[1, 1], [0, 7]]), "All entries in x must be 0 or 1."),
            (np.array([[2, 0]], dtype=np.float16), "All entries in x must be 0 or 1."),
        ],
        ids=["list", "0-d", "2", "NaN", "0.5", "-1", "2 after a bad row", "float16"],
    )
    def test_refused_input(self, x, message, reported):
        before = copy.deepcopy(x)
        with reported(message):
            categorical(x)
        np.testing.assert_array_equal(x, before)

    @pytest.mark.parametrize(
        "x",
        [
            np.array([[0, 1, 0], [0, 0, 0]]),
            np.array([[0, 1, 1], [1, 0, 0]]),
            np.array([[0, 1, 1], [1, 1, 0]]),
            np.zeros((2, 0)),
            np.array([0, 0, 0]),
            np.array([[1, 0], [0, 0]], dtype=np.float16),
        ],
        ids=["row of zeros", "row with two 1s", "all rows with two 1s", "(2,0)", "1-D zeros", "float16"],
    )
    def test_rows_that_are_not_one_hot_fail_inside_numpy(self, x):
        before = x.copy()
        with pytest.raises(ValueError) as ours:
            categorical(x)
        with pytest.raises(ValueError) as theirs:
            numpy_steps(x)
        assert str(ours.value) == str(theirs.value)
        np.testing.assert_array_equal(x, before)
