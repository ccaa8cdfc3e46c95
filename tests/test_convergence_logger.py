"""AnalyzerCallback: samples of the best objective at most once a second, and the
series of one entry per whole second that finish() makes of them."""
import gurobipy as gp
import numpy as np
import pytest
from gurobipy import GRB

from tovarin.optimization import GurobiHooks
from tovarin.optimization.GurobiHooks import AnalyzerCallback

from progress_doubles import FakeCallbackModel, FakeClock, clock  # noqa: F401

MIP = GRB.Callback.MIP


class Rising(FakeClock):
    def perf_counter(self):
        self.now += 1.0
        return super().perf_counter()


# --- construction ---


def test_construction_reads_the_clock_twice_last_log_time_first(monkeypatch):
    fake = Rising(0.0)
    monkeypatch.setattr(GurobiHooks, "time", fake)
    a = AnalyzerCallback()
    assert fake.reads == 2
    assert (a.last_log_time, a.start_time, a.log) == (1.0, 2.0, [])
    assert list(vars(a)) == ["last_log_time", "start_time", "log"]


def test_class_shape():
    assert AnalyzerCallback.__bases__ == (object,)
    with pytest.raises(TypeError):
        AnalyzerCallback(1)


# --- the callback step ---


@pytest.mark.parametrize("where", [GRB.Callback.MIPNODE, GRB.Callback.MIPSOL, GRB.Callback.POLLING])
def test_other_codes_read_neither_clock_nor_model(clock, where):
    a = AnalyzerCallback()
    clock.broken = True
    model = FakeCallbackModel()
    assert a(model, where) is None
    assert model.asked == [] and a.log == []


def test_a_sample_needs_a_whole_second(clock):
    a = AnalyzerCallback()
    value = 12.5
    model = FakeCallbackModel(value)
    clock.now = 100.99
    a(model, MIP)
    assert model.asked == [] and a.log == []
    clock.now = 101.0
    assert a(model, MIP) is None
    assert model.asked == [GRB.Callback.MIP_OBJBST]
    assert a.log == [(1.0, value, True)] and a.log[0][1] is value
    assert a.last_log_time == 101.0
    clock.now = 101.5
    a(FakeCallbackModel(), MIP)
    assert len(a.log) == 1


@pytest.mark.parametrize(
    "reported, entry",
    [
        (GRB.INFINITY, (None, False)),
        (2e100, (None, False)),
        (-GRB.INFINITY, (None, False)),
        (-2e100, (None, False)),
        (-5.0, (-5.0, True)),
    ],
)
def test_only_a_value_strictly_inside_the_infinities_is_a_solution(clock, reported, entry):
    a = AnalyzerCallback()
    clock.now = 101.0
    a(FakeCallbackModel(reported), MIP)
    assert a.log == [(1.0, *entry)]


# --- errors in a sample ---


def test_gurobi_error_is_printed_and_the_next_sample_waits_a_second(clock, capsys):
    a = AnalyzerCallback()
    clock.now = 101.0
    a(FakeCallbackModel(gp.GurobiError(10005, "Unable to retrieve attribute")), MIP)
    out = capsys.readouterr().out
    assert out.startswith("Gurobi Error: Traceback (most recent call last):\n")
    assert "Unable to retrieve attribute" in out
    assert a.log == [] and a.last_log_time == 101.0
    clock.now = 101.5
    a(FakeCallbackModel(), MIP)
    clock.now = 102.0
    a(FakeCallbackModel(3.0), MIP)
    assert a.log == [(2.0, 3.0, True)]


def test_other_errors_propagate_unchanged(clock):
    a = AnalyzerCallback()
    a.log.append((0.5, None, False))
    before = list(a.log)
    error = ValueError("boom")
    clock.now = 101.0
    with pytest.raises(ValueError) as caught:
        a(FakeCallbackModel(error), MIP)
    assert caught.value is error
    assert a.log == before


# --- normalisation ---

EXAMPLE = [(0.5, None, False), (1.2, 10.0, True), (1.7, 9.0, True), (4.1, 8.0, True)]
NORMALISED = [(1, None, False), (2, 10.0, True), (3, 9.0, True), (4, 9.0, True), (5, 8.0, True)]


@pytest.mark.parametrize(
    "raw, normalised",
    [
        (EXAMPLE, NORMALISED),
        ([(2.5, 7.0, True)], [(1, None, False), (2, None, False), (3, 7.0, True)]),
        ([(1.0, 7.0, True)], [(1, None, False), (2, 7.0, True)]),
        ([], []),
        (NORMALISED, [(1, None, False)] + [(s + 1, v, f) for s, v, f in NORMALISED]),
    ],
)
def test_clean(raw, normalised):
    a = AnalyzerCallback()
    a.log = list(raw)
    assert a.clean() is None
    assert a.log == normalised
    assert all(type(second) is int for second, _, _ in a.log)


def test_clean_keeps_the_reported_objects():
    a = AnalyzerCallback()
    whole, numpy_value = 10, np.float64(9.5)
    a.log = [(0.1, whole, True), (1.1, numpy_value, True)]
    a.clean()
    assert a.log[0][1] is whole and a.log[1][1] is numpy_value


# --- finish: the final objective is never lost ---


def finished(clock, raw, model, at):
    a = AnalyzerCallback()
    a.log = list(raw)
    clock.now = 100.0 + at
    assert a.finish(model) is None
    return a.log


@pytest.mark.parametrize(
    "raw, model, at, expected",
    [
        ([], FakeCallbackModel(SolCount=0, ObjVal=3.0), 1.5, [(1, None, False), (2, None, False)]),
        ([], FakeCallbackModel(SolCount=3, ObjVal=7.5), 0.5, [(1, 7.5, True)]),
        ([], FakeCallbackModel(SolCount=1, ObjVal=GRB.INFINITY), 0.5, [(1, 1e100, False)]),
        ([(0.2, 5.0, True)], FakeCallbackModel(SolCount=1, ObjVal=4.0), 0.9, [(1, 4.0, True)]),
        (
            [(1.5, 6.0, True)],
            FakeCallbackModel(SolCount=1, ObjVal=4.0),
            3.2,
            [(1, None, False), (2, 6.0, True), (3, 6.0, True), (4, 4.0, True)],
        ),
    ],
)
def test_finish(clock, raw, model, at, expected):
    assert finished(clock, raw, model, at) == expected


def test_clean_alone_keeps_the_first_sample_of_a_second():
    a = AnalyzerCallback()
    a.log = [(0.2, 5.0, True), (0.9, 4.0, True)]
    a.clean()
    assert a.log == [(1, 5.0, True)]


def test_a_failing_normalisation_leaves_the_raw_log_with_the_final_entry(clock):
    a = AnalyzerCallback()
    a.log = [(None, 1.0, True)]
    clock.now = 100.5
    with pytest.raises(TypeError):
        a.finish(FakeCallbackModel(SolCount=1, ObjVal=2.0))
    assert a.log == [(None, 1.0, True), (0.5, 2.0, True)]
