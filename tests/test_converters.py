import collections
import gc
import io
import json
import os
import pickle
import re
import stat
import subprocess
import sys
import threading
import warnings
import zipfile
from pathlib import Path

import numpy as np
import openpyxl
import pandas as pd
import pytest
import yaml

from conftest import HANG_SECONDS, run_python
import tovarin.optimization.Converters as C

UNSUPPORTED = "Unsupported file type"
READ_FAILURE = "Error trying to read data from the provided file."
NOT_A_DICT = "Not a valid pickle. It must contain a dict."
LOAD_FAILURE = "Error trying to load the pickle."
SHARED_SHEET = (
    " would share one Excel sheet: a sheet name is the key's text cut to 31 characters, and letter case does not "
    "tell sheet names apart."
)

WRITERS = [C.x_to_excel, C.x_to_csv, C.x_to_json, C.x_to_pickle, C.x_to_yaml]


def interrupt():
    raise KeyboardInterrupt


class Interrupting:
    def __reduce__(self):
        return (interrupt, ())


class InterruptedWhilePickled:
    def __reduce__(self):
        raise KeyboardInterrupt


class StrSub(str):
    pass


def holding_itself():
    items = []
    items.append(items)
    return items


@pytest.fixture
def shown(monkeypatch):
    """Records every call of the module's `error` as (message, raise_exception, terminate)."""
    calls = []

    def error(message, raise_exception=True, terminate=False):
        calls.append((message, raise_exception, terminate))

    monkeypatch.setattr(C, "error", error)
    return calls


@pytest.fixture
def workbook4(tmp_path):
    book = openpyxl.Workbook()
    one = book.active
    one.title = "one"
    one["A1"] = 7
    book.create_sheet("row").append([1, 2, 3])
    column = book.create_sheet("column")
    for value in (1, 2, 3):
        column.append([value])
    square = book.create_sheet("square")
    square.append([1, 2])
    square.append([3, 4])
    path = tmp_path / "book.xlsx"
    book.save(path)
    return str(path)


@pytest.fixture
def kbi_pickle(tmp_path):
    path = tmp_path / "interrupt.pkl"
    path.write_bytes(pickle.dumps(Interrupting()))
    return str(path)


def write(tmp_path, name, content):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return str(path)


def assert_same_dict(got, expected):
    assert list(got) == list(expected)
    for key, value in expected.items():
        assert type(got[key]) is type(value)
        assert np.shape(got[key]) == np.shape(value)
        assert np.array_equal(got[key], value)


# --- module load -----------------------------------------------------------


def test_load_binds_the_libraries_and_defines_eleven_functions_in_order():
    names = [n for n in vars(C) if not n.startswith("__")]
    assert names == [
        "pd", "np", "json", "pickle", "yaml", "error",
        "convert_to_p", "excel_to_p", "csv_to_p", "json_to_p", "pickle_to_p", "yaml_to_p",
        "x_to_excel", "x_to_csv", "x_to_json", "x_to_pickle", "x_to_yaml",
    ]  # fmt: skip
    assert (C.pd, C.np, C.json, C.pickle, C.yaml) == (pd, np, json, pickle, yaml)
    assert "trusted source" in C.pickle_to_p.__doc__ and "trusted source" in C.convert_to_p.__doc__


def test_load_imports_nothing_heavy():
    code = (
        "import sys, tovarin.optimization.Converters\n"
        "print(sorted(m for m in ('torch', 'rdkit', 'gurobipy') if m in sys.modules))"
    )
    done = run_python(code)
    assert done.stdout == "[]\n", done.stderr


def test_load_fails_without_error_in_the_utility_module():
    code = (
        "import tovarin.utils.utils as u\n"
        "del u.error\n"
        "try: import tovarin.optimization.Converters\n"
        "except ImportError as e: print(str(e).split(' (')[0])"
    )
    done = run_python(code)
    assert done.stdout == "cannot import name 'error' from 'tovarin.utils.utils'\n", done.stderr


# --- A. convert_to_p dispatch ----------------------------------------------


@pytest.mark.parametrize(
    "name, content, expected",
    [
        ("c.yml", "n: 3\nv: [1, 2]\n", {"n": 3, "v": np.array([1, 2])}),
        ("c.YAML", "n: 3\nv: [1, 2]\n", {"n": 3, "v": np.array([1, 2])}),
        ("d.json", '{"n": 3, "v": [1, 2]}', {"n": np.array([3]), "v": np.array([1, 2])}),
        ("p.pkl", pickle.dumps({"n": 3, "v": np.arange(2)}), {"n": 3, "v": np.arange(2)}),
    ],
)
def test_convert_to_p_picks_the_reader_by_suffix(tmp_path, shown, name, content, expected):
    assert_same_dict(C.convert_to_p(write(tmp_path, name, content)), expected)
    assert shown == []


def test_convert_to_p_reads_a_workbook_with_a_capital_suffix(tmp_path, shown):
    path = str(tmp_path / "s.XLSX")
    C.x_to_excel({"n": 3, "v": np.arange(3.0)}, path)
    assert os.listdir(tmp_path) == ["s.XLSX"]
    got = C.convert_to_p(path)
    assert_same_dict(got, C.excel_to_p(path))
    assert got["n"] == 3 and got["v"].shape == (3, 1)
    assert shown == []


# --- B. convert_to_p failures ----------------------------------------------


def existing(name, content="1"):
    return lambda tmp_path: write(tmp_path, name, content)


def missing(name):
    return lambda tmp_path: str(tmp_path / name)


@pytest.mark.parametrize(
    "make_path, messages",
    [
        (existing("f.xls"), [UNSUPPORTED, READ_FAILURE]),
        (existing("f.pickle", pickle.dumps({"a": 1})), [UNSUPPORTED, READ_FAILURE]),
        (existing("f.csv", "a\n1\n"), [UNSUPPORTED, READ_FAILURE]),
        (existing("f.txt"), [UNSUPPORTED, READ_FAILURE]),
        (missing("m.json"), [READ_FAILURE]),
        (lambda tmp_path: None, [READ_FAILURE]),
        (lambda tmp_path: 5, [READ_FAILURE]),
        (existing("bad.json", "{"), [READ_FAILURE]),
        (existing("list.json", "[1]"), [READ_FAILURE]),
        (existing("ragged.json", '{"a": [[1, 2], [3]]}'), [READ_FAILURE]),
        (existing("list.pkl", pickle.dumps([1, 2])), [NOT_A_DICT, READ_FAILURE]),
        (missing("m.pkl"), [LOAD_FAILURE, READ_FAILURE]),
        (existing("garbage.pkl", b"\x00not a pickle"), [LOAD_FAILURE, READ_FAILURE]),
    ],
)
def test_convert_to_p_shows_the_failure_and_exits(tmp_path, shown, monkeypatch, make_path, messages):
    stdin = io.StringIO("kept")
    monkeypatch.setattr(sys, "stdin", stdin)
    with pytest.raises(SystemExit) as caught:
        C.convert_to_p(make_path(tmp_path))
    assert caught.value.code is None
    assert shown == [(m, False, False) for m in messages]
    assert not stdin.closed


def test_convert_to_p_turns_an_interruption_into_the_read_failure(tmp_path, shown, monkeypatch, kbi_pickle):
    def interrupted(path):
        raise KeyboardInterrupt

    with pytest.raises(SystemExit):
        C.convert_to_p(kbi_pickle)
    monkeypatch.setattr(C, "json_to_p", interrupted)
    with pytest.raises(SystemExit):
        C.convert_to_p(write(tmp_path, "d.json", "{}"))
    assert shown == [(READ_FAILURE, False, False)] * 2


def test_convert_to_p_uncaught_ends_with_status_0_after_both_lines(tmp_path):
    code = "import tovarin.optimization.Converters as C; C.convert_to_p('a.txt'); print('not reached')"
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr.splitlines() == [UNSUPPORTED, READ_FAILURE]
    assert done.stdout == ""


# --- C. readers ------------------------------------------------------------


def test_excel_to_p_gives_scalar_row_column_and_table(workbook4):
    p = C.excel_to_p(workbook4)
    assert list(p) == ["one", "row", "column", "square"]
    assert type(p["one"]) is int and p["one"] == 7
    assert p["row"].shape == (3,) and p["row"].tolist() == [1, 2, 3]
    assert p["column"].shape == (3, 1) and p["column"].ravel().tolist() == [1, 2, 3]
    assert p["square"].tolist() == [[1, 2], [3, 4]]


@pytest.mark.parametrize(
    "make_path, given",
    [
        (lambda tmp_path: None, "NoneType"),
        (lambda tmp_path: tmp_path / "missing.xlsx", "PosixPath"),
        (lambda tmp_path: StrSub(tmp_path / "missing.xlsx"), "StrSub"),
    ],
)
def test_excel_to_p_takes_exactly_a_str(tmp_path, make_path, given):
    with pytest.raises(TypeError) as caught:
        C.excel_to_p(make_path(tmp_path))
    assert str(caught.value) == f"Argument 'path' has incorrect type (expected str, got {given})"


def test_csv_to_p_keys_the_rows_by_name(tmp_path):
    p = C.csv_to_p(("a", 1), write(tmp_path, "t.csv", "h\n5\n"))
    assert list(p) == [("a", 1)]
    assert p[("a", 1)].shape == (1, 1) and p[("a", 1)].item() == 5


MIXED = '{"n": 3, "v": [1, 2], "M": [[1, 2], [3, 4]], "s": "t", "z": null}'


def test_json_to_p_makes_every_value_an_array(tmp_path):
    p = C.json_to_p(write(tmp_path, "m.json", MIXED))
    assert list(p) == ["n", "v", "M", "s", "z"]
    assert [p[k].shape for k in ("n", "v", "M")] == [(1,), (2,), (2, 2)]
    assert p["s"].tolist() == ["t"]
    assert p["z"].dtype == object and p["z"].tolist() == [None]


def test_yaml_to_p_keeps_scalars(tmp_path):
    p = C.yaml_to_p(write(tmp_path, "m.yaml", yaml.safe_dump(json.loads(MIXED), sort_keys=False)))
    assert list(p) == ["n", "v", "M", "s", "z"]
    assert type(p["n"]) is int and p["n"] == 3
    assert p["v"].shape == (2,) and p["M"].shape == (2, 2)
    assert p["s"] == "t" and p["z"] is None


def test_yaml_to_p_loads_safely(tmp_path):
    path = write(tmp_path, "tag.yaml", "a: !!python/object/apply:os.getcwd []\n")
    with pytest.raises(yaml.constructor.ConstructorError):
        C.yaml_to_p(path)


@pytest.mark.parametrize(
    "reader, name, content, error",
    [
        (C.json_to_p, "l.json", "[1]", AttributeError),
        (C.yaml_to_p, "l.yaml", "- 1\n", AttributeError),
        (C.yaml_to_p, "e.yaml", "", AttributeError),
        (C.json_to_p, "r.json", '{"a": [[1, 2], [3]]}', ValueError),
        (C.json_to_p, "bad.json", "{", json.JSONDecodeError),
    ],
)
def test_readers_let_content_failures_through_and_close_the_file(tmp_path, reader, name, content, error):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error):
            reader(write(tmp_path, name, content))
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


@pytest.mark.parametrize(
    "make_path, expected",
    [
        (existing("l.pkl", pickle.dumps([1, 2])), NOT_A_DICT),
        (missing("m.pkl"), LOAD_FAILURE),
        (existing("g.pkl", b"\x00not a pickle"), LOAD_FAILURE),
    ],
)
def test_pickle_to_p_returns_its_failure_texts(tmp_path, make_path, expected):
    assert C.pickle_to_p(make_path(tmp_path)) == expected


def test_pickle_to_p_returns_a_dict_subclass_unchanged(tmp_path):
    stored = collections.OrderedDict(b=1, a=np.arange(2))
    got = C.pickle_to_p(write(tmp_path, "o.pkl", pickle.dumps(stored)))
    assert type(got) is collections.OrderedDict and list(got) == ["b", "a"]


def test_pickle_to_p_lets_an_interruption_through(kbi_pickle):
    with pytest.raises(KeyboardInterrupt):
        C.pickle_to_p(kbi_pickle)


@pytest.mark.parametrize(
    "reader, path, error",
    [(C.json_to_p, 5, AttributeError), (C.pickle_to_p, 5, AttributeError), (C.yaml_to_p, b"x", TypeError)],
)
def test_readers_refuse_a_non_str_path_in_the_suffix_test(reader, path, error):
    with pytest.raises(error):
        reader(path)


# --- D. suffix completion --------------------------------------------------


@pytest.mark.parametrize(
    "reader, given, opened, content",
    [
        (lambda p: C.json_to_p(p), "data", "data.json", '{"a": 1}'),
        (lambda p: C.json_to_p(p), "Data.JSON", "Data.JSON", '{"a": 1}'),
        (lambda p: C.json_to_p(p), "x.txt", "x.txt.json", '{"a": 1}'),
        (lambda p: C.csv_to_p("a", p), "t", "t.csv", "h\n1\n"),
        (lambda p: C.csv_to_p("a", p), "T.CSV", "T.CSV", "h\n1\n"),
        (lambda p: C.pickle_to_p(p), "s", "s.pkl", pickle.dumps({"a": 1})),
        (lambda p: C.pickle_to_p(p), "S.PICKLE", "S.PICKLE", pickle.dumps({"a": 1})),
        (lambda p: C.pickle_to_p(p), "s.Pkl", "s.Pkl", pickle.dumps({"a": 1})),
        (lambda p: C.yaml_to_p(p), "c", "c.yaml", "a: 1\n"),
        (lambda p: C.yaml_to_p(p), "c.YML", "c.YML", "a: 1\n"),
    ],
)
def test_readers_complete_the_suffix(tmp_path, reader, given, opened, content):
    write(tmp_path, opened, content)
    assert np.ravel(reader(str(tmp_path / given))["a"]).tolist() == [1]


@pytest.mark.parametrize(
    "writer, given, written",
    [
        (C.x_to_excel, "w", "w.xlsx"),
        (C.x_to_excel, "W.XLSX", "W.XLSX"),
        (C.x_to_csv, "t", "t.csv"),
        (C.x_to_json, "d.txt", "d.txt.json"),
        (C.x_to_pickle, "S.PICKLE", "S.PICKLE"),
        (C.x_to_yaml, "c.yml", "c.yml"),
    ],
)
def test_writers_complete_the_suffix(tmp_path, writer, given, written):
    writer({"a": 1}, str(tmp_path / given))
    assert os.listdir(tmp_path) == [written]


# --- E. round trips --------------------------------------------------------

SCALAR = "scalar"
SAME = "same"

ROUND_TRIPS = [
    # value: shapes read back from Excel, CSV, JSON, pickle, YAML
    (7, (SCALAR, (1, 1), (1,), SAME, SCALAR)),
    (2.5, (SCALAR, (1, 1), (1,), SAME, SCALAR)),
    (np.arange(3.0), ((3, 1), (3, 1), (3,), SAME, (3,))),
    (np.array([4.0]), (SCALAR, (1, 1), (1,), SAME, (1,))),
    (np.arange(6.0).reshape(3, 2), ((3, 2), (3, 2), (3, 2), SAME, (3, 2))),
    (np.array([[1.0, 2.0, 3.0]]), ((3,), (1, 3), (1, 3), SAME, (1, 3))),
    (np.array([[9.0]]), (SCALAR, (1, 1), (1, 1), SAME, (1, 1))),
]

FORMATS = {
    "excel": (C.x_to_excel, lambda s: C.excel_to_p(s + ".xlsx")),
    "csv": (C.x_to_csv, lambda s: C.csv_to_p("k", s)),
    "json": (C.x_to_json, C.json_to_p),
    "pickle": (C.x_to_pickle, C.pickle_to_p),
    "yaml": (C.x_to_yaml, C.yaml_to_p),
}


@pytest.mark.parametrize("value, shapes", ROUND_TRIPS, ids=["7", "2.5", "n", "1", "rxc", "1xc", "1x1"])
@pytest.mark.parametrize("fmt", list(FORMATS))
def test_round_trip_shapes(tmp_path, fmt, value, shapes):
    writer, reader = FORMATS[fmt]
    shape = shapes[list(FORMATS).index(fmt)]
    s = str(tmp_path / "sol")
    writer({"k": value}, s)
    got = reader(s)["k"]
    if shape == SAME:
        assert type(got) is type(value) and np.array_equal(got, value)
    elif shape == SCALAR:
        assert not isinstance(got, (np.ndarray, np.generic)) and got == np.ravel(value).item()
    else:
        assert got.shape == shape and np.array_equal(got.ravel(), np.ravel(value))


def test_round_trip_of_a_long_key(tmp_path):
    key = "k" * 40
    s = str(tmp_path / "sol")
    for writer in (C.x_to_excel, C.x_to_json, C.x_to_pickle, C.x_to_yaml):
        writer({key: 1}, s)
    assert list(C.excel_to_p(s + ".xlsx")) == [key[:31]]
    assert [list(reader(s)) for reader in (C.json_to_p, C.pickle_to_p, C.yaml_to_p)] == [[key]] * 3


@pytest.mark.parametrize(
    "x",
    [
        pd.Series({"a": 1, "b": 2.5}),
        collections.OrderedDict([("a", 1), ("b", 2.5)]),
    ],
    ids=["series", "ordered-dict"],
)
def test_series_and_dict_subclasses_read_back_as_their_dict(tmp_path, x):
    s = str(tmp_path / "sol")
    for writer in (C.x_to_excel, C.x_to_json, C.x_to_pickle, C.x_to_yaml):
        writer(x, s)
    expected = {"a": 1, "b": 2.5}
    assert C.excel_to_p(s + ".xlsx") == expected
    assert C.yaml_to_p(s) == expected
    assert dict(C.pickle_to_p(s)) == expected
    assert {k: v.tolist() for k, v in C.json_to_p(s).items()} == {"a": [1], "b": [2.5]}
    C.x_to_csv(pd.Series({"a": 4}), s)
    assert C.csv_to_p("a", s)["a"].tolist() == [[4]]


# --- F. written content ----------------------------------------------------


@pytest.mark.parametrize(
    "x, text",
    [
        ({"v": np.arange(3.0)}, b"0\n0.0\n1.0\n2.0\n"),
        ({"k": 5}, b"k\n5\n"),
        ({"M": np.arange(4.0).reshape(2, 2)}, b"0,1\n0.0,1.0\n2.0,3.0\n"),
        ({"s": "\u00e9"}, "s\n\u00e9\n".encode("utf-8")),
    ],
)
def test_csv_text_is_what_pandas_writes(tmp_path, x, text):
    C.x_to_csv(x, str(tmp_path / "t"))
    assert (tmp_path / "t.csv").read_bytes() == text


NUMPY_VALUES = {
    "v": np.arange(3),
    "M": np.eye(2),
    "f": np.float64(1.5),
    "i": np.int64(3),
    "b": np.bool_(True),
    "l": [np.float32(0.5), (1, np.int8(2))],
    "t": (1, 2),
    "d": {"n": np.int64(4)},
    "o": np.array([np.int64(1), "s", None], dtype=object),
    "n": 7,
}
PLAIN_VALUES = {
    "v": [0, 1, 2],
    "M": [[1.0, 0.0], [0.0, 1.0]],
    "f": 1.5,
    "i": 3,
    "b": True,
    "l": [0.5, [1, 2]],
    "t": [1, 2],
    "d": {"n": 4},
    "o": [1, "s", None],
    "n": 7,
}


def test_json_text_is_json_dumps_of_plain_values(tmp_path):
    C.x_to_json(NUMPY_VALUES, str(tmp_path / "d"))
    assert (tmp_path / "d.json").read_text() == json.dumps(PLAIN_VALUES, indent=2)


def test_yaml_text_is_the_full_dump_of_plain_values_with_sorted_keys(tmp_path):
    C.x_to_yaml(NUMPY_VALUES, str(tmp_path / "c"))
    text = (tmp_path / "c.yaml").read_text()
    assert text == yaml.dump(PLAIN_VALUES)
    assert "python/" not in text and text.index("M:") < text.index("b:")


@pytest.mark.parametrize(
    "value, cells",
    [(5, [[5]]), (np.array([1, 2, 3]), [[1], [2], [3]]), (np.array([[1, 2]]), [[1, 2]])],
)
def test_excel_sheet_holds_only_the_values_cells(tmp_path, value, cells):
    C.x_to_excel({"k": value}, str(tmp_path / "w"))
    sheet = openpyxl.load_workbook(tmp_path / "w.xlsx")["k"]
    assert (sheet.max_row, sheet.max_column) == (len(cells), len(cells[0]))
    assert [[c.value for c in row] for row in sheet.iter_rows()] == cells


def workbook_parts(path):
    """Each member of the workbook's archive with its bytes, but for the
    times of writing that the document properties carry."""
    with zipfile.ZipFile(path) as book:
        stamp = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
        return [(info.filename, re.sub(stamp, b"", book.read(info))) for info in book.infolist()]


TABLE_WRITERS = {
    "csv": (C.x_to_csv, lambda s: Path(s + ".csv").read_bytes()),
    "excel": (C.x_to_excel, lambda s: workbook_parts(s + ".xlsx")),
}

SEQUENCES = {
    "floats": [1.0, 0.0, 1.0],
    "int-tuple": (1, 2, 3),
    "empty": [],
    "with-none": [None, 1],
    "strs": ["a", "\u00e9"],
    "rows": [[1, 2], [3, 4], [5, 6]],
    "one-row": [[1.5, 2.5, 3.5]],
    "tuple-rows": ((True, False), (False, True)),
    "arrays": [np.arange(2), np.arange(2)],
}


@pytest.mark.parametrize("value", list(SEQUENCES.values()), ids=list(SEQUENCES))
@pytest.mark.parametrize("fmt", list(TABLE_WRITERS))
def test_a_list_or_tuple_is_written_as_the_numpy_array_it_makes(tmp_path, fmt, value):
    writer, content = TABLE_WRITERS[fmt]
    given, as_array = str(tmp_path / "given"), str(tmp_path / "as-array")
    writer({"take": value}, given)
    writer({"take": np.array(value)}, as_array)
    assert content(given) == content(as_array)


def test_pickle_holds_the_dict_itself(tmp_path):
    x = collections.OrderedDict(a=np.float32(1.5), t=(1, 2))
    C.x_to_pickle(x, str(tmp_path / "p"))
    assert (tmp_path / "p.pkl").read_bytes() == pickle.dumps(x)


# --- G. writer errors ------------------------------------------------------


@pytest.mark.parametrize("writer", WRITERS)
def test_writers_refuse_what_is_not_a_dict(tmp_path, writer):
    with pytest.raises(TypeError, match=r"^Expected dict or pandas Series for 'x', got <class 'list'>$"):
        writer([1], str(tmp_path / "w"))
    with pytest.raises(AttributeError):
        writer({}, 5)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("x, count", [({}, 0), ({"a": 1, "b": 2}, 2)])
def test_x_to_csv_needs_exactly_one_key_also_without_assertions(tmp_path, x, count):
    message = f"To convert 'x' into a CSV file 'x' must only have one key, but got {count}"
    with pytest.raises(AssertionError) as caught:
        C.x_to_csv(x, str(tmp_path / "t"))
    assert str(caught.value) == message
    code = f"import tovarin.optimization.Converters as C\ntry: C.x_to_csv({x!r}, 't')\nexcept AssertionError as e: print(e)"
    command = [sys.executable, "-O", "-c", code]
    done = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=HANG_SECONDS)
    assert done.stdout == message + "\n", done.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "value, kind",
    [
        ([[1, 2], [3]], "list"),
        (([1.0], 2.0), "tuple"),
        ([[1, [2]], [3, 4]], "list"),
        ([np.zeros(2), np.eye(2)], "list"),
    ],
    ids=["rows", "tuple", "depths", "arrays"],
)
@pytest.mark.parametrize("fmt", list(TABLE_WRITERS))
def test_a_ragged_list_or_tuple_is_refused_by_its_key_and_the_file_kept(tmp_path, fmt, value, kind):
    writer, _ = TABLE_WRITERS[fmt]
    s = str(tmp_path / "sol")
    writer({"take": [1.0, 0.0]}, s)
    (written,) = os.listdir(tmp_path)
    before = (tmp_path / written).read_bytes()
    with pytest.raises(ValueError) as caught:
        writer({"take": value}, s)
    assert str(caught.value) == (
        "The value of key 'take' cannot be written as a table: a list or tuple is written as the numpy array it "
        f"makes, and this {kind} is ragged (its items differ in length or depth)."
    )
    assert caught.value.__context__ is None
    assert os.listdir(tmp_path) == [written]
    assert (tmp_path / written).read_bytes() == before


@pytest.mark.parametrize(
    "first, second",
    [("k" * 31 + "1", "k" * 31 + "2"), (1, "1"), ("Cost", "cost")],
)
def test_x_to_excel_refuses_keys_that_share_a_sheet(tmp_path, first, second):
    with pytest.raises(ValueError) as caught:
        C.x_to_excel({first: 1, "other": 2, second: 3}, str(tmp_path / "w"))
    assert str(caught.value) == f"Keys {first!r} and {second!r}" + SHARED_SHEET
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["f.xls", "F.XLS"])
def test_x_to_excel_writes_no_xls(tmp_path, name):
    with pytest.raises(ValueError, match="xlwt"):
        C.x_to_excel({"a": 1}, str(tmp_path / name))
    assert os.listdir(tmp_path) == []


def test_json_reads_back_numpy_scalars_and_tuples(tmp_path):
    C.x_to_json({"i": np.int64(3), "b": np.bool_(True), "l": [np.float32(0.5)], "t": (1, 2)}, str(tmp_path / "d"))
    p = C.json_to_p(str(tmp_path / "d"))
    assert {k: v.tolist() for k, v in p.items()} == {"i": [3], "b": [True], "l": [0.5], "t": [1, 2]}


def test_yaml_reads_back_numpy_scalars_and_tuples(tmp_path):
    C.x_to_yaml({"f": np.float64(1.5), "t": (1, 2)}, str(tmp_path / "c"))
    p = C.yaml_to_p(str(tmp_path / "c"))
    assert type(p["f"]) is float and p["f"] == 1.5
    assert p["t"].tolist() == [1, 2]


# --- H. safe replacement ---------------------------------------------------


@pytest.mark.parametrize(
    "writer, bad, error",
    [
        (C.x_to_excel, {"a": 1, "b": np.zeros((2, 2, 2))}, ValueError),
        (C.x_to_excel, {"a/b": 1}, ValueError),
        (C.x_to_excel, {}, IndexError),
        (C.x_to_csv, {"a": np.zeros((2, 2, 2))}, ValueError),
        (C.x_to_csv, {"a": "\udc80"}, UnicodeEncodeError),
        (C.x_to_json, {"a": {1, 2}}, TypeError),
        (C.x_to_json, {"a": holding_itself()}, RecursionError),
        (C.x_to_yaml, {"a": (1, holding_itself())}, RecursionError),
        (C.x_to_pickle, {"a": threading.Lock()}, TypeError),
        (C.x_to_pickle, {"a": InterruptedWhilePickled()}, KeyboardInterrupt),
        (C.x_to_yaml, {"a": threading.Lock()}, TypeError),
    ],
)
def test_a_failed_write_keeps_the_old_file(tmp_path, writer, bad, error):
    s = str(tmp_path / "sol")
    writer({"a": 1}, s)
    (written,) = os.listdir(tmp_path)
    before = (tmp_path / written).read_bytes()
    with pytest.raises(error):
        writer(bad, s)
    assert os.listdir(tmp_path) == [written]
    assert (tmp_path / written).read_bytes() == before


@pytest.mark.parametrize("writer", WRITERS)
def test_replacing_keeps_the_permission_bits(tmp_path, writer):
    s = str(tmp_path / "sol")
    writer({"a": 1}, s)
    (written,) = os.listdir(tmp_path)
    os.chmod(tmp_path / written, 0o640)
    writer({"a": 2}, s)
    assert stat.S_IMODE(os.stat(tmp_path / written).st_mode) == 0o640


def test_a_new_file_gets_the_mode_of_a_plain_open(tmp_path):
    (tmp_path / "plain").write_text("")
    C.x_to_json({"a": 1}, str(tmp_path / "new"))
    assert os.stat(tmp_path / "new.json").st_mode == os.stat(tmp_path / "plain").st_mode


def test_a_folder_as_target_is_refused_and_untouched(tmp_path):
    (tmp_path / "sol.json").mkdir()
    with pytest.raises(IsADirectoryError):
        C.x_to_json({"a": 1}, str(tmp_path / "sol"))
    assert os.listdir(tmp_path) == ["sol.json"] and os.listdir(tmp_path / "sol.json") == []


def test_a_missing_folder_names_the_target(tmp_path):
    target = str(tmp_path / "missing" / "sol")
    with pytest.raises(FileNotFoundError) as caught:
        C.x_to_json({"a": 1}, target)
    assert caught.value.filename == target + ".json"


def test_a_link_as_target_replaces_its_destination(tmp_path):
    (tmp_path / "real").mkdir()
    destination = tmp_path / "real" / "sol.json"
    destination.write_text("old")
    link = tmp_path / "sol.json"
    link.symlink_to(destination)
    C.x_to_json({"a": 1}, str(tmp_path / "sol"))
    assert link.is_symlink() and os.readlink(link) == str(destination)
    assert destination.read_text() == '{\n  "a": 1\n}'
    assert sorted(os.listdir(tmp_path)) == ["real", "sol.json"] and os.listdir(tmp_path / "real") == ["sol.json"]


def test_a_target_with_a_long_name_is_written(tmp_path):
    name = "n" * 250
    C.x_to_json({"a": 1}, str(tmp_path / name))
    assert os.listdir(tmp_path) == [name + ".json"]
