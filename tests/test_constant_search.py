"""The greedy constant search: call forms, moves, passes, epoch lines, failures and Ctrl-C."""
import io
import contextlib

import numpy as np
import pytest

import plain_constant_search
from tovarin.optimization.Finetuning.TuningConstants import (delinearize_c, greedy_search, greedy_search_pyomo,
                                                           linearize_c)

INTERRUPTED = "Training interrupted by user.\n"


class Recorder:
    """An error function that records every call and answers from `measure`
    (a function of the vector) or from a script of results."""

    def __init__(self, measure=None, script=None, selection=None):
        self.measure, self.script, self.selection = measure, script and iter(script), selection
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        if self.script is not None:
            result = next(self.script)
            if isinstance(result, BaseException):
                raise result
            return result
        return self.measure(np.array(args[0], dtype=float)), self.selection

    def vectors(self):
        return [np.array(call[0]) for call in self.calls]


def run(search="plain", c_lin=None, get_error=None, lo=None, hi=None, iterations=1, steps=10, info=None):
    info = info if info is not None else {"type": "ndarray", "shape": (len(c_lin),), "dtype": "float64", "start": 0,
                                          "end": len(c_lin)}
    if search == "plain":
        return greedy_search(c_lin, info, get_error, lo, hi, iterations, steps)
    return greedy_search_pyomo(c_lin, info, "vars", "vars_A", get_error, lo, hi, iterations, steps)


def epoch_lines(text):
    return [line for line in text.splitlines() if line.startswith("Epoch")]


# ---- call forms -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("search, extra", [("plain", ()), ("twin", ("vars", "vars_A"))])
def test_call_forms(search, extra):
    c_lin, lo, hi = np.array([1.0, 2.0]), np.array([0.0, 0.0]), np.array([4.0, 4.0])
    copies = c_lin.copy(), lo.copy(), hi.copy()
    selection = object()
    info = {"type": "list", "elements": [{"type": "scalar", "index": 0}, {"type": "scalar", "index": 1}]}
    rec = Recorder(lambda x: 1.0, selection=selection)
    pyomo_vars = (object(), object())
    if search == "plain":
        greedy_search(c_lin, info, rec, lo, hi, 1, 10)
    else:
        greedy_search_pyomo(c_lin, info, *pyomo_vars, rec, lo, hi, 1, 10)
        extra = pyomo_vars
    first, *candidates = rec.calls
    assert len(first) == 2 + len(extra) and first[0] is c_lin and first[1] is info
    assert all(a is b for a, b in zip(first[2:], extra))
    assert len(candidates) == 4
    for call in candidates:
        assert len(call) == 3 + len(extra) and call[1] is info and call[-1] is selection and call[0] is not c_lin
        assert all(a is b for a, b in zip(call[2:-1], extra))
    for mine, copy in zip((c_lin, lo, hi), copies):
        assert np.array_equal(mine, copy)


# ---- counting -------------------------------------------------------------------------------------------

def test_calls_and_draws_per_pass(monkeypatch, capsys):
    lengths = []
    real = np.random.shuffle

    def counting(x):
        lengths.append(len(x))
        return real(x)

    monkeypatch.setattr(np.random, "shuffle", counting)
    c_lin = np.array([1.0, 2.0, 3.0, 4.0])
    lo, hi = np.array([0.0, 2.0, 0.0, 0.0]), np.array([2.0, 2.0, 6.0, 8.0])  # one zero-width range
    rec = Recorder(lambda x: 5.0)
    run(c_lin=c_lin, get_error=rec, lo=lo, hi=hi, iterations=3)
    assert len(rec.calls) == 3 * (1 + 2 * 3)
    assert lengths == 3 * ([4] + [2] * 3)
    assert len(epoch_lines(capsys.readouterr().out)) == 3


# ---- moves ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("answer", [lambda x: 1.0, lambda x: 1.0 + abs(x[0] - 0.5)], ids=["equal", "worse"])
def test_no_improvement_no_move(answer, capsys):
    c_lin = np.array([0.5])
    result = run(c_lin=c_lin, get_error=Recorder(answer), lo=np.array([0.0]), hi=np.array([1.0]), iterations=2)
    assert result.tolist() == [0.5] and not np.shares_memory(result, c_lin)


def test_first_improvement_ends_the_pass(capsys):
    np.random.seed(3)
    rec = Recorder(lambda x: float(((x - 0.0) ** 2).sum()))
    c_lin = np.array([0.5, 0.5, 0.5])
    result = run(c_lin=c_lin, get_error=rec, lo=np.zeros(3), hi=np.ones(3), iterations=1)
    moved = np.flatnonzero(result != 0.5)
    assert len(moved) == 1 and result[moved[0]] == pytest.approx(0.4)
    assert np.array_equal(rec.vectors()[-1], result)
    after = rec.vectors()[-1]
    assert after[moved[0]] == 0.5 - 0.1


def test_a_step_is_a_tenth_of_the_range(capsys):
    rec = Recorder(lambda x: 1.0)
    run(c_lin=np.array([0.25, 0.5]), get_error=rec, lo=np.array([0.0, 0.5]), hi=np.array([1.0, 0.5]), iterations=1)
    assert sorted(v[0] for v in rec.vectors()[1:]) == [0.25 - 0.1, 0.25 + 0.1]
    assert all(v[1] == 0.5 for v in rec.vectors())


def test_limits_clip_moves(capsys):
    # At the upper limit: the outward step is measured (equal to the start) and refused.
    rec = Recorder(lambda x: -float(x[0]))
    result = run(c_lin=np.array([1.0]), get_error=rec, lo=np.array([0.0]), hi=np.array([1.0]), iterations=1)
    assert sorted(v[0] for v in rec.vectors()[1:]) == [0.9, 1.0]
    assert result.tolist() == [1.0]
    # An overshoot lands on the limit and is kept.
    rec = Recorder(lambda x: -float(x[0]))
    result = run(c_lin=np.array([0.95]), get_error=rec, lo=np.array([0.0]), hi=np.array([1.0]), iterations=1)
    assert result.tolist() == [1.0]


# ---- skips ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("c_lin, lo, hi", [
    ([3.0], [3.0], [3.0]),
    ([0.0], [0.0], [0.0]),
    ([1.0], [1.0], [1.0 + 5e-7]),
])
def test_skipped_positions(capsys, c_lin, lo, hi):
    rec = Recorder(lambda x: 2.0)
    result = run(c_lin=np.array(c_lin), get_error=rec, lo=np.array(lo), hi=np.array(hi), iterations=2)
    assert len(rec.calls) == 2 and result.tolist() == c_lin
    assert epoch_lines(capsys.readouterr().out) == ["Epoch 0 / 2: 2.0", "Epoch 1 / 2: 2.0"]


# ---- passes and epoch lines -----------------------------------------------------------------------------

@pytest.mark.parametrize("iterations", [0, -1])
def test_no_pass(capsys, iterations):
    c_lin = np.array([1.0, 2.0])
    rec = Recorder(lambda x: 1.0)
    result = run(c_lin=c_lin, get_error=rec, lo=np.zeros(2), hi=np.ones(2) * 3, iterations=iterations)
    assert rec.calls == [] and capsys.readouterr().out == ""
    assert result.tolist() == [1.0, 2.0] and not np.shares_memory(result, c_lin)


def test_fractional_pass_count(capsys):
    run(c_lin=np.array([1.0]), get_error=Recorder(lambda x: 1.0), lo=np.array([1.0]), hi=np.array([1.0]),
        iterations=2.5)
    assert epoch_lines(capsys.readouterr().out) == ["Epoch 0 / 2.5: 1.0", "Epoch 1 / 2.5: 1.0", "Epoch 2 / 2.5: 1.0"]


@pytest.mark.parametrize("kind", [float, int, np.float32])
def test_epoch_lines_average_the_last_ten(capsys, kind):
    errors = [kind(e) for e in [9, 4, 7, 1, 8, 3, 3, 6, 2, 5, 11, 0]]
    script = [(e, None) for e in errors]
    rec = Recorder(script=script)
    run(c_lin=np.array([1.0]), get_error=rec, lo=np.array([1.0]), hi=np.array([1.0]), iterations=12)
    expected = ["Epoch " + str(k) + " / 12: " + str(np.mean(errors[max(0, k - 9): k + 1])) for k in range(12)]
    assert epoch_lines(capsys.readouterr().out) == expected


# ---- failures -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("search", ["plain", "twin"])
@pytest.mark.parametrize("first_call", [True, False])
@pytest.mark.parametrize("result, exc, text", [
    (1.0, TypeError, "cannot unpack non-iterable float object"),
    # The type's full name, as the interpreter gives it.
    (np.float64(1.0), TypeError, "cannot unpack non-iterable numpy.float64 object"),
    ((1.0,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ((1.0, None, 3), ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_unpacking_errors(capsys, search, first_call, result, exc, text):
    script = [result] if first_call else [(1.0, None), result]
    with pytest.raises(exc, match=text):
        run(search, c_lin=np.array([0.5]), get_error=Recorder(script=script), lo=np.zeros(1), hi=np.ones(1))
    assert capsys.readouterr().out == ""


def test_an_error_in_the_second_pass_passes_unchanged(capsys):
    failure = ValueError("measured badly")
    script = [(1.0, None), (2.0, None), (2.0, None), (1.0, None), (2.0, None), (2.0, None), (1.0, None), failure]
    with pytest.raises(ValueError) as caught:
        run(c_lin=np.array([0.5]), get_error=Recorder(script=script), lo=np.zeros(1), hi=np.ones(1), iterations=5)
    assert caught.value is failure
    assert epoch_lines(capsys.readouterr().out) == ["Epoch 0 / 5: 1.0", "Epoch 1 / 5: 1.0"]


# ---- Ctrl-C ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("search", ["plain", "twin"])
def test_interrupt_returns_the_best_so_far(capsys, search):
    # Every pass accepts its first candidate; pass 3 is interrupted in its first candidate call.
    script = [(10.0, None), (9.0, None), (9.0, None), (8.0, None), (8.0, None), (7.0, None), (7.0, None),
              KeyboardInterrupt()]
    rec = Recorder(script=script)
    result = run(search, c_lin=np.array([0.5]), get_error=rec, lo=np.zeros(1), hi=np.ones(1), iterations=10)
    accepted = rec.vectors()[5]
    assert result.tolist() == accepted.tolist()
    out = capsys.readouterr().out
    assert epoch_lines(out) == ["Epoch 0 / 10: 10.0", "Epoch 1 / 10: 9.5", "Epoch 2 / 10: 9.0"]
    assert out.endswith(INTERRUPTED) and out.count(INTERRUPTED) == 1


@pytest.mark.parametrize("search", ["plain", "twin"])
def test_interrupt_in_the_first_call_returns_the_start(capsys, search):
    c_lin = np.array([0.5])
    result = run(search, c_lin=c_lin, get_error=Recorder(script=[KeyboardInterrupt()]), lo=np.zeros(1),
                 hi=np.ones(1), info={"type": "scalar", "index": 0})
    assert result == 0.5 and type(result) is np.float64
    assert capsys.readouterr().out == INTERRUPTED


def test_a_real_sigint_returns_and_the_process_goes_on(ctrl_c_child):
    code = """
import sys, numpy as np
from tovarin.optimization.Finetuning.TuningConstants import greedy_search
calls = [0]
def get_error(x, d, s=None):
    calls[0] += 1
    import time; time.sleep(0.01)
    return -float(x[0]), None
print(greedy_search(np.array([0.0]), {'type': 'scalar', 'index': 0}, get_error, np.array([-1.0]), np.array([1.0]),
                    10**6, 10), flush=True)
print("after", flush=True)
"""
    status, out, _ = ctrl_c_child(code, marker="", count=3)
    tail = [line for line in out.splitlines(keepends=True) if not line.startswith("Epoch")]
    assert status == 0
    assert tail[0] == INTERRUPTED and tail[2:] == ["after\n"]
    assert 0.0 < float(tail[1]) <= 1.0


# ---- limits in either order -----------------------------------------------------------------------------

def test_negative_constant_under_relative_bounds_is_tuned(capsys):
    np.random.seed(1)
    v, info = linearize_c({"k": -2.0})
    result = greedy_search(v, info, lambda x, d, s=None: (float((x[0] + 2.8) ** 2), None), np.array([-1.0]),
                           np.array([-3.0]), 10, 10)
    assert result["k"] == pytest.approx(-2.8)


def test_unordered_limits_clip_into_the_sorted_range(capsys):
    rec = Recorder(lambda x: float(x[0]))
    result = run(c_lin=np.array([-2.95]), get_error=rec, lo=np.array([-1.0]), hi=np.array([-3.0]), iterations=3)
    assert min(v[0] for v in rec.vectors()) == -3.0
    assert result.tolist() == [-3.0]


# ---- the literal version --------------------------------------------------------------------------------

def trace(search, c_lin, lo, hi, steps, iterations, seed, twin):
    calls = []
    target = np.linspace(-2.0, 2.0, len(c_lin))

    def get_error(x, d, *rest):
        calls.append((len(rest), np.array(x, copy=True).tobytes()))
        return float(((np.asarray(x, dtype=float) - target) ** 2).sum()), "sel"

    np.random.seed(seed)
    out = io.StringIO()
    info = {"type": "ndarray", "shape": (len(c_lin),), "dtype": "float64", "start": 0, "end": len(c_lin)}
    failure = None
    with contextlib.redirect_stdout(out):
        try:
            if twin:
                result = search(c_lin, info, "a", "b", get_error, lo, hi, iterations, steps)
            else:
                result = search(c_lin, info, get_error, lo, hi, iterations, steps)
        except IndexError as e:
            result, failure = None, str(e)
    return calls, out.getvalue(), None if result is None else result.tobytes(), failure, np.random.get_state()[1]


def limit_cases():
    rng = np.random.default_rng(11)
    for n in (1, 7, 50):
        base = rng.uniform(-3, 3, n)
        yield f"ordered-{n}", base, base - 1.0, base + 1.0
        yield f"unordered-{n}", base, base + 1.0, base - 1.5
        yield f"zero-width-{n}", base, base.copy(), base.copy()
        yield f"negative-{n}", -abs(base), -abs(base) * 0.5, -abs(base) * 1.5
    yield "float32", np.array([0.5, 1.5, -1.0], dtype=np.float32), np.array([0.0, 1.0, -2.0]), np.array([1.0, 2.0, 0.0])
    yield "short-min", np.array([0.5, 1.5, -1.0]), np.array([0.0, 1.0]), np.array([1.0, 2.0, 0.0])


@pytest.mark.parametrize("case", list(limit_cases()), ids=lambda c: c[0])
@pytest.mark.parametrize("steps", [10, 3.5])
@pytest.mark.parametrize("twin", [False, True])
def test_equals_the_literal_loop(case, steps, twin):
    _, c_lin, lo, hi = case
    mine = greedy_search_pyomo if twin else greedy_search
    literal = plain_constant_search.greedy_search_pyomo if twin else plain_constant_search.greedy_search

    def theirs(*args):
        return literal(*args, delinearize_c, lambda level, text: print(text))

    for seed in (0, 5):
        a = trace(mine, c_lin.copy(), lo, hi, steps, 6, seed, twin)
        b = trace(theirs, c_lin.copy(), lo, hi, steps, 6, seed, twin)
        assert a[0] == b[0] and a[1] == b[1] and a[2] == b[2] and a[3] == b[3]
        assert np.array_equal(a[4], b[4])
