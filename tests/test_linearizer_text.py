import math

import numpy as np
import orjson
import pandas as pd
import pytest

from model_threads import NOTED_READS, mixed_reads
from plain_linearizer_text import part_text
from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars, Linearizer

FIELDS = ["D", "columns", "dim_counts", "max_shapes", "starts", "lengths", "total_length", "var_names"]
LAYOUT = ["columns", "dim_counts", "max_shapes", "starts", "lengths", "total_length", "var_names"]


def compiled(table):
    lin = Linearizer()
    lin.compile(table)
    return lin


def loaded(text):
    return Linearizer().load_from_string(text)


def object_column(*cells):
    return pd.Series(list(cells), dtype=object)


# --- linearizer text --------------------------------------------------------------------------

GOLDENS = [
    (pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5]}),
     '{"columns":["a","b"],"rows":[{"a":{"type":"scalar","data":1.0},"b":{"type":"scalar","data":0.5}},'
     '{"a":{"type":"scalar","data":2.0},"b":{"type":"scalar","data":1.5}}]}'),
    (pd.DataFrame({"x": [np.array([[1, 2], [3, 4]])]}),
     '{"columns":["x"],"rows":[{"x":{"type":"ndarray","shape":[2,2],"data":[1,2,3,4]}}]}'),
    (pd.DataFrame({"z": object_column(np.array(2.5))}),
     '{"columns":["z"],"rows":[{"z":{"type":"ndarray","shape":[],"data":[2.5]}}]}'),
    (pd.DataFrame({"l": [[[4], [5]]]}),
     '{"columns":["l"],"rows":[{"l":{"type":"scalar","data":[[4],[5]]}}]}'),
    (pd.DataFrame({"i": [2], "b": [True]}),
     '{"columns":["i","b"],"rows":[{"i":{"type":"scalar","data":2},"b":{"type":"scalar","data":true}}]}'),
    (pd.DataFrame({"m": [np.array([True, False])]}),
     '{"columns":["m"],"rows":[{"m":{"type":"ndarray","shape":[2],"data":[true,false]}}]}'),
    (pd.DataFrame({"s": [np.nan, np.inf, -np.inf], "v": [np.array([np.nan, np.inf]), np.array([-np.inf]), [1.0]]}),
     '{"columns":["s","v"],"rows":[{"s":{"type":"scalar","data":null},"v":{"type":"ndarray","shape":[2],'
     '"data":[null,null]}},{"s":{"type":"scalar","data":null},"v":{"type":"ndarray","shape":[1],"data":[null]}},'
     '{"s":{"type":"scalar","data":null},"v":{"type":"scalar","data":[1.0]}}]}'),
    (pd.DataFrame(index=range(2)), '{"columns":[],"rows":[{},{}]}'),
]


@pytest.mark.parametrize("table, text", GOLDENS,
                         ids=["numbers", "int array", "0-d array", "list", "int and bool", "bool array",
                              "non-finite", "no columns"])
def test_text_of_known_tables(table, text):
    assert compiled(table).to_string() == text


# Element types whose text orjson writes differently from the Python numbers
# of tolist(), layouts orjson refuses, and frames whose rows share one type.
TEXT_TABLES = {
    "float32 array": pd.DataFrame({"f": [np.array([0.1, 1e-7], dtype=np.float32)]}),
    "float32 frame": pd.DataFrame({"f": np.array([0.1, 3.3], dtype=np.float32)}),
    "float16 array": pd.DataFrame({"f": [np.array([0.1], dtype=np.float16)]}),
    "int8 and uint64": pd.DataFrame({"i": [np.array([-3, 7], dtype=np.int8)],
                                     "u": [np.array([2**64 - 1], dtype=np.uint64)]}),
    "int and float frame": pd.DataFrame({"n": [2**53 + 1, 3], "w": [1e16, 1e-7]}),
    "int frame": pd.DataFrame({"n": [2**53 + 1, 3], "k": [1, 2]}),
    "strided and transposed": pd.DataFrame({"s": [np.arange(12.0).reshape(3, 4)[:, ::2], np.arange(6).reshape(2, 3).T]}),
    "big-endian": pd.DataFrame({"b": [np.array([1.5, 2.5], dtype=">f8")]}),
    "object array": pd.DataFrame({"o": [np.array([1, 2.5, True], dtype=object)]}),
    "texts": pd.DataFrame({"t": ["a", "b"], "n": [1, 2]}),
    "numpy scalars in objects": pd.DataFrame({"x": object_column(np.int16(3), np.float32(0.1), np.bool_(True))}),
    "None": pd.DataFrame({"x": object_column(None, "t")}),
    "masked array": pd.DataFrame({"m": object_column(np.ma.array([[1.0, 2.0]], mask=[[False, True]]))}),
}


@pytest.mark.parametrize("name", TEXT_TABLES)
def test_text_equals_the_cell_by_cell_construction(name):
    lin = compiled(TEXT_TABLES[name])
    assert lin.to_string() == part_text(lin)


def random_table(seed, floats_only=False):
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 5))
    columns = {}
    for j in range(int(rng.integers(1, 5))):
        rank = int(rng.integers(0, 4))
        kind = "float" if floats_only else str(rng.choice(["float", "int", "float32", "bool", "nan"]))
        cells = []
        for _ in range(rows):
            a = rng.standard_normal(tuple(rng.integers(0 if rank else 1, 4, rank))) * 10.0 ** rng.integers(-8, 17)
            a = {"float": a, "int": a.astype(np.int64), "float32": a.astype(np.float32), "bool": a > 0,
                 "nan": np.where(a > 1, np.nan, a)}[kind]
            cells.append(a.item() if rank == 0 else a)
        columns[f"c{j}"] = cells
    return pd.DataFrame(columns)


@pytest.mark.parametrize("seed", range(10))
def test_random_tables_write_as_the_construction_and_reach_a_fixed_point(seed):
    lin = compiled(random_table(seed))
    s1 = lin.to_string()
    assert s1 == part_text(lin)
    second = loaded(s1)
    s2 = second.to_string()
    assert loaded(s2).to_string() == s2
    assert {k: getattr(second, k) for k in LAYOUT} == {k: getattr(lin, k) for k in LAYOUT}


@pytest.mark.parametrize("seed", range(5))
def test_float_tables_come_back_to_the_same_text(seed):
    s1 = compiled(random_table(seed, floats_only=True)).to_string()
    assert loaded(s1).to_string() == s1


# --- load -------------------------------------------------------------------------------------


def test_load_returns_the_linearizer_with_float_arrays_of_their_own_shapes():
    lin = Linearizer()
    original = compiled(pd.DataFrame({"x": [np.array([1, 2]), np.array([3])], "a": [1, 2]}))
    assert lin.load_from_string(s=original.to_string()) is lin
    cells = lin.D["x"].tolist()
    assert [c.shape for c in cells] == [(2,), (1,)] and all(c.dtype == np.float64 for c in cells)
    assert lin.max_shapes == original.max_shapes and lin.D["a"].tolist() == [1, 2]


def test_load_ignores_extra_keys_and_reads_unknown_types_as_scalars():
    text = '{"columns":["a"],"rows":[{"a":{"type":"other","data":3},"zzz":{"type":"scalar","data":1}}],"more":1}'
    lin = loaded(text)
    assert lin.columns == ["a"] and lin.D["a"].tolist() == [3]


def test_load_of_a_table_without_columns_keeps_its_rows():
    lin = loaded('{"columns":[],"rows":[{},{}]}')
    assert len(lin.D) == 2 and lin.total_length == 0


class Text(str):
    pass


@pytest.mark.parametrize("s, error, match", [
    (b"{}", TypeError, r"^Argument 's' has incorrect type \(expected str, got bytes\)$"),
    (None, TypeError, r"got NoneType\)$"),
    (Text("{}"), TypeError, r"got Text\)$"),
    ("{", orjson.JSONDecodeError, None),
    ('{"rows":[]}', KeyError, "columns"),
    ('{"columns":[]}', KeyError, "rows"),
    ('{"columns":["a"],"rows":[{}]}', KeyError, "a"),
    ('{"columns":["a"],"rows":[{"a":{"data":1}}]}', KeyError, "type"),
    ('{"columns":["a"],"rows":[{"a":{"type":"ndarray","shape":[1]}}]}', KeyError, "data"),
    ('{"columns":["a"],"rows":[{"a":{"type":"ndarray","data":[1]}}]}', KeyError, "shape"),
    ('{"columns":["a"],"rows":[{"a":{"type":"scalar"}}]}', KeyError, "data"),
    ('{"columns":["a"],"rows":[{"a":{"type":"ndarray","shape":[3],"data":[1,2]}}]}', ValueError, "reshape"),
])
def test_failed_load_before_the_rebuild_keeps_the_old_layout(s, error, match):
    lin = compiled(pd.DataFrame({"q": [np.zeros(3)]}))
    before = {name: getattr(lin, name) for name in FIELDS}
    with pytest.raises(error, match=match):
        lin.load_from_string(s)
    assert all(getattr(lin, name) is before[name] for name in FIELDS)


def test_rank_failure_while_rebuilding_changes_nothing(reported):
    lin = compiled(pd.DataFrame({"q": [np.zeros(3)]}))
    before, text_before = {name: getattr(lin, name) for name in FIELDS}, lin.to_string()
    text = ('{"columns":["x"],"rows":[{"x":{"type":"ndarray","shape":[2],"data":[1,2]}},'
            '{"x":{"type":"scalar","data":3}}]}')
    with reported("All entries in column 'x' must have same number of dimensions, got 0 vs 1"):
        lin.load_from_string(text)
    assert all(getattr(lin, name) is before[name] for name in FIELDS) and lin.to_string() == text_before


def test_columns_without_rows_change_nothing(reported):
    lin = compiled(pd.DataFrame({"q": [np.zeros(3)]}))
    before = {name: getattr(lin, name) for name in FIELDS}
    with reported("'D' must have at least one row"):
        lin.load_from_string('{"columns":["a"],"rows":[]}')
    assert all(getattr(lin, name) is before[name] for name in FIELDS)


class OwnNew(Linearizer):
    def __new__(cls):
        return super().__new__(cls)


class OnADict(Linearizer, dict):
    pass


class WithSlots(Linearizer):
    __slots__ = ("extra",)


class ColumnsInASlot(Linearizer):
    __slots__ = ("columns", "extra")


def test_a_class_with_its_own_new_loads_as_a_plain_one():
    # Its instances are laid out as object's: the load works on a stand-in
    # made without its __new__, and only the attribute dict moves.
    lin = OwnNew()
    lin.compile(pd.DataFrame({"q": [np.zeros(3)]}))
    text = compiled(pd.DataFrame({"a": [1.0], "b": [np.array([1, 2])]})).to_string()
    plain = loaded(text)
    assert lin.load_from_string(text) is lin
    assert type(lin) is OwnNew and lin.to_string() == plain.to_string()
    assert all(np.array_equal(getattr(lin, name), getattr(plain, name)) for name in LAYOUT)
    assert repr(lin) == "OwnNew(columns=2, positions=3)"


@pytest.mark.parametrize("cls", [WithSlots, ColumnsInASlot])
def test_a_subclass_with_slots_loads_its_fields_and_keeps_its_own_slot(cls):
    # The text never carried the user's slot: a load leaves it as it is. A
    # field the subclass keeps in a slot is replaced with the others, and a
    # failed load changes none of them.
    lin, marker = cls(), object()
    lin.compile(pd.DataFrame({"q": [np.zeros(3)]}))
    lin.extra = marker
    text = compiled(pd.DataFrame({"a": [1.0], "b": [np.array([1, 2])]})).to_string()
    plain = loaded(text)
    assert lin.load_from_string(text) is lin
    assert lin.extra is marker and lin.to_string() == plain.to_string()
    assert all(np.array_equal(getattr(lin, name), getattr(plain, name)) for name in LAYOUT)
    assert repr(lin) == f"{cls.__name__}(columns=2, positions=3)"
    before = {name: getattr(lin, name) for name in FIELDS}
    with pytest.raises(KeyError, match="shape"):
        lin.load_from_string('{"columns":["a"],"rows":[{"a":{"type":"ndarray","data":[1]}}]}')
    assert all(getattr(lin, name) is before[name] for name in FIELDS) and lin.extra is marker


def test_a_load_refuses_an_object_on_a_builtin_base():
    # A builtin base keeps state outside the attribute dict and is made by
    # its own allocation: no stand-in can carry it, so the load refuses
    # before changing anything, while to_string and repr read the object as
    # it is.
    lin = OnADict()
    lin.compile(pd.DataFrame({"q": [np.zeros(3)]}))
    before, text = {name: getattr(lin, name) for name in FIELDS}, lin.to_string()
    with pytest.raises(TypeError, match="^an object of class OnADict cannot be changed whole or not at all: "):
        lin.load_from_string(compiled(pd.DataFrame({"a": [1.0]})).to_string())
    assert all(getattr(lin, name) is before[name] for name in FIELDS)
    assert lin.to_string() == text and repr(lin) == "OnADict(columns=1, positions=3)"


def test_text_needs_str_labels_and_a_compiled_table():
    lin = compiled(pd.DataFrame({5: [1.0]}))
    before = {name: getattr(lin, name) for name in FIELDS}
    with pytest.raises(TypeError, match="str"):
        lin.to_string()
    assert all(getattr(lin, name) is before[name] for name in FIELDS)
    with pytest.raises(AttributeError):
        Linearizer().to_string()


# --- dataset linearizer text ------------------------------------------------------------------


class Objective:
    def __init__(self, lower=0.0):
        self.lower = lower

    def get_decision_vars(self, p, c):
        d = DecisionVars()
        d.add_binary_vars("y", p["n"])
        d.add_continuous_vars("z", 1, self.lower, float("inf"))
        return d


def dataset(selection=None, lower=0.0):
    dl = Dataset_Linearizer()
    dl.compile(Objective(lower), {}, pd.DataFrame({"n": [2]}),
               pd.DataFrame({"y": [np.array([1, 0])], "z": [0.5]}), selection)
    return dl


DATASET_GOLDEN = (
    '{"p_vars_finetuning":["n"],"minimum_bounds":[0,0,0.0],"maximum_bounds":[1,1,null],'
    '"minimum_bounds_empirical":[0.9,0.0,0.45],"maximum_bounds_empirical":[1,0.0,0.55],"variable_types":[0,0,2],'
    '"P":{"columns":["n"],"rows":[{"n":{"type":"scalar","data":2}}]},'
    '"X":{"columns":["y","z"],"rows":[{"y":{"type":"ndarray","shape":[2],"data":[1,0]},'
    '"z":{"type":"scalar","data":0.5}}]}}'
)
LISTS = ["p_vars_finetuning", "minimum_bounds", "maximum_bounds", "minimum_bounds_empirical",
         "maximum_bounds_empirical", "variable_types"]


def test_dataset_text_of_a_known_dataset():
    assert dataset().to_string() == DATASET_GOLDEN


def test_dataset_reload_gives_equal_lists_and_layouts():
    original = dataset(lower=-5)
    dl = Dataset_Linearizer()
    assert dl.load_from_string(original.to_string()) is None
    for name in LISTS:
        got, want = getattr(dl, name), getattr(original, name)
        assert got == want and [type(v) for v in got] == [float if type(v) is np.float64 else type(v) for v in want]
    for part in ("linearizer_P", "linearizer_X"):
        assert type(getattr(dl, part)) is Linearizer
        assert {k: getattr(getattr(dl, part), k) for k in LAYOUT} == {k: getattr(getattr(original, part), k)
                                                                     for k in LAYOUT}


class DatasetWithSlots(Dataset_Linearizer):
    __slots__ = ("extra",)


def test_a_dataset_subclass_with_slots_loads_and_keeps_its_own_slot():
    dl, plain, marker = DatasetWithSlots(), Dataset_Linearizer(), object()
    dl.extra = marker
    plain.load_from_string(DATASET_GOLDEN)
    assert dl.load_from_string(DATASET_GOLDEN) is None
    assert dl.extra is marker and dl.to_string() == plain.to_string()


def test_infinite_bounds_come_back_as_infinities():
    dl = Dataset_Linearizer()
    dl.load_from_string(dataset(lower=float("-inf")).to_string())
    assert dl.minimum_bounds[2] == -math.inf and dl.maximum_bounds == [1, 1, math.inf]
    text = ('{"minimum_bounds_empirical":[null,1],"maximum_bounds_empirical":[null],"variable_types":[null],'
            '"P":{"columns":[],"rows":[]},"X":{"columns":[],"rows":[]}}')
    dl.load_from_string(text)
    assert dl.minimum_bounds_empirical == [-math.inf, 1] and dl.maximum_bounds_empirical == [math.inf]
    assert dl.variable_types == [None] and dl.minimum_bounds is None and dl.p_vars_finetuning == []


def test_dataset_load_ignores_extra_keys():
    plain, extended = Dataset_Linearizer(), Dataset_Linearizer()
    plain.load_from_string(DATASET_GOLDEN)
    extended.load_from_string(DATASET_GOLDEN[:-1] + ',"extra":[1,2]}')
    assert extended.to_string() == plain.to_string()


def test_top_level_that_is_no_object_sets_nothing():
    dl = dataset()
    before = dict(vars(dl))
    with pytest.raises(AttributeError):
        dl.load_from_string("[1, 2]")
    assert all(getattr(dl, k) is v for k, v in before.items())


@pytest.mark.parametrize("drop", ["P", "X"])
def test_a_missing_linearizer_changes_nothing(drop):
    parsed = orjson.loads(DATASET_GOLDEN)
    del parsed[drop]
    parsed["p_vars_finetuning"] = ["other"]
    dl = dataset()
    before = dict(vars(dl))
    with pytest.raises(KeyError, match=drop):
        dl.load_from_string(orjson.dumps(parsed).decode())
    assert all(getattr(dl, k) is v for k, v in before.items())


def test_linearizers_nested_as_strings_fail_to_load():
    original = dataset()
    parsed = orjson.loads(original.to_string())
    parsed["P"] = original.linearizer_P.to_string()
    with pytest.raises(TypeError):
        Dataset_Linearizer().load_from_string(orjson.dumps(parsed).decode())


def test_empty_selection_keeps_the_instance_rows():
    dl = Dataset_Linearizer()
    dl.compile(Objective(), {}, pd.DataFrame({"n": [2, 2]}),
               pd.DataFrame({"y": [np.array([1, 0])] * 2, "z": [0.5, 0.7]}), ())
    parsed = orjson.loads(dl.to_string())
    assert parsed["p_vars_finetuning"] == [] and parsed["P"] == {"columns": [], "rows": [{}, {}]}
    again = Dataset_Linearizer()
    again.load_from_string(dl.to_string())
    assert len(again.linearizer_P.D) == 2 and again.linearizer_P.total_length == 0


def test_dataset_text_needs_a_compiled_object_and_an_exact_str():
    dl = Dataset_Linearizer()
    with pytest.raises(AttributeError):
        dl.to_string()
    with pytest.raises(TypeError, match=r"^Argument 's' has incorrect type \(expected str, got bytes\)$"):
        dl.load_from_string(DATASET_GOLDEN.encode())
    assert dl.p_vars_finetuning == [] and dl.linearizer_P is None


# --- loads beside other threads -----------------------------------------------------------------


def two_texts(kind):
    if kind == "Linearizer":
        return [compiled(pd.DataFrame({"a": [1, 2], "b": [[1, 2], [3, 4, 5]]})).to_string(),
                compiled(pd.DataFrame({"a": [1.0, 2.0, 3.0]})).to_string()]
    wider = Dataset_Linearizer()
    wider.compile(Objective(), {}, pd.DataFrame({"n": [3], "w": [0.5]}),
                  pd.DataFrame({"y": [np.array([1, 0, 1])], "z": [1.5]}))
    return [dataset().to_string(), wider.to_string()]


@pytest.mark.parametrize("kind", ["Linearizer", "Dataset_Linearizer"])
def test_a_load_keeps_other_threads_writes_and_a_repr_shows_one_text(kind, private_tempdir):
    # While loads wrote back every attribute, 50 to 700 of these 100,000
    # reads in a child found the note undone or a repr that mixed two texts.
    setup = f"from tovarin.optimization.Bounds import {kind}\nfresh = {kind}\n" + NOTED_READS
    assert mixed_reads(two_texts(kind), setup, private_tempdir, reads=100_000) == [0, 0]
