"""The facade's state, its text and the .tovarin_interface file: construction,
save and load with their exits, the refusing reader, and the active model."""
import copyreg
import errno
import json
import os
import pickle
import stat

import pandas as pd
import pytest

import tovarin.optimization.Model as model_module
import tovarin.optimization.User.Interface as M
import tovarin.optimization.User.Report as report_module
import tovarin.utils.utils as utils
from tovarin.optimization.User.Interface import Interface

from conftest import error_records, run_python
from interface_doubles import ADDRESS, FORWARDED, doubles, record_count  # noqa: F401

PARAMS = {
    "language": "english",
    "date_format": "default",
    "automatically_choose_best": False,
    "automatically_upload": True,
    "upload_every": 10,
    "automatically_run_read_script": False,
    "automatically_run_objective_script": False,
    "num_decimal_places": 3,
}
SECRET = "acct-k3y-SECRET"


@pytest.fixture(autouse=True)
def _private(private_tempdir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def exits(capsys, call):
    """Runs call, which must end with SystemExit(1); returns (stdout, stderr)."""
    capsys.readouterr()
    with pytest.raises(SystemExit) as caught:
        call()
    assert caught.value.code == 1
    out = capsys.readouterr()
    return out.out, out.err


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def main_interface(doubles, key="k", user_name="anonymous"):
    return Interface(key, doubles.Model(key=key, model_name="main"), user_name)


# ---- module -------------------------------------------------------------------


def test_module_names_in_order():
    names = [k for k in vars(M) if not k.startswith("__")]
    assert names == ["assert_error", "info", "error_log", "copy", "json", "os", "traceback", "pickle",
                     "ReportCreator", "utils", "pd", "Model", "Interface"]
    assert M.ReportCreator is report_module.ReportCreator and M.Model is model_module.Model
    assert M.utils is utils and M.pd is pd and M.assert_error is utils.assert_error and M.json is json
    assert Interface.__bases__ == (object,) and Interface.__module__ == "tovarin.optimization.User.Interface"


def test_report_module_without_report_creator():
    child = run_python(
        "import sys, types\n"
        "sys.modules['tovarin.optimization.User.Report'] = types.ModuleType('tovarin.optimization.User.Report')\n"
        "import tovarin.optimization.User.Interface\n"
    )
    assert child.returncode == 1
    assert "ImportError: cannot import name 'ReportCreator'" in child.stderr


def test_import_loads_nothing_heavy():
    child = run_python(
        "import sys, tovarin.optimization.User.Interface\n"
        "print([m for m in ('torch', 'gurobipy', 'rdkit') if m in sys.modules])\n"
    )
    assert child.returncode == 0 and child.stdout == "[]\n", child.stderr


@pytest.mark.parametrize("args, kwargs", [((), {}), (("k",), {"foo": 1}), (("k", None, "u", 4), {})])
def test_wrong_arguments_raise_before_anything(args, kwargs):
    with pytest.raises(TypeError):
        Interface(*args, **kwargs)


# ---- constructor ------------------------------------------------------------------


def test_fields_and_the_report_creator(doubles):
    model = doubles.Model(key="k", model_name="main")
    i = Interface("k", model)
    assert list(vars(i)) == ["_Interface__key", "model", "user_name", "temp_model", "reportCreator",
                             "list_of_temp_models", "default_num_solutions", "default_poolgap",
                             "list_of_explanations", "params"]
    assert vars(i)["_Interface__key"] == "k" and i.model is model and i.user_name == "anonymous"
    assert i.temp_model is None and i.list_of_temp_models == {} and i.list_of_explanations == []
    assert type(i.default_num_solutions) is int and i.default_num_solutions == 3
    assert type(i.default_poolgap) is float and i.default_poolgap == 10.0
    assert i.params == PARAMS and list(i.params) == list(PARAMS)
    creator = i.reportCreator
    assert creator.interface is i and creator.user_name == "anonymous"
    assert creator.seen == ["_Interface__key", "model", "user_name", "temp_model"]
    other = Interface("k")
    for name in ("list_of_temp_models", "list_of_explanations", "params"):
        assert getattr(i, name) is not getattr(other, name)


@pytest.mark.parametrize(
    "args, message",
    [((5,), "'key' must be a string, but got type <class 'int'>"),
     (("k", None, None), "'user_name' must be a string, but got type <class 'NoneType'>")],
)
def test_constructor_refusals_exit(capsys, args, message):
    _, err = exits(capsys, lambda: Interface(*args))
    assert err == message + "\n" and error_records() == ""


def test_constructor_failure_is_reported_once(capsys, doubles):
    doubles.failures["ReportCreator"] = ValueError("no creator")
    _, err = exits(capsys, lambda: Interface("k"))
    assert err == f"Init failed. Please contact {ADDRESS}\n"
    records = error_records()
    assert record_count(records) == 1 and "ValueError: no creator" in records


def test_constructor_sentinel_exits_quietly(capsys, doubles):
    doubles.failures["ReportCreator"] = Exception("InternalErrorForwarding")
    _, err = exits(capsys, lambda: Interface("k"))
    assert err == "" and error_records() == ""


# ---- text -----------------------------------------------------------------------


def test_golden_text(doubles):
    i = main_interface(doubles, user_name="Zo\u00eb")
    i.list_of_temp_models["temp_model_1"] = ("T1", "r1")
    i.list_of_temp_models["temp_model_2"] = ["T2", "r2"]
    i.list_of_explanations.append("fine \U0001F600")
    i.temp_model = doubles.Model(key="k", model_name="active-variant")
    i.temp_model.text = "ACTIVE"
    text = i._Interface__to_string()
    assert text == json.dumps({
        "model": "M", "user_name": "Zo\u00eb", "reportCreator": "R",
        "list_of_temp_models": {"temp_model_1": ["T1", "r1"], "temp_model_2": ["T2", "r2"]},
        "default_num_solutions": 3, "default_poolgap": 10.0, "list_of_explanations": ["fine \U0001F600"],
        "params": PARAMS,
    })
    assert text.isascii() and '"Zo\\u00eb"' in text and '"fine \\ud83d\\ude00"' in text
    assert '"default_num_solutions": 3,' in text and '"default_poolgap": 10.0,' in text
    assert '"k"' not in text and "ACTIVE" not in text


# ---- paths ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, written",
    [("x", "x.tovarin_interface"), ("x.tovarin_interface", "x.tovarin_interface"),
     ("x.TOVARIN_INTERFACE", "x.TOVARIN_INTERFACE.tovarin_interface"),
     ("a/b/c/x", "a/b/c/x.tovarin_interface")],
)
def test_suffix_and_folders(doubles, tmp_path, capsys, path, written):
    main_interface(doubles).save(path)
    assert capsys.readouterr().out == "The Interface was saved successfully\n"
    files = [p for p in listing(tmp_path) if (tmp_path / p).is_file()]
    assert files == [written]


@pytest.mark.parametrize("method", ["save", "load"])
@pytest.mark.parametrize(
    "path, message", [("", "'path' must not be an empty string"),
                      (5, "'path' must be a string, but got type <class 'int'>")],
)
def test_bad_paths(doubles, tmp_path, capsys, method, path, message):
    i = main_interface(doubles)
    _, err = exits(capsys, lambda: getattr(i, method)(path))
    assert err == message + "\n" and listing(tmp_path) == [] and error_records() == ""


# ---- round trip ---------------------------------------------------------------------


def filled(doubles):
    i = main_interface(doubles, user_name="ann")
    i.list_of_temp_models["temp_model_1"] = ("T1", "r1")
    i.list_of_explanations.append("why")
    i.default_num_solutions, i.default_poolgap = 5, 2.5
    i.params = {"num_decimal_places": 4, "language": "german"}
    i.reportCreator.text = "R2"
    i.model.text = "M2"
    return i


def test_file_is_the_pickled_text(doubles, tmp_path):
    i = filled(doubles)
    i.save("x")
    assert (tmp_path / "x.tovarin_interface").read_bytes() == pickle.dumps(i._Interface__to_string())


def test_load_into_an_interface_without_model(doubles, capsys):
    filled(doubles).save("x")
    i = Interface("k2")
    doubles.calls.clear()
    capsys.readouterr()
    i.load("x")
    assert capsys.readouterr().out == "The Interface was loaded successfully.\n"
    # The report creator first, the model last: a failure leaves the interface as it was.
    assert [c[0] for c in doubles.calls] == ["ReportCreator", "report load_from_string", "Model", "load_from_string"]
    assert doubles.calls[2] == ("Model", {"key": "k2", "model_name": "placeholder"})
    assert doubles.calls[3][1] is i.model and i.model.text == "M2"
    assert i.user_name == "ann" and i.reportCreator.user_name == "ann" and i.reportCreator.text == "R2"
    assert i.reportCreator.interface is i
    assert i.list_of_temp_models == {"temp_model_1": ["T1", "r1"]}
    assert (i.default_num_solutions, i.default_poolgap, i.list_of_explanations) == (5, 2.5, ["why"])
    assert list(i.params.items()) == [("num_decimal_places", 4), ("language", "german")]
    assert vars(i)["_Interface__key"] == "k2" and i.temp_model is None


def test_load_fills_the_model_it_has(doubles):
    filled(doubles).save("x")
    i = main_interface(doubles, key="own")
    model, temp = i.model, doubles.Model(key="own", model_name="t")
    i.temp_model = temp
    i.load("x")
    assert i.model is model and model.text == "M2" and i.temp_model is temp and i.get_model() is temp
    assert vars(i)["_Interface__key"] == "own" and model.key == "own"


@pytest.mark.parametrize("change", [
    {"default_poolgap": 10},
    {"default_num_solutions": 1, "default_poolgap": 0.0},
    {"list_of_temp_models": {}, "list_of_explanations": [], "params": {}},
    {"list_of_temp_models": {"a": ["", ""], "b": ["T", "r"]}, "list_of_explanations": [1, None, {"k": []}]},
], ids=["integral gap", "small numbers", "all empty", "any explanations"])
def test_a_text_of_the_written_types_loads(doubles, tmp_path, change):
    text = {**json.loads(filled(doubles)._Interface__to_string()), **change}
    (tmp_path / "x.tovarin_interface").write_bytes(pickle.dumps(json.dumps(text)))
    i = Interface("k")
    i.load("x")
    assert {name: getattr(i, name) for name in change} == change
    assert i.print_all_temp_models() is i.list_of_temp_models


# ---- load failures ------------------------------------------------------------------


def test_missing_file(doubles, tmp_path, capsys):
    _, err = exits(capsys, lambda: Interface("k").load("sub/none"))
    assert err == "File sub/none.tovarin_interface not found\n" and error_records() == ""


@pytest.mark.parametrize(
    "content, message, records",
    [(pickle.dumps(["a"]), "'model' must be a string, but got type <class 'list'>", 0),
     (b"garbage", "Loading the Interface did not complete successfully.", 1),
     (pickle.dumps("{not json"), f"Loading the interface failed. Please contact {ADDRESS}", 1),
     (pickle.dumps(json.dumps({"model": "M", "user_name": "u", "reportCreator": "R", "list_of_temp_models": {},
                               "default_num_solutions": 3, "default_poolgap": 10.0,
                               "list_of_explanations": []})),
      f"Loading the interface failed. Please contact {ADDRESS}", 1)],
    ids=["list", "garbage", "bad-json", "no-params"],
)
def test_load_failures(doubles, tmp_path, capsys, content, message, records):
    (tmp_path / "x.tovarin_interface").write_bytes(content)
    _, err = exits(capsys, lambda: Interface("k").load("x"))
    assert err == message + "\n"
    assert record_count(error_records()) == records


@pytest.mark.parametrize("break_", [
    lambda t: t.pop("params"),
    lambda t: t.pop("model"),
    lambda t: t.update(reportCreator=5),
    lambda t: t.update(model="unloadable"),
    lambda t: t.update(model=5),
    lambda t: t.update(user_name=["bob"]),
    lambda t: t.update(list_of_temp_models=5),
    lambda t: t.update(list_of_temp_models=[["t", "r"]]),
    lambda t: t.update(list_of_temp_models={"v": "text"}),
    lambda t: t.update(list_of_temp_models={"v": ["text"]}),
    lambda t: t.update(list_of_temp_models={"v": ["text", "request", "more"]}),
    lambda t: t.update(list_of_temp_models={"v": ["text", None]}),
    lambda t: t.update(default_num_solutions="3"),
    lambda t: t.update(default_num_solutions=True),
    lambda t: t.update(default_num_solutions=2.5),
    lambda t: t.update(default_poolgap="10"),
    lambda t: t.update(default_poolgap=None),
    lambda t: t.update(list_of_explanations={}),
    lambda t: t.update(params=[]),
], ids=["no params", "no model", "bad report text", "bad model text", "model not text", "user_name a list",
        "temp models a number", "temp models a list", "temp model a text", "temp model of one", "temp model of three",
        "temp request None", "count a text", "count a bool", "count a float", "gap a text", "gap None",
        "explanations a dict", "params a list"])
@pytest.mark.parametrize("with_model", [True, False], ids=["own model", "no model"])
def test_a_failed_load_changes_nothing(doubles, tmp_path, capsys, monkeypatch, break_, with_model):
    text = json.loads(filled(doubles)._Interface__to_string())
    break_(text)
    (tmp_path / "x.tovarin_interface").write_bytes(pickle.dumps(json.dumps(text)))
    if text.get("model") == "unloadable":
        doubles.failures["load_from_string"] = ValueError("not a model text")
    real_report_load = doubles.ReportCreator.load_from_string

    def strict_report_load(self, text_):
        if not isinstance(text_, str):
            raise ValueError("not a report text")
        real_report_load(self, text_)

    monkeypatch.setattr(doubles.ReportCreator, "load_from_string", strict_report_load)
    i = main_interface(doubles, key="own", user_name="bob") if with_model else Interface("own", None, "bob")
    model_text = i.model.text if with_model else None
    before = dict(vars(i))
    _, err = exits(capsys, lambda: i.load("x"))
    assert err == f"Loading the interface failed. Please contact {ADDRESS}\n"
    assert vars(i) == before and all(vars(i)[k] is v for k, v in before.items())
    assert (i.model.text if with_model else i.model) == model_text


class Touch:
    def __reduce__(self):
        return (os.system, ("touch marker",))


class Text(str):
    pass


@pytest.fixture
def extension():
    copyreg.add_extension("posix", "system", 240)
    yield
    copyreg.remove_extension("posix", "system", 240)


EXT1 = b"\x80\x04\x82\xf0\x8c\x0ctouch marker\x85R."


@pytest.mark.parametrize("content", [pickle.dumps(Touch()), pickle.dumps(Text("{}")), EXT1],
                         ids=["reduce", "str-subclass", "ext1"])
def test_nothing_in_a_file_runs(doubles, tmp_path, capsys, extension, content):
    (tmp_path / "x.tovarin_interface").write_bytes(content)
    _, err = exits(capsys, lambda: Interface("k").load("x"))
    assert err == "Loading the Interface did not complete successfully.\n"
    assert not (tmp_path / "marker").exists()
    assert "UnpicklingError" in error_records()


# ---- save failures --------------------------------------------------------------


def no_model(doubles):
    return Interface("k")


def set_in_params(doubles):
    i = main_interface(doubles)
    i.params["odd"] = {1}
    return i


def object_in_explanations(doubles):
    i = main_interface(doubles)
    i.list_of_explanations.append(object())
    return i


def interrupted_text(doubles):
    doubles.failures["to_string"] = KeyboardInterrupt()
    return main_interface(doubles)


@pytest.mark.parametrize("make", [no_model, set_in_params, object_in_explanations, interrupted_text])
def test_text_failures_leave_the_disk(doubles, tmp_path, capsys, make):
    (tmp_path / "x.tovarin_interface").write_bytes(b"old")
    i = make(doubles)
    _, err = exits(capsys, lambda: i.save("x"))
    assert err == f"Saving the interface failed. Please contact {ADDRESS}\n"
    assert record_count(error_records()) == 1
    assert listing(tmp_path) == ["x.tovarin_interface"] and (tmp_path / "x.tovarin_interface").read_bytes() == b"old"


@pytest.mark.parametrize("failure", [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()])
def test_failed_write_keeps_the_old_file(doubles, tmp_path, capsys, monkeypatch, failure):
    (tmp_path / "x.tovarin_interface").write_bytes(b"old")

    def fsync(fd):
        raise failure

    monkeypatch.setattr(os, "fsync", fsync)
    i = main_interface(doubles)
    _, err = exits(capsys, lambda: i.save("x"))
    assert err == "Saving the Interface did not complete successfully.\n"
    assert record_count(error_records()) == 1
    assert listing(tmp_path) == ["x.tovarin_interface"] and (tmp_path / "x.tovarin_interface").read_bytes() == b"old"


def test_save_syncs_and_keeps_the_mode(doubles, tmp_path, monkeypatch):
    target = tmp_path / "x.tovarin_interface"
    target.write_bytes(b"old")
    target.chmod(0o640)
    synced = []
    real = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real(fd)))
    i = main_interface(doubles)
    i.save("x")
    assert len(synced) == 1 and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes() == pickle.dumps(i._Interface__to_string())
    assert listing(tmp_path) == ["x.tovarin_interface"]


# ---- the host test -----------------------------------------------------------------


def unreachable(level, message):
    raise ConnectionError("127.0.0.1:9 unreachable")


@pytest.mark.parametrize(
    "method, host, message, records",
    [("save", "127.0.0.1:9", "No internet connection.", 0), ("load", "127.0.0.1:9", "No internet connection.", 0),
     ("save", "", "Saving the Interface did not complete successfully.", 1),
     ("load", "", "Loading the Interface did not complete successfully.", 1)],
)
def test_host_in_the_traceback(doubles, capsys, monkeypatch, method, host, message, records):
    main_interface(doubles).save("x")
    monkeypatch.setattr(utils, "IP", host)
    monkeypatch.setattr(M, "info", unreachable)
    i = main_interface(doubles)
    _, err = exits(capsys, lambda: getattr(i, method)("x"))
    assert err == message + "\n"
    assert record_count(error_records()) == records


# ---- exits in a child ---------------------------------------------------------------


@pytest.mark.parametrize(
    "code",
    ["Interface(5)", "Interface('k').save('x')", "Interface('k').load('missing')"],
)
def test_failures_end_with_status_1(tmp_path, code):
    child = run_python(f"from tovarin.optimization.User.Interface import Interface\n{code}\nprint('went on')",
                       cwd=tmp_path)
    assert child.returncode == 1 and "went on" not in child.stdout


def test_stdin_stays_open_after_an_exit(tmp_path):
    child = run_python(
        "import sys\nfrom tovarin.optimization.User.Interface import Interface\n"
        "try:\n    Interface(5)\nexcept SystemExit as e:\n    print(e.code, sys.stdin.closed)\n",
        cwd=tmp_path, stdin=open(os.devnull))
    assert child.returncode == 0 and child.stdout == "1 False\n"


# ---- get_model ------------------------------------------------------------------------


@pytest.mark.parametrize("main, temp, expected", [(None, None, None), (None, "T", None), ("M", None, "M"),
                                                  ("M", "T", "T")])
def test_get_model(reported, main, temp, expected):
    i = Interface("k")
    i.model, i.temp_model = main, temp
    if expected is None:
        with reported("No model available to adjust. Load a model first."):
            i.get_model()
    else:
        assert i.get_model() == expected


# ---- the key ----------------------------------------------------------------------------


def test_the_key_never_shows(doubles, tmp_path, capfd):
    doubles.failures["ReportCreator"] = ValueError("creator")
    with pytest.raises(SystemExit):
        Interface(SECRET)
    del doubles.failures["ReportCreator"]
    with pytest.raises(SystemExit):
        Interface(SECRET).save("none")
    i = Interface(SECRET, doubles.Model(key=SECRET, model_name="main"))
    i.save("x")
    (tmp_path / "bad.tovarin_interface").write_bytes(b"garbage")
    with pytest.raises(SystemExit):
        i.load("bad")
    doubles.failures["adjust_model"] = ValueError("adjusting")
    returned = i.adjust_model("please")
    assert "ValueError: adjusting" in returned and SECRET not in returned
    out = capfd.readouterr()
    records = error_records()
    assert record_count(records) == 3
    for seen in (out.out, out.err, records, (tmp_path / "x.tovarin_interface").read_bytes().decode("latin-1"),
                 repr(i), i._Interface__to_string()):
        assert SECRET not in seen
