"""Molecule property data: one member's text, whole archives and the clean-up."""
import contextlib
import io
import os
import pathlib
import tarfile

import numpy as np
import pytest
from rdkit import Chem
from rdkit.Chem import AllChem, inchi as rdkit_inchi

import tovarin
import tovarin.Demos.MoleculeForecast as mf
from tovarin.Demos.MoleculeForecast import filter_and_normalize, process_xyz_file, read_dsg_dataset

from conftest import run_python

assert rdkit_inchi.INCHI_AVAILABLE, "this RDKit build has no InChI support, which the molecule reader needs"

C17 = "tag 7 1.0 2.0 3.0 10 11 12 13 14 15 16 17 a b c d"
KEPT = [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0]
LIMIT = 67108864
NAMES = ["tarfile", "Chem", "AllChem", "tqdm", "RDLogger", "np", "convert_to_pandas", "Dataset", "GUI",
         "process_xyz_file", "read_dsg_dataset", "filter_and_normalize"]


def inchi(smiles):
    return Chem.MolToInchi(Chem.MolFromSmiles(smiles))


def maccs(text):
    return [int(ch) for ch in AllChem.GetMACCSKeysFingerprint(Chem.MolFromInchi(text)).ToBitString()]


METHANE, WATER, ETHANOL, BENZENE = inchi("C"), inchi("O"), inchi("CCO"), inchi("c1ccccc1")


def xyz(count="1", comment=C17, body=("C 0.0 0.0 0.0",), tail=(METHANE,), sep="\n"):
    return sep.join([count, comment, *body, *tail]).encode() + b"\n"


def archive(tmp_path, entries, name="mols.tar.bz2", mode="w:bz2"):
    """Writes regular members (name, bytes), ("dir", name), ("symlink", name) and ("hardlink", name)."""
    path = tmp_path / name
    with tarfile.open(path, mode) as tar:
        for entry in entries:
            kind, member = entry if entry[0] in ("dir", "symlink", "hardlink") else ("file", entry)
            if kind == "file":
                info = tarfile.TarInfo(member[0])
                info.size = len(member[1])
                tar.addfile(info, io.BytesIO(member[1]))
                continue
            info = tarfile.TarInfo(member)
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE}[kind]
            if kind != "dir":
                info.linkname = "methane.xyz"
            tar.addfile(info)
    return path


def molecule(i, smiles):
    return xyz(comment="tag 7 1 2 3 " + " ".join(str(10 * i + k) for k in range(8)) + " a b c d",
               tail=(inchi(smiles),))


FOUR = [("methane.xyz", molecule(0, "C")), ("water.xyz", molecule(1, "O")), ("ethanol.xyz", molecule(2, "CCO")),
        ("benzene.xyz", molecule(3, "c1ccccc1"))]


@pytest.fixture
def recorders(monkeypatch):
    seen = {}

    def record_filter(properties, fingerprints):
        seen["filter"] = (properties, fingerprints)
        return properties, fingerprints

    def record_bar(iterable, **kwargs):
        items = list(iterable)
        seen.setdefault("bar", []).append((items, kwargs))
        return items

    monkeypatch.setattr(mf, "filter_and_normalize", record_filter)
    monkeypatch.setattr(mf, "tqdm", record_bar)
    return seen


# ---- module load ----------------------------------------------------------------------------------------

def test_public_names_and_bindings():
    import numpy
    import rdkit.RDLogger
    import tqdm

    assert [n for n in vars(mf) if not n.startswith("_")] == NAMES
    for name, obj in [("tarfile", tarfile), ("Chem", Chem), ("AllChem", AllChem), ("tqdm", tqdm.tqdm),
                      ("RDLogger", rdkit.RDLogger), ("np", numpy), ("convert_to_pandas", tovarin.convert_to_pandas),
                      ("Dataset", tovarin.Dataset), ("GUI", tovarin.GUI)]:
        assert getattr(mf, name) is obj


def test_rdkit_loads_only_with_the_module():
    done = run_python("import sys, tovarin, tovarin.Demos; print('rdkit' in sys.modules); "
                      "tovarin.Demos.MoleculeForecast; print('rdkit' in sys.modules)")
    assert done.returncode == 0 and done.stdout.split() == ["False", "True"]


def test_rdkit_log_is_off_for_the_process():
    done = run_python("from rdkit import Chem; Chem.MolFromSmiles('C1CC'); import tovarin.Demos.MoleculeForecast; "
                      "Chem.MolFromSmiles('C2CC')")
    assert "C1CC" in done.stderr and "C2CC" not in done.stderr


def test_chem_is_looked_up_at_each_call(monkeypatch):
    class NoMolecules:
        @staticmethod
        def MolFromInchi(text):
            return None

    monkeypatch.setattr(mf, "Chem", NoMolecules)
    with pytest.raises(ValueError, match="^Could not generate molecule from InChI: " + METHANE.replace("(", r"\(")):
        process_xyz_file(io.BytesIO(xyz()))


# ---- process_xyz_file -----------------------------------------------------------------------------------

NOT_ENOUGH = "File does not have enough lines to parse."
COUNT = "First line must be an integer indicating number of atoms."
TOKENS = "Comment line does not contain enough tokens for properties."
FLOATS = "Error converting property tokens to floats."
NO_INCHI = "No InChI string found in file."


@pytest.mark.parametrize("text, expected", [
    (xyz(), (KEPT, METHANE)),
    (b"", NOT_ENOUGH), (b"1", NOT_ENOUGH), (b"1\n", NOT_ENOUGH),
    (xyz(sep="\r\n"), (KEPT, METHANE)),
    ("\x1c".join(["1", C17, "C 0 0 0", METHANE]).encode(), (KEPT, METHANE)),
    ("\u2028".join(["1", C17, "C 0 0 0", METHANE]).encode(), (KEPT, METHANE)),
    ("\x85".join(["1", C17, "C 0 0 0", METHANE]).encode(), (KEPT, METHANE)),
    (xyz(count=" +1 "), (KEPT, METHANE)), (xyz(count="0_1"), (KEPT, METHANE)),
    (xyz(count="1.0"), COUNT), (xyz(count=""), COUNT), (xyz(count="x", comment="a b"), COUNT),
    (xyz(comment="a b"), TOKENS),
    (xyz(comment="a b c"), ([], METHANE)), (xyz(comment="a b c d e f g h i"), ([], METHANE)),
    (xyz(comment="a b c d e 4.5 w x y z"), ([4.5], METHANE)),
    (xyz(comment="t 1 2 3 4 nan -inf 1_0.5 1e-3 0 0 0 0 a b c d"),
     ([float("nan"), float("-inf"), 10.5, 0.001, 0.0, 0.0, 0.0, 0.0], METHANE)),
    (xyz(comment="t 1 2 3 4 oops 0 0 0 0 0 0 0 a b c d"), FLOATS),
    (xyz(count="2", body=(), tail=(METHANE, "C 0 0 0")), NO_INCHI),
    (xyz(count="50"), NO_INCHI), (xyz(count="9" * 30), NO_INCHI),
    (xyz(count="-3", body=("C 0 0 0",), tail=(METHANE, "end")), NO_INCHI),
    (xyz(tail=("    " + METHANE,)), (KEPT, METHANE)),
    (xyz(tail=(WATER + "\t" + METHANE,)), (KEPT, WATER)),
    (xyz(tail=(WATER, METHANE)), (KEPT, WATER)),
    (xyz(tail=("inchi=" + METHANE[6:],)), NO_INCHI),
    (xyz(tail=("InChI=nonsense",)), "Could not generate molecule from InChI: InChI=nonsense"),
], ids=lambda x: None)
def test_one_member(text, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            process_xyz_file(io.BytesIO(text))
        assert str(caught.value) == expected and type(caught.value) is ValueError
        return
    result = process_xyz_file(io.BytesIO(text))
    assert type(result) is tuple and len(result) == 2
    values, fp = result
    assert type(values) is list and all(type(v) is float for v in values)
    np.testing.assert_array_equal(values, expected[0])
    assert type(fp) is list and len(fp) == 167 and all(type(b) is int and b in (0, 1) for b in fp)
    assert fp == maccs(expected[1])


def test_undecodable_bytes_pass_unchanged():
    with pytest.raises(UnicodeDecodeError):
        process_xyz_file(io.BytesIO(b"\xff\n" + xyz()))


# ---- read_dsg_dataset -----------------------------------------------------------------------------------

def read(path, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = read_dsg_dataset(path, **kwargs)
        except BaseException as e:  # noqa: BLE001 - the test looks at every outcome
            return e, out.getvalue()
    return result, out.getvalue()


START = "Creating Properties-to-Molecule Dataset\n"


def test_archive_members_in_order(tmp_path, recorders):
    entries = FOUR[:1] + [("upper.XYZ", xyz()), ("dir", "dir.xyz"), ("symlink", "link.xyz"),
                          ("hardlink", "hard.xyz"), ("readme.txt", b"hello")] + FOUR[1:]
    result, out = read(archive(tmp_path, entries))
    assert out == START
    properties, fingerprints = recorders["filter"]
    assert properties.dtype == np.float32 and properties.shape == (4, 8)
    np.testing.assert_array_equal(properties, [[10 * i + k for k in range(8)] for i in range(4)])
    assert fingerprints.dtype == np.int8
    np.testing.assert_array_equal(fingerprints, [maccs(x) for x in (METHANE, WATER, ETHANOL, BENZENE)])
    [(items, kwargs)] = recorders["bar"]
    assert [m.name for m in items] == [n for n, _ in FOUR] and kwargs == {"desc": "Processing molecules"}
    assert type(result) is tuple and result[0] is properties


def test_failing_members_are_reported_and_skipped(tmp_path, recorders):
    entries = [FOUR[0], ("nochi.xyz", xyz(tail=())), FOUR[1], ("bin.xyz", b"\xff"), *FOUR[2:]]
    _, out = read(archive(tmp_path, entries))
    assert out == (START + "Error processing nochi.xyz: No InChI string found in file.\n"
                   "Error processing bin.xyz: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n")
    np.testing.assert_array_equal(recorders["filter"][0][:, 0], [0, 10, 20, 30])


@pytest.mark.parametrize("entries, lines", [
    ([], ""),
    ([("upper.XYZ", xyz())], ""),
    ([("a.xyz", b"1"), ("b.xyz", xyz(tail=()))],
     "Error processing a.xyz: File does not have enough lines to parse.\n"
     "Error processing b.xyz: No InChI string found in file.\n"),
], ids=["empty", "no-member", "all-failing"])
def test_no_molecule_is_an_error(tmp_path, recorders, entries, lines):
    error, out = read(archive(tmp_path, entries))
    assert type(error) is ValueError and str(error) == "No molecule could be read from the archive"
    assert out == START + lines and "filter" not in recorders


class OpenRecorder:
    """tarfile with an open() that keeps the archive it returns."""

    def __init__(self):
        self.opened = []

    def __getattr__(self, name):
        return getattr(tarfile, name)

    def open(self, *args, **kwargs):
        self.opened.append(tarfile.open(*args, **kwargs))
        return self.opened[-1]


def test_unequal_vectors_reach_the_caller_after_closing(tmp_path, recorders, monkeypatch):
    spy = OpenRecorder()
    monkeypatch.setattr(mf, "tarfile", spy)
    entries = [("a.xyz", xyz()), ("b.xyz", xyz(comment="t 1 2 3 4 1 2 3 4 5 6 7 8 9 a b c d"))]
    error, _ = read(archive(tmp_path, entries))
    assert type(error) is ValueError and "inhomogeneous" in str(error)
    assert spy.opened[0].closed


@pytest.mark.parametrize("make, exc", [
    (lambda p: p / "missing.tar.bz2", FileNotFoundError),
    (lambda p: (p / "text.tar.bz2").write_text("plain") and p / "text.tar.bz2", tarfile.ReadError),
    (lambda p: archive(p, FOUR, name="mols.tar.gz", mode="w:gz"), tarfile.ReadError),
], ids=["missing", "text", "gzip"])
def test_unreadable_archives(tmp_path, make, exc):
    error, out = read(make(tmp_path))
    assert type(error) is exc and out == START


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_are_not_caught(tmp_path, monkeypatch, exc):
    spy = OpenRecorder()
    monkeypatch.setattr(mf, "tarfile", spy)
    calls = []

    def failing_second(f):
        calls.append(f)
        if len(calls) == 2:
            raise exc()
        return process_xyz_file(f)

    monkeypatch.setattr(mf, "process_xyz_file", failing_second)
    error, out = read(archive(tmp_path, FOUR))
    assert type(error) is exc and "Error processing" not in out and spy.opened[0].closed


def test_path_objects_and_keywords(tmp_path, recorders):
    path = archive(tmp_path, FOUR)
    read(pathlib.Path(path))
    first = recorders.pop("filter")
    read_dsg_dataset(archive_path=str(path))
    np.testing.assert_array_equal(first[0], recorders["filter"][0])


def test_member_names_are_only_labels(tmp_path, recorders, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    path = archive(tmp_path, [("../escape.xyz", molecule(0, "C")), (str(tmp_path / "abs.xyz"), molecule(1, "O"))])
    read(path)
    assert recorders["filter"][0].shape == (2, 8)
    assert list(work.iterdir()) == [] and not (tmp_path / "escape.xyz").exists() and not (tmp_path / "abs.xyz").exists()


@pytest.fixture(scope="module")
def oversized(tmp_path_factory):
    return archive(tmp_path_factory.mktemp("big"), [("big.xyz", bytes(LIMIT + 1)), ("edge.xyz", bytes(LIMIT))])


def test_member_size_limit(oversized, monkeypatch):
    calls = []

    def counting(f):
        calls.append(f)
        return process_xyz_file(f)

    monkeypatch.setattr(mf, "process_xyz_file", counting)
    error, out = read(oversized)
    assert out == (START + f"Error processing big.xyz: Member size {LIMIT + 1} bytes exceeds the limit of {LIMIT} bytes.\n"
                   "Error processing edge.xyz: File does not have enough lines to parse.\n")
    assert str(error) == "No molecule could be read from the archive" and len(calls) == 1


@pytest.fixture(scope="module")
def large_then_small(tmp_path_factory):
    return archive(tmp_path_factory.mktemp("large"), [("edge.xyz", bytes(LIMIT)), ("methane.xyz", molecule(0, "C"))])


def test_members_after_a_large_one_are_read(large_then_small, recorders):
    _, out = read(large_then_small)
    assert out == START + "Error processing edge.xyz: File does not have enough lines to parse.\n"
    assert recorders["filter"][0].shape == (1, 8)


# ---- filter_and_normalize -------------------------------------------------------------------------------

def one_hot(n):
    fps = np.zeros((n, 167), dtype=np.int8)
    fps[np.arange(n), np.arange(n)] = 1
    return fps


def test_normalises_the_survivors():
    props = np.stack([np.arange(5), np.arange(10, 15)], axis=1).astype(np.float32)
    fps = one_hot(5)
    out_p, out_f = filter_and_normalize(props, fps)
    assert out_p.dtype == np.float32 and out_f.dtype == np.int8 and out_p.shape == (3, 2)
    rows = {int(np.argmax(f)): p for p, f in zip(out_p, out_f)}
    assert sorted(rows) == [1, 2, 3]
    for row, value in zip([1, 2, 3], [-1.2247449, 0.0, 1.2247449]):
        np.testing.assert_allclose(rows[row], [value, value], atol=1e-6)


def test_the_first_of_equal_fingerprints_is_kept():
    props = np.array([[1.0], [100.0], [2.0], [3.0], [4.0], [0.0], [9.0]], dtype=np.float32)
    fps = one_hot(7)
    fps[1] = fps[0]
    out_p, out_f = filter_and_normalize(props, fps)
    assert 100.0 not in props[[int(np.argmax(f)) for f in out_f]]


def test_constant_columns():
    props = np.stack([np.arange(5.0), np.full(5, 3.0)], axis=1).astype(np.float32)
    with pytest.warns(RuntimeWarning):
        out_p, out_f = filter_and_normalize(props, one_hot(5))
    assert out_p.shape == (0, 2) and out_p.dtype == np.float32 and out_f.shape == (0, 167)
    props = np.array([[0, 9], [1, 5], [2, 5], [3, 5], [4, 0]], dtype=np.float32)
    out_p, _ = filter_and_normalize(props, one_hot(5))
    assert out_p.shape == (3, 2) and np.all(out_p[:, 1] == 0)


def test_dtypes_and_shapes():
    out_p, _ = filter_and_normalize(np.arange(5.0).reshape(5, 1), one_hot(5))
    assert out_p.dtype == np.float64
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        out_p, out_f = filter_and_normalize(np.array([[1.0, 2.0]]), one_hot(1))
    assert out_p.shape == (0, 2)
    out_p, out_f = filter_and_normalize(np.zeros((3, 0), dtype=np.float32), one_hot(3))
    assert out_p.shape == (3, 0) and out_f.shape == (3, 167)


@pytest.mark.parametrize("props, fps", [
    (np.zeros((0,), dtype=np.float32), np.zeros((0,), dtype=np.int8)),
    (np.zeros((0, 8), dtype=np.float32), np.zeros((0, 167), dtype=np.int8)),
])
def test_empty_arrays_keep_numpys_error(props, fps):
    _, first = np.unique(fps, axis=0, return_index=True)
    with pytest.raises(Exception) as theirs:
        np.quantile(props[first], 0.01, axis=0)
    with pytest.raises(Exception) as ours:
        filter_and_normalize(props, fps)
    assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)


def test_one_draw_from_the_global_generator():
    props = np.arange(40.0).reshape(20, 2).astype(np.float32)
    fps = one_hot(20)
    np.random.seed(7)
    out_p, out_f = filter_and_normalize(props, fps)
    after = np.random.random()
    _, first = np.unique(fps, axis=0, return_index=True)
    survivors = first[(first > 0) & (first < 19)]
    order = survivors[np.random.RandomState(7).permutation(18)]
    np.testing.assert_array_equal([int(np.argmax(f)) for f in out_f], order)
    replay = np.random.RandomState(7)
    replay.permutation(18)
    assert after == replay.random_sample()


# ---- end to end -----------------------------------------------------------------------------------------

def test_example_archive_end_to_end():
    done = run_python(open(pathlib.Path(__file__).resolve().parents[1] / "examples" / "molecule_data.py").read())
    assert done.returncode == 0, done.stderr
    assert done.stdout == (START + "Error processing broken.xyz: No InChI string found in file.\n"
                           "(8, 8) float32 (8, 167) int8\nrows match their molecules: True\n")
    assert "12/12" in done.stderr


def test_seeded_calls_repeat(tmp_path):
    path = archive(tmp_path, [(f"m{i}.xyz", molecule(i, s)) for i, s in
                              enumerate(["C", "O", "N", "CCO", "CCC", "CN", "c1ccccc1"])])
    results = []
    for _ in range(2):
        np.random.seed(3)
        results.append(read(path)[0])
    assert all(np.array_equal(a, b) for a, b in zip(*results))


def test_a_fifo_as_archive_fails_at_once(tmp_path):
    path = tmp_path / "mols.tar.bz2"
    os.mkfifo(path)
    # In a child: a reader that waited for a writer would never return.
    done = run_python("import errno\nfrom tovarin.Demos.MoleculeForecast import read_dsg_dataset\n"
                      f"try:\n    read_dsg_dataset({str(path)!r})\n"
                      "except OSError as e:\n    print(e.errno == errno.EINVAL, e.filename)\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"True {path}"
