import textwrap
import types

import pytest

import tovarin.optimization.User.Access as Access
from conftest import error_records, run_python
from tovarin.optimization.User.Access import frequent_faults, metric_samples, pyomo_samples
from tovarin.utils.utils import _example_file_key, xor_encrypt

METRIC = (metric_samples, "get_metric_samples", "metric_samples_enc.txt", "return labels, values", "Error in metric_samples")
PYOMO = (pyomo_samples, "get_pyomo_function_samples", "pyomo_samples_enc.txt", "model = pyo.ConcreteModel()",
         "Error in pyomo_samples")
FAULTS = (frequent_faults, "get_frequent_faults", "frequent_faults_enc.txt", None, None)
LOADERS = [METRIC, PYOMO, FAULTS]
MARKED = [METRIC, PYOMO]
IDS = ["metric", "pyomo", "faults"]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The loaders' module folder moved to tmp_path, their error_log recorded."""
    notes = []
    for module, *_ in LOADERS:
        monkeypatch.setattr(module, "__file__", str(tmp_path / (module.__name__.rsplit(".", 1)[1] + ".so")))
    for module, *_ in MARKED:
        monkeypatch.setattr(module, "error_log", lambda *args: notes.append(args))
    return types.SimpleNamespace(path=tmp_path, notes=notes)


def scrambled(folder, file, plain, key=None):
    (folder.path / file).write_text(xor_encrypt(plain, key or _example_file_key()), encoding="utf-8")


def load(loader):
    return getattr(loader[0], loader[1])()


@pytest.mark.parametrize("loader", LOADERS, ids=IDS)
def test_marked_text_comes_back_without_a_note(folder, loader, monkeypatch):
    module, _, file, marker, _ = loader
    plain = f"first line ✓\n{marker or 'any text'}\n  last ≥ line"
    scrambled(folder, file, plain)
    seen, real = [], module.xor_decrypt
    monkeypatch.setattr(module, "xor_decrypt", lambda text, key: seen.append((text, key)) or real(text, key))
    assert load(loader) == plain
    assert seen == [((folder.path / file).read_text(encoding="utf-8"), _example_file_key())]
    assert folder.notes == [] and error_records() == ""


@pytest.mark.parametrize("loader", MARKED, ids=IDS[:2])
def test_missing_marker_files_one_note_per_call(folder, loader):
    _, _, file, _, note = loader
    scrambled(folder, file, "no marker here\n")
    assert load(loader) == "no marker here\n"
    assert load(loader) == "no marker here\n"
    assert folder.notes == [("None", note)] * 2


def test_marker_counts_mid_line(folder):
    scrambled(folder, "metric_samples_enc.txt", "x = 1; return labels, values  # end")
    assert metric_samples.get_metric_samples() == "x = 1; return labels, values  # end"
    assert folder.notes == []


def test_frequent_faults_are_not_checked(folder):
    scrambled(folder, "frequent_faults_enc.txt", "neither marker")
    assert frequent_faults.get_frequent_faults() == "neither marker"
    assert not hasattr(frequent_faults, "error_log")


@pytest.mark.parametrize("loader", LOADERS, ids=IDS)
def test_missing_file(folder, loader):
    with pytest.raises(FileNotFoundError) as caught:
        load(loader)
    assert caught.value.filename == str(folder.path / loader[2]) and str(folder.path / loader[2]) in str(caught.value)
    assert folder.notes == []


@pytest.mark.parametrize("loader", LOADERS, ids=IDS)
def test_file_not_utf8(folder, loader):
    (folder.path / loader[2]).write_bytes(b"abc \xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        load(loader)
    assert folder.notes == []


@pytest.mark.parametrize("loader", LOADERS, ids=IDS)
def test_every_call_reads_the_file_again(folder, loader):
    marker = loader[3] or ""
    scrambled(folder, loader[2], "one " + marker)
    assert load(loader) == "one " + marker
    scrambled(folder, loader[2], "two " + marker)
    assert load(loader) == "two " + marker


@pytest.mark.parametrize("loader", MARKED, ids=IDS[:2])
def test_another_key_gives_garbled_text_and_a_note(folder, loader):
    _, _, file, marker, note = loader
    other = "0123456789abcdefghijklmnopqrsé"
    assert len(other) == 30 and other != _example_file_key()
    plain = "text with " + marker
    scrambled(folder, file, plain, key=other)
    text = load(loader)
    assert text != plain and len(text) == len(plain)
    assert folder.notes == [("None", note)]


@pytest.mark.parametrize(
    "module, names",
    [
        (metric_samples, {"get_metric_samples", "os", "xor_decrypt", "error_log"}),
        (pyomo_samples, {"get_pyomo_function_samples", "os", "xor_decrypt", "error_log"}),
        (frequent_faults, {"get_frequent_faults", "os", "xor_decrypt"}),
    ],
    ids=IDS,
)
def test_namespaces(module, names):
    import os

    assert {n for n in vars(module) if not n.startswith("_")} == names
    assert module.os is os


@pytest.mark.parametrize("module", [Access, metric_samples, pyomo_samples, frequent_faults])
def test_no_attribute_holds_the_key(module):
    key = _example_file_key()
    texts = [v for v in vars(module).values() if isinstance(v, str)]
    texts += [getattr(v, "__doc__", None) or "" for v in vars(module).values() if callable(v)]
    assert all(key not in text for text in texts)


@pytest.mark.parametrize(
    "missing, statement",
    [
        ("xor_decrypt", "import tovarin.optimization.User.Access.frequent_faults"),
        ("xor_decrypt", "import tovarin.optimization.User.Access.pyomo_samples"),
        ("error_log", "import tovarin.optimization.User.Access.metric_samples"),
        ("send_prompt", "import tovarin.optimization.Chat"),
    ],
)
def test_missing_utility_name_fails_the_import(missing, statement):
    code = textwrap.dedent(
        f"""
        import sys, types
        import tovarin.utils.utils as real
        fake = types.ModuleType("tovarin.utils.utils")
        for name in dir(real):
            if name != {missing!r}:
                setattr(fake, name, getattr(real, name))
        sys.modules["tovarin.utils.utils"] = fake
        try:
            {statement}
        except ImportError as e:
            print(e)
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"cannot import name '{missing}' from 'tovarin.utils.utils'")
