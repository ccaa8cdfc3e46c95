"""Convergence plots: runs of several models at several time limits, and the
figure of the running best, of the log gap to the best, or of both."""
import textwrap

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import pytest
from matplotlib.axes import Axes

from tovarin.utils import Plot
from tovarin.utils.Plot import generate_convergence_data, plot, plot_convergence

from conftest import HANG_SECONDS, run_python
from progress_doubles import ScriptedModel, value_of

PALETTE = ["#F3722C", "#00B4D8", "#81C784", "#F9C74F"]
P = {"n": 3}


def data(times, values, maximize=False):
    return {"solving_times_per_model": times, "obj_values_per_model": values, "maximize": maximize}


def series(*models, maximize=False, limits=(1, 2, 3)):
    result = generate_convergence_data(list(models), maximize, value_of, P, list(limits))
    return result["solving_times_per_model"], result["obj_values_per_model"]


# --- generate_convergence_data ---


@pytest.mark.parametrize(
    "maximize, values, best", [(True, [5, 3, 8], [5, 5, 8]), (False, [5, 7, 3], [5, 5, 3])]
)
def test_values_are_a_running_best(maximize, values, best):
    times, bests = series(ScriptedModel(*values), maximize=maximize)
    assert times == [[1, 2, 3]] and bests == [best]


@pytest.mark.parametrize(
    "runs, times, values",
    [
        ([(5, 2.0), (3, 1.0)], [1.0, 2.0], [3, 5]),
        ([(5, 1.0), (3, 1.0)], [1.0, 1.0], [5, 3]),
        ([None, (4, 0.5)], [0.5], [4]),
        ([None, None], [], []),
    ],
)
def test_pairs_are_sorted_by_time_alone(runs, times, values):
    assert series(ScriptedModel(*runs), limits=(1, 2)) == ([times], [values])


def test_the_calls_and_the_printed_result(capsys):
    c = {"k": 1}
    model = ScriptedModel(4, 2, c=c)
    seen = []

    def objective(p, c_, x):
        seen.append((p, c_, x))
        return x["v"]

    result = generate_convergence_data([model, ScriptedModel(None, 7)], False, objective, P, iter_twice([1, 2]))
    assert model.calls == [((P,), {"num_solutions": 1, "time_limit": 1}), ((P,), {"num_solutions": 1, "time_limit": 2})]
    assert [(p is P, c_ is c, x) for p, c_, x in seen[:2]] == [(True, True, {"v": 4}), (True, True, {"v": 2})]
    assert list(result) == ["solving_times_per_model", "obj_values_per_model", "maximize"]
    assert result == data([[1, 2], [2]], [[4, 2], [7]])
    assert capsys.readouterr().out == str(result) + "\n"


class iter_twice:
    """An iterable of time limits that each model iterates afresh."""

    def __init__(self, limits):
        self.limits = limits

    def __iter__(self):
        return iter(self.limits)


def test_maximize_must_be_a_bool():
    model = ScriptedModel(1)
    with pytest.raises(AssertionError) as caught:
        generate_convergence_data([model], 1, value_of, P, [1])
    assert caught.value.args == () and model.calls == []


def test_under_optimisation_the_assertion_is_skipped():
    code = textwrap.dedent(
        """
        from tovarin.utils.Plot import generate_convergence_data
        class R:
            solving_time = 0.5
            def get_list_of_x(self): return [3]
            def get_c(self): return None
        class M:
            def optimize(self, p, num_solutions, time_limit): return R()
        generate_convergence_data([M()], 1, lambda p, c, x: x, None, [1])
        """
    )
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "{'solving_times_per_model': [[0.5]], 'obj_values_per_model': [[3]], 'maximize': 1}\n"


def test_an_error_of_optimize_passes_unchanged():
    error = RuntimeError("solver gone")

    class Failing:
        def optimize(self, *args, **kwargs):
            raise error

    with pytest.raises(RuntimeError) as caught:
        generate_convergence_data([ScriptedModel(1), Failing()], False, value_of, P, [1])
    assert caught.value is error


# --- no data ---


@pytest.mark.parametrize("plot_data", [data([], []), data([[], []], [[], []])])
def test_no_data(plot_data):
    fig, ax = plot_convergence(plot_data, ["A", "B"][: len(plot_data["obj_values_per_model"])], show=False)
    assert isinstance(ax, Axes) and fig.axes == [ax]
    assert ax.get_title() == "No successful solutions for any model"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Solving time", "Objective value")
    assert list(fig.get_size_inches()) == [8, 5]


# --- modes ---

TWO = data([[1.0, 2.0], [1.5]], [[9.0, 7.0], [8.0]])


def test_raw_and_log_raw():
    fig, axes = plot_convergence(TWO, ["A", "B"], show=False, mode="raw")
    assert len(axes) == 1 and list(fig.get_size_inches()) == [8, 5]
    assert axes[0].get_title() == "Objective vs Time" and axes[0].get_yscale() == "linear"
    assert axes[0].get_ylabel() == "Objective value" and axes[0].get_xlabel() == "Solving time (seconds)"
    _, axes = plot_convergence(TWO, ["A", "B"], show=False, mode="log_raw")
    assert axes[0].get_yscale() == "log"


@pytest.mark.parametrize(
    "maximize, label",
    [(True, "Gap to Best (log scale)\n(Best Known - Objective)"), (False, "Gap to Best (log scale)\n(Objective - Best Known)")],
)
def test_log_gap(maximize, label):
    _, axes = plot_convergence(data(TWO["solving_times_per_model"], TWO["obj_values_per_model"], maximize), ["A", "B"], show=False)
    assert len(axes) == 1 and axes[0].get_yscale() == "log"
    assert axes[0].get_title() == "Convergence (Log-Gap)" and axes[0].get_ylabel() == label


def test_both():
    fig, axes = plot_convergence(TWO, ["A", "B"], show=False, mode="both")
    assert len(axes) == 2 and list(fig.get_size_inches()) == [8, 8]
    assert axes[0].get_gridspec().get_height_ratios() == [2, 3]
    assert axes[0].get_shared_x_axes().joined(axes[0], axes[1])
    assert axes[0].get_xlabel() == "" and axes[1].get_xlabel() == "Solving time (seconds)"
    assert axes[0].get_title() == "Objective vs Time" and axes[1].get_title() == "Convergence (Log-Gap)"
    assert axes[0].get_yscale() == "linear" and axes[1].get_yscale() == "log"


def test_an_unknown_mode_draws_only_the_markers():
    fig, axes = plot_convergence(TWO, ["A", "B"], show=False, mode="xyz")
    assert len(axes) == 1 and list(fig.get_size_inches()) == [8, 5]
    assert [line.get_label() for line in axes[0].lines] == ["A reaches min(B) @ 2s"]
    assert [t.get_text() for t in axes[0].get_legend().get_texts()] == ["A reaches min(B) @ 2s"]
    assert axes[0].get_title() == "" and axes[0].get_xlabel() == "Solving time (seconds)"


# --- gaps ---


def gaps_drawn(ax):
    return [[float(v) for v in line.get_ydata()] for line in ax.lines if not line.get_label().startswith("_")]


@pytest.mark.parametrize(
    "values, maximize, gaps",
    [
        ([[5, 8], [6, 7]], True, [[3, 0.5], [2, 1]]),
        ([[4, 4], [4, 4]], False, [[1e-12, 1e-12], [1e-12, 1e-12]]),
    ],
)
def test_gaps(values, maximize, gaps):
    _, axes = plot_convergence(data([[1, 2], [1, 2]], values, maximize), ["A", "B"], show=False)
    assert gaps_drawn(axes[0])[:2] == gaps


def test_a_single_model_draws_its_best_at_eps_and_no_marker():
    _, axes = plot_convergence(data([[1, 2, 3]], [[9, 5, 5]]), ["A"], show=False)
    assert [line.get_label() for line in axes[0].lines] == ["A"]
    assert gaps_drawn(axes[0]) == [[4, 2.0, 2.0]]


# --- markers and notes ---


@pytest.mark.parametrize("time, text", [(12.3456, "12.3s"), (1234.5, "1.23e+03s"), (2.0, "2s")])
def test_marker_label(time, text):
    _, axes = plot_convergence(data([[time], [1.0]], [[3.0], [3.0]]), ["A", "B"], show=False)
    marker = axes[0].lines[-1]
    assert marker.get_label() == "A reaches min(B) @ " + text
    assert list(marker.get_xdata()) == [time, time]
    assert (marker.get_color(), marker.get_linestyle(), marker.get_alpha()) == ("gray", "--", 0.7)


@pytest.mark.parametrize(
    "times, values",
    [([[1.0], [1.0]], [[5.0], [3.0]]), ([[], [1.0]], [[], [3.0]])],
    ids=["never reaches", "no runs"],
)
def test_no_marker(times, values):
    _, axes = plot_convergence(data(times, values), ["A", "B"], show=False)
    assert not any("reaches" in line.get_label() for line in axes[0].lines)


@pytest.mark.parametrize("mode", ["log_gap", "raw", "both"])
def test_no_solution_note(mode):
    panel = 0
    _, axes = plot_convergence(data([[1.0], [2.0], []], [[3.0], [4.0], []]), ["A", "B", "C"], show=False, mode=mode)
    texts = axes[panel].texts
    assert [t.get_text() for t in texts] == ["C: no solutions"]
    note = texts[0]
    assert note.get_position() == pytest.approx((0.05, 0.95 - 0.05 * 2))
    assert note.get_transform() == axes[panel].transAxes
    assert note.get_fontsize() == 8 and note.get_color() == PALETTE[2]
    assert all(len(ax.texts) == 0 for ax in axes[1:])


def test_best_lines():
    _, axes = plot_convergence(data([[1.0, 4.0], [2.0]], [[5.0, 3.0], [4.0]]), ["A", "B"], show=False, mode="raw")
    lines = axes[0].collections
    assert len(lines) == 2
    for collection, best, colour in zip(lines, [3.0, 4.0], PALETTE):
        (segment,) = collection.get_segments()
        assert segment.tolist() == [[1.0, best], [4.0, best]]
        assert collection.get_alpha() == 0.5 and collection.get_linestyle()[0][1] is not None
        assert mcolors.to_hex(collection.get_color()[0]).upper() == colour


# --- colours, show, signature ---


def test_colours_repeat_after_four():
    names = list("ABCDE")
    _, axes = plot_convergence(data([[1.0]] * 5, [[1.0]] * 5), names, show=False, mode="raw")
    curves = [line for line in axes[0].lines if line.get_label() in names]
    assert [line.get_color() for line in curves] == PALETTE + [PALETTE[0]]


@pytest.mark.parametrize("show, calls", [(True, 1), (False, 0)])
@pytest.mark.parametrize("plot_data", [TWO, data([], [])])
def test_show(monkeypatch, show, calls, plot_data):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    plot_convergence(plot_data, ["A", "B"], show=show)
    assert len(shown) == calls


def test_a_missing_key_is_a_key_error():
    with pytest.raises(KeyError):
        plot_convergence({"solving_times_per_model": [], "obj_values_per_model": []}, [], show=False)


def test_plot_is_generate_then_plot_convergence(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(Plot, "generate_convergence_data", lambda *a: calls.append(("data", a)) or "DATA")
    monkeypatch.setattr(Plot, "plot_convergence", lambda *a, **k: calls.append(("plot", a, k)) or "FIGURE")
    models, names = [ScriptedModel(1)], ["A"]
    assert plot(models, names, True, value_of, P, [1], mode="raw", show=False) == "FIGURE"
    assert calls == [
        ("data", (models, True, value_of, P, [1])),
        ("plot", ("DATA", names), {"show": False, "mode": "raw"}),
    ]


def test_plot_draws_what_generate_gives():
    fig, axes = plot([ScriptedModel(5, 3), ScriptedModel(4, 4)], ["A", "B"], False, value_of, P, [1, 2], show=False)
    expected_fig, expected_axes = plot_convergence(data([[1, 2], [1, 2]], [[5, 3], [4, 4]]), ["A", "B"], show=False)
    assert [(l.get_label(), list(l.get_ydata())) for l in axes[0].lines] == [
        (l.get_label(), list(l.get_ydata())) for l in expected_axes[0].lines
    ]


def test_show_and_mode_are_keyword_only():
    with pytest.raises(TypeError):
        plot_convergence(TWO, ["A", "B"], False)
    with pytest.raises(TypeError):
        plot([], [], False, value_of, P, [1], False)
