"""LiveCallback: samples every 0.3 s, publishes progress.svg and progress.pkl at most
once a second, and stops the solve when interrupt.txt appears."""
import copy
import inspect
import io
import os
import pathlib
import pickle
import re
import stat
import subprocess
import sys
import textwrap
import threading
import xml.etree.ElementTree as ET

import gurobipy as gp
import matplotlib
import matplotlib.axis
import matplotlib.figure
import matplotlib.pyplot as plt
import pytest
from gurobipy import GRB

from tovarin.optimization import GurobiHooks
from tovarin.optimization.GurobiHooks import LiveCallback

from conftest import HANG_SECONDS, run_python
from progress_doubles import FakeCallbackModel, FakeClock, StatusReader, clock, hooks_folder, read_status  # noqa: F401

MIP = GRB.Callback.MIP
FIELDS = [
    "time_limit", "maximize", "best_obj", "times", "obj_values", "feasible_found", "last_log_time",
    "last_save_time", "start_time", "interrupted", "current_dir", "info_dict_file_path_temp",
    "svg_file_path_temp", "info_dict_file_path", "svg_file_path", "interrupt_flag_path", "info_dict",
]  # fmt: skip
START_STATUS = [("current_time", "0"), ("feasible_found", "False"), ("best_obj", "None")]
CURVE = "#df6f65"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Rising(FakeClock):
    def perf_counter(self):
        self.now += 1.0
        return super().perf_counter()


# --- construction ---


def test_module_names():
    names = [name for name in vars(GurobiHooks) if not name.startswith("__")]
    assert names == ["gp", "GRB", "matplotlib", "plt", "os", "time", "pickle", "traceback", "LiveCallback",
                     "AnalyzerCallback"]  # fmt: skip
    assert GurobiHooks.LiveCallback.__bases__ == (object,)


@pytest.mark.parametrize("by_keyword", [False, True])
def test_construction(monkeypatch, hooks_folder, by_keyword):
    fake = Rising(0.0)
    monkeypatch.setattr(GurobiHooks, "time", fake)
    maximize = 0
    cb = LiveCallback(time_limit=59.9, maximize=maximize) if by_keyword else LiveCallback(59.9, maximize)
    assert list(vars(cb)) == FIELDS
    assert cb.time_limit == 59 and type(cb.time_limit) is int
    assert cb.maximize is maximize
    assert fake.reads == 3
    assert (cb.last_log_time, cb.last_save_time, cb.start_time) == (1.4, 2.4, 3.4)
    assert (cb.best_obj, cb.times, cb.obj_values, cb.feasible_found, cb.interrupted) == (None, [], [], False, False)
    assert cb.current_dir == str(hooks_folder.parent.parent)
    names = ["progress_temp.pkl", "progress_temp.svg", "progress.pkl", "progress.svg", "interrupt.txt"]
    assert [getattr(cb, f) for f in FIELDS[11:16]] == [str(hooks_folder / n) for n in names]
    assert list(cb.info_dict.items()) == START_STATUS


def test_a_fresh_folder_is_private_at_every_level(clock, hooks_folder):
    LiveCallback(4, False)
    assert mode(hooks_folder.parent) == 0o700 and mode(hooks_folder) == 0o700
    assert os.listdir(hooks_folder) == []


def test_a_stale_stop_file_goes_and_old_progress_files_stay(clock, hooks_folder):
    hooks_folder.mkdir(parents=True)
    (hooks_folder / "interrupt.txt").write_text("stop")
    (hooks_folder / "progress.svg").write_bytes(b"<svg>old</svg>")
    (hooks_folder / "progress.pkl").write_bytes(b"old status")
    cb = LiveCallback(4, False)
    assert not os.path.exists(cb.interrupt_flag_path)
    assert (hooks_folder / "progress.svg").read_bytes() == b"<svg>old</svg>"
    assert (hooks_folder / "progress.pkl").read_bytes() == b"old status"


def test_a_stop_file_that_cannot_be_removed_fails_the_construction(clock, hooks_folder):
    (hooks_folder / "interrupt.txt").mkdir(parents=True)
    with pytest.raises(OSError):
        LiveCallback(4, False)


@pytest.mark.parametrize("time_limit", [None, "x"])
@pytest.mark.parametrize("stale_stop_file", [False, True])
def test_a_time_limit_int_refuses_changes_nothing(clock, hooks_folder, time_limit, stale_stop_file):
    if stale_stop_file:
        hooks_folder.mkdir(parents=True)
        (hooks_folder / "interrupt.txt").write_text("stop")
    with pytest.raises(Exception) as expected:
        int(time_limit)
    with pytest.raises(type(expected.value)) as caught:
        LiveCallback(time_limit, True)
    assert str(caught.value) == str(expected.value)
    assert (hooks_folder / "interrupt.txt").exists() == stale_stop_file
    assert hooks_folder.parent.exists() == stale_stop_file


# --- timing ---


@pytest.fixture
def live(clock, hooks_folder):
    """A minimising callback made at 100.0, its saves recorded instead of drawn."""
    cb = LiveCallback(4, False)
    cb.saves = []
    cb.save = lambda: cb.saves.append(clock.now)
    return cb


def test_samples_come_0_3_s_apart(clock, live):
    model = FakeCallbackModel(5.0, 4.0)
    clock.now = 100.69
    live(model, MIP)
    assert model.asked == []
    clock.now = 100.71
    assert live(model, MIP) is None
    assert model.asked == [GRB.Callback.MIP_OBJBST] and live.last_log_time == 100.71
    clock.now = 100.99
    live(model, MIP)
    assert len(model.asked) == 1


def test_saves_come_1_s_apart_with_or_without_a_sample(clock, live):
    model = FakeCallbackModel(5.0, 4.0, 3.0)
    clock.now = 101.2
    live(model, MIP)
    clock.now = 101.39
    live(model, MIP)
    assert live.saves == []
    clock.now = 101.41
    live(model, MIP)
    assert len(model.asked) == 1
    assert live.saves == [101.41] and live.last_save_time == 101.41
    clock.now = 102.0
    live(model, MIP)
    assert len(model.asked) == 2 and live.saves == [101.41]
    clock.now = 102.42
    live(model, MIP)
    assert len(model.asked) == 3 and live.saves == [101.41, 102.42]


def test_a_save_between_samples_publishes_the_last_sample(clock, hooks_folder):
    cb = LiveCallback(4, False)
    clock.now = 101.5
    cb(FakeCallbackModel(6.0), MIP)
    clock.now = 102.4
    cb(FakeCallbackModel(5.5), MIP)
    clock.now = 102.51
    cb(FakeCallbackModel(), MIP)
    assert cb.last_save_time == 102.51 and cb.last_log_time == 102.4
    assert read_status(cb.info_dict_file_path) == {"current_time": 2, "feasible_found": "True", "best_obj": "5.5"}


@pytest.mark.parametrize("where", [GRB.Callback.MIPNODE, GRB.Callback.POLLING])
def test_other_codes_read_no_clock(clock, live, where):
    clock.broken = True
    assert live(FakeCallbackModel(), where) is None


# --- best value and series ---


def samples(cb, clock, values, step=0.4):
    model = FakeCallbackModel(*values)
    seen = []
    for _ in values:
        clock.now += step
        cb(model, MIP)
        seen.append((cb.best_obj, list(cb.times), cb.feasible_found, dict(cb.info_dict)))
    return model, seen


def test_minimising_keeps_the_lowest(clock, live):
    clock.now = 100.4
    _, seen = samples(live, clock, [5.0, 7.0, 3.0, 3.0])
    assert [s[0] for s in seen] == [5.0, 5.0, 3.0, 3.0]
    assert live.obj_values == [5.0, 5.0, 3.0, 3.0]
    assert live.times == pytest.approx([0.4, 0.8, 1.2, 1.6])


def test_maximising_keeps_the_highest_and_an_equal_value_keeps_the_earlier_object(clock, hooks_folder):
    cb = LiveCallback(4, True)
    cb.save = lambda: None
    first_seven, second_seven = float("7"), float("7")
    clock.now = 100.4
    samples(cb, clock, [5.0, 3.0, first_seven, second_seven])
    assert cb.obj_values == [5.0, 5.0, 7.0, 7.0]
    assert cb.best_obj is first_seven and cb.obj_values[-1] is first_seven


@pytest.mark.parametrize("maximize, no_solution", [(False, GRB.INFINITY), (True, -GRB.INFINITY)])
def test_no_series_before_the_first_solution(clock, hooks_folder, maximize, no_solution):
    cb = LiveCallback(4, maximize)
    cb.save = lambda: None
    clock.now = 100.4
    _, seen = samples(cb, clock, [no_solution, no_solution, 4.0])
    assert [s[1] for s in seen[:2]] == [[], []]
    assert [s[2] for s in seen] == [False, False, True]
    assert [(s[3]["feasible_found"], s[3]["best_obj"]) for s in seen] == [
        ("False", "None"), ("False", "None"), ("True", "4.0")
    ]  # fmt: skip
    assert cb.obj_values == [4.0] and cb.best_obj == 4.0


def test_status_texts_follow_str(clock, live):
    clock.now = 100.4
    samples(live, clock, [5])
    assert live.info_dict["best_obj"] == "5"


def test_times_are_clamped_but_the_status_counts_on(clock, live):
    clock.now = 100.4 + 70
    live(FakeCallbackModel(5.0), MIP)
    assert live.times == [4] and type(live.times[-1]) is int
    status = live.info_dict
    assert list(status) == ["current_time", "feasible_found", "best_obj"]
    assert status["current_time"] == 70 and type(status["current_time"]) is int
    assert (status["feasible_found"], status["best_obj"]) == ("True", "5.0")


def test_time_limit_59_clamps_at_59(clock, hooks_folder):
    cb = LiveCallback(59.9, False)
    cb.save = lambda: None
    clock.now = 100.4 + 70
    cb(FakeCallbackModel(5.0), MIP)
    assert cb.times == [59] and type(cb.times[0]) is int and cb.info_dict["current_time"] == 70


# --- stop file ---


def test_a_stop_file_stops_the_solve_at_every_later_sample(clock, live):
    clock.now = 100.4
    model, _ = samples(live, clock, [5.0])
    open(live.interrupt_flag_path, "w").close()
    model.script = [4.0, 3.0]
    clock.now += 0.4
    live(model, MIP)
    assert live.interrupted is True and model.terminated == 1
    assert live.best_obj == 4.0 and live.info_dict["best_obj"] == "4.0"
    clock.now += 0.4
    live(model, MIP)
    assert model.terminated == 2 and live.best_obj == 3.0
    assert os.path.exists(live.interrupt_flag_path)


# --- errors in a sample ---


def test_a_gurobi_error_skips_the_sample(clock, live, capsys):
    clock.now = 100.4
    samples(live, clock, [5.0])
    capsys.readouterr()
    before = copy.deepcopy({k: v for k, v in vars(live).items() if k not in ("save", "saves")})
    clock.now += 0.4
    live(FakeCallbackModel(gp.GurobiError(10005, "Unable to retrieve")), MIP)
    assert capsys.readouterr().out == "Error retrieving values during callback.\n"
    after = {k: v for k, v in vars(live).items() if k not in ("save", "saves")}
    assert after.pop("last_log_time") == clock.now
    before.pop("last_log_time")
    assert after == before


def test_a_failing_terminate_keeps_what_was_done_before_it(clock, live, capsys):
    clock.now = 100.4
    samples(live, clock, [5.0])
    open(live.interrupt_flag_path, "w").close()
    clock.now += 0.4
    live(FakeCallbackModel(3.0, terminate_error=gp.GurobiError(10005, "no")), MIP)
    assert live.interrupted is True
    assert live.best_obj == 5.0 and live.info_dict["best_obj"] == "5.0" and live.obj_values == [5.0]
    assert capsys.readouterr().out == "Error retrieving values during callback.\n"


def test_other_errors_propagate(clock, live):
    error = RuntimeError("boom")
    clock.now = 100.71
    with pytest.raises(RuntimeError) as caught:
        live(FakeCallbackModel(error), MIP)
    assert caught.value is error


@pytest.mark.parametrize("make", [lambda: LiveCallback(4, False), GurobiHooks.AnalyzerCallback],
                         ids=["live", "analyzer"])
def test_the_call_takes_its_arguments_as_a_python_method_does(clock, hooks_folder, make):
    cb = make()
    cls = type(cb)
    assert str(inspect.signature(cls.__call__)) == "(self, model, where)"
    assert str(inspect.signature(cb.__call__)) == "(model, where)"
    assert cls.__call__.__doc__.startswith("The Gurobi callback: ")
    idle = GRB.Callback.POLLING
    assert cb(where=idle, model=None) is None
    assert cb.__call__(None, where=idle) is None
    assert cls.__call__(cb, None, idle) is None
    before = copy.deepcopy(vars(cb))
    for call, message in [
        (lambda: cb(None), "__call__() missing required argument 'where'"),
        (lambda: cb(None, idle, 1), "__call__() takes 3 positional arguments but 4 were given"),
        (lambda: cb(None, idle, model=None), "__call__() got multiple values for argument 'model'"),
        (lambda: cb(None, idle, stage=1), "__call__() got an unexpected keyword argument 'stage'"),
    ]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    assert vars(cb) == before


# --- save ---


def fed(clock, values, maximize=False):
    cb = LiveCallback(4, maximize)
    clock.now = 100.4
    cb.save = lambda: None
    samples(cb, clock, values)
    del cb.save  # the class's own save again
    return cb


@pytest.mark.parametrize("values, curve", [([5.0, 4.0], True), ([GRB.INFINITY], False)])
def test_save_publishes_picture_and_status(clock, hooks_folder, values, curve):
    cb = fed(clock, values)
    figures = plt.get_fignums()
    assert cb.save() is None
    assert plt.get_fignums() == figures
    svg = (hooks_folder / "progress.svg").read_text(encoding="utf-8")
    assert svg.lstrip().startswith("<?xml") and (CURVE in svg.lower()) == curve
    raw = (hooks_folder / "progress.pkl").read_bytes()
    assert raw.startswith(b"\x80\x04")
    status = read_status(hooks_folder / "progress.pkl")
    assert list(status.items()) == list(cb.info_dict.items())
    assert sorted(os.listdir(hooks_folder)) == ["progress.pkl", "progress.svg"]


# Saves draw on figures kept from earlier saves, of any callback: each picture
# must be the one a fresh process draws from the same state, when the curve
# appears, grows within the old limits or past them, or goes, the time limit
# shrinks or the style changes and comes back.
MANY = ([0.3 * k for k in range(1, 60)], [1e6 - 1e3 * k * k for k in range(1, 60)])
GREY = {"axes.facecolor": "#eeeeee", "font.size": 9}
STATES = [
    (60, False, [], [], {}),
    (60, True, [0.7], [100.0], {}),
    (60, True, [0.7, 1.0, 1.3], [100.0, 90.0, 80.5], {}),
    (60, True, [0.7, 1.0, 1.3, 1.6, 1.9], [100.0, 90.0, 80.5, 80.5, 80.5], {}),
    (60, True, *MANY, {}),
    (3, True, *MANY, {}),
    (60, False, [], [], {}),
    (60, True, [0.7, 1.0, 1.3], [100.0, 90.0, 80.5], GREY),
    (60, True, [0.7, 1.0, 1.3], [100.0, 90.0, 80.5], {}),
]
PICTURE = """
import os, sys, matplotlib
from tovarin.optimization import GurobiHooks
GurobiHooks.__file__ = {file!r}
matplotlib.rcParams["svg.hashsalt"] = "fixed"
time_limit, feasible, times, values, style = {state!r}
matplotlib.rcParams.update(style)
cb = GurobiHooks.LiveCallback(60, False)
cb.time_limit, cb.feasible_found, cb.times, cb.obj_values = time_limit, feasible, times, values
cb.save()
"""


def fresh_pictures(tmp_path):
    folders = [tmp_path / f"fresh{k}" for k in range(len(STATES))]
    children = [
        subprocess.Popen([sys.executable, "-c", PICTURE.format(file=str(folder / "GurobiHooks.so"), state=state)],
                         env={**os.environ, "SOURCE_DATE_EPOCH": "0"}, stderr=subprocess.PIPE, text=True)
        for folder, state in zip(folders, STATES)
    ]  # fmt: skip
    for child in children:
        assert child.wait(timeout=HANG_SECONDS) == 0, child.stderr.read()
        child.stderr.close()
    return [(folder / "GUI" / "Temp" / "progress.svg").read_bytes() for folder in folders]


def test_saves_on_kept_figures_draw_what_a_fresh_process_draws(hooks_folder, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    monkeypatch.setitem(matplotlib.rcParams, "svg.hashsalt", "fixed")
    kept = LiveCallback(60, False)
    drawn = []
    for k, (time_limit, feasible, times, values, style) in enumerate(STATES):
        cb = kept if k % 2 else LiveCallback(60, False)
        cb.time_limit, cb.feasible_found, cb.times, cb.obj_values = time_limit, feasible, times, values
        with matplotlib.rc_context(style):
            cb.save()
        drawn.append((hooks_folder / "progress.svg").read_bytes())
    expected = fresh_pictures(tmp_path)
    assert [k for k in range(len(STATES)) if drawn[k] != expected[k]] == []
    assert plt.get_fignums() == []


def axis_drawings(monkeypatch):
    drawn = []
    real = matplotlib.axis.Axis.draw

    def draw(self, *args, **kwargs):
        drawn.append(self)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(matplotlib.axis.Axis, "draw", draw)
    return drawn


# Axes drawn with the limits of the save before write again what they wrote
# then; with the ids drawn at random, as by default, every id the picture
# refers to must still be defined in it.
def test_a_curve_growing_within_its_limits_keeps_every_id_defined(hooks_folder, monkeypatch):
    monkeypatch.setitem(matplotlib.rcParams, "svg.hashsalt", None)
    drawn = axis_drawings(monkeypatch)
    cb = LiveCallback(60, False)
    cb.feasible_found = True
    for n in range(3, 9):
        cb.times, cb.obj_values = [0.7 + 0.3 * k for k in range(n)], [100.0, 90.0] + [80.5] * (n - 2)
        cb.save()
        svg = (hooks_folder / "progress.svg").read_text(encoding="utf-8")
        defined = {element.get("id") for element in ET.fromstring(svg).iter()}
        used = set(re.findall(r"url\(#([^)]+)\)", svg)) | set(re.findall(r'xlink:href="#([^"]+)"', svg))
        assert used and used <= defined, n
        if n == 3:
            first = len(drawn)
    assert len(drawn) == first
    # A new best moves the y limits alone: the x axis is written again as it was.
    cb.times, cb.obj_values = cb.times + [3.1], cb.obj_values + [60.0]
    cb.save()
    assert [type(axis).__name__ for axis in drawn[first:]] == ["YAxis"]


def own_callback(folder, state):
    """A callback in the given state whose files go into its own folder."""
    folder.mkdir()
    cb = LiveCallback(60, False)
    cb.time_limit, cb.feasible_found, cb.times, cb.obj_values = state[:4]
    for name in ("svg_file_path_temp", "info_dict_file_path_temp", "svg_file_path", "info_dict_file_path"):
        setattr(cb, name, str(folder / os.path.basename(getattr(cb, name))))
    return cb


def test_saves_on_several_threads_at_once_draw_their_own_pictures(hooks_folder, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    monkeypatch.setitem(matplotlib.rcParams, "svg.hashsalt", "fixed")
    states = [state for state in STATES if not state[4]]
    expected = []
    for k, state in enumerate(states):
        cb = own_callback(tmp_path / f"alone{k}", state)
        cb.save()
        expected.append(pathlib.Path(cb.svg_file_path).read_bytes())
    start = threading.Barrier(len(states))
    drawn = [[] for _ in states]

    def saves(k):
        cb = own_callback(tmp_path / f"thread{k}", states[k])
        start.wait()
        for _ in range(4):
            cb.save()
            drawn[k].append(pathlib.Path(cb.svg_file_path).read_bytes())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # threads take turns inside the drawing
    try:
        threads = [threading.Thread(target=saves, args=(k,)) for k in range(len(states))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert [(k, n) for k in range(len(states)) for n in range(4) if drawn[k][n] != expected[k]] == []


def test_save_restores_the_backend_it_found(clock, hooks_folder):
    cb = fed(clock, [5.0])
    matplotlib.use("pdf")
    cb.save()
    assert matplotlib.get_backend().lower() == "pdf"
    assert (hooks_folder / "progress.svg").exists()


def test_an_unwritable_picture_is_reported_and_cleaned_up(clock, hooks_folder, capsys):
    cb = fed(clock, [5.0])
    matplotlib.use("pdf")
    (hooks_folder / "progress_temp.svg").mkdir()
    figures = plt.get_fignums()
    assert cb.save() is None
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n") and "IsADirectoryError" in err
    assert plt.get_fignums() == figures
    assert matplotlib.get_backend().lower() == "pdf"
    assert not (hooks_folder / "progress.svg").exists()


def test_a_status_that_cannot_move_leaves_the_picture_published(clock, hooks_folder, capsys):
    cb = fed(clock, [5.0])
    (hooks_folder / "progress.pkl").mkdir()
    (hooks_folder / "progress.pkl" / "keep").write_text("x")
    assert cb.save() is None
    assert "Traceback (most recent call last):" in capsys.readouterr().err
    assert (hooks_folder / "progress.svg").exists()
    assert (hooks_folder / "progress_temp.pkl").exists() and not (hooks_folder / "progress_temp.svg").exists()


def test_save_swallows_even_an_interrupt(clock, hooks_folder, monkeypatch, capsys):
    cb = fed(clock, [5.0])

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", interrupted)
    assert cb.save() is None
    err = capsys.readouterr().err
    assert "Traceback (most recent call last):" in err and "KeyboardInterrupt" in err
    assert plt.get_fignums() == []


def test_a_backend_that_cannot_come_back_is_noted_once(tmp_path):
    code = textwrap.dedent(
        f"""
        import os, types, matplotlib
        matplotlib.use("pdf")
        real_use = matplotlib.use
        def use(name, *args, **kwargs):
            if name.lower() == "pdf":
                raise ImportError("no pdf today")
            return real_use(name, *args, **kwargs)
        matplotlib.use = use
        from tovarin.optimization import GurobiHooks as H
        H.__file__ = {str(tmp_path / "GurobiHooks.so")!r}
        cb = H.LiveCallback(4, False)
        for k in range(3):
            cb.save()
            path = cb.svg_file_path
            print(os.path.exists(path), os.path.exists(cb.info_dict_file_path))
            os.remove(path)
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True True\n" * 3
    assert done.stderr == "Could not restore the plotting backend 'pdf'.\n"


# --- the front end's reader ---


def test_the_restricted_reader(clock, hooks_folder):
    cb = fed(clock, [5.0])
    cb.save()
    assert read_status(cb.info_dict_file_path) == cb.info_dict
    with pytest.raises(pickle.UnpicklingError):
        StatusReader(io.BytesIO(pickle.dumps(os.getcwd))).load()
