"""The casebook's module body and its timing driver test_solvers."""
import ast
import math
import platform
import random
import sys
import time

import numpy as np
import pandas as pd
import pytest

import tovarin
import tovarin.optimization.Bounds as Bounds
import tovarin.optimization.Model as front_module
import tovarin.optimization.Solver.dev.casebook as cb
import tovarin.optimization.Solver.solver as solver
from casebook_doubles import (
    LINUX,
    CountingAllowed,
    Events,
    FakeClock,
    LoggingStdout,
    RecordingFront,
    brute_force_qubo,
    generate_P_recorder,
    replayed_draws,
    tower_grids,
)
from conftest import run_python
from solver_doubles import SUPPORT, no_programs, path_of  # noqa: F401  (fixtures)

PLACEHOLDER = "casebook-placeholder-not-a-key"
KEY_ERROR = "TOVARIN_CASEBOOK_KEY must hold an account key of 30 characters, but it holds {}."
LOAD_ORDER = ["math", "time", "pyo", "DecisionVars", "Model", "get_allowed_solvers", "np", "tovarin",
              "demo_couenne", "demo_bonmin", "demo_highs", "demo_scip", "demo_ipopt", "tower_placement",
              "get_decision_vars_couenne", "get_decision_vars_bonmin", "get_decision_vars_highs",
              "get_decision_vars_scip", "get_decision_vars_ipopt", "get_decision_vars_tovarin", "test_solvers"]

# label, solver, model keywords besides key, compile keywords (names of module functions), instance
BLOCKS = [
    ("Scip: ", "scip", {"model_name": "test", "solver": "scip"},
     {"decision_vars_func": "get_decision_vars_scip", "pyomo_func": "demo_scip", "sense": -1}, {"num_vars": 100}),
    ("Tovarin: ", "tovarin", {"model_name": "tower_placements"},
     {"decision_vars_func": "get_decision_vars_tovarin", "obj_func": "tower_placement", "sense": 1, "time_limit": 30},
     None),
    ("Couenne: ", "couenne", {"model_name": "test", "solver": "couenne"},
     {"decision_vars_func": "get_decision_vars_couenne", "pyomo_func": "demo_couenne", "sense": -1},
     {"sizeOfQ": 50.0, "maxPoints": 10, "d": 2.5, "z": 1.0}),
    ("Bonmin: ", "bonmin", {"model_name": "test", "solver": "bonmin"},
     {"decision_vars_func": "get_decision_vars_bonmin", "pyomo_func": "demo_bonmin", "sense": 1}, {}),
    ("Highs: ", "highs", {"model_name": "test", "solver": "highs"},
     {"decision_vars_func": "get_decision_vars_highs", "pyomo_func": "demo_highs", "sense": -1},
     {"numItems": 300000, "capacity": 600000.0}),
    ("Ipopt: ", "ipopt", {"model_name": "test", "solver": "ipopt"},
     {"decision_vars_func": "get_decision_vars_ipopt", "pyomo_func": "demo_ipopt", "sense": 1},
     {"numVars": 200000}),
]


def exact(value):
    if isinstance(value, dict):
        return [(k, type(v), v) for k, v in value.items()]
    return (type(value), value)


class Harness:
    def __init__(self, monkeypatch, answers=lambda n: list(LINUX), **front):
        self.events = Events()
        self.front = RecordingFront(self.events, **front)
        self.allowed = CountingAllowed(answers, self.events)
        self.out = LoggingStdout(self.events)
        self.top, self.generated = generate_P_recorder(self.events)
        monkeypatch.setattr(cb, "Model", self.front)
        monkeypatch.setattr(cb, "time", FakeClock(self.events))
        monkeypatch.setattr(cb, "tovarin", self.top)
        monkeypatch.setattr(cb, "get_allowed_solvers", self.allowed)
        monkeypatch.delenv("TOVARIN_CASEBOOK_KEY", raising=False)
        self.monkeypatch = monkeypatch

    def run(self):
        self.monkeypatch.setattr(sys, "stdout", self.out)
        try:
            return cb.test_solvers()
        finally:
            self.monkeypatch.setattr(sys, "stdout", sys.__stdout__)

    def of(self, kind):
        return [event[1] for event in self.events if event[0] == kind]


@pytest.fixture
def harness(monkeypatch):
    np.random.seed(0)
    return Harness(monkeypatch)


# ---------------------------------------------------------------- module


def test_module_binds_in_load_order():
    # In a fresh interpreter: patching and restoring names here reorders them.
    child = run_python("import tovarin.optimization.Solver.dev.casebook as cb\n"
                       "print([name for name in vars(cb) if not name.startswith('_')])")
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"{LOAD_ORDER}\n"


def test_imports_are_the_objects_themselves():
    import pyomo.environ

    assert cb.math is math and cb.time is time and cb.pyo is pyomo.environ and cb.np is np
    assert cb.tovarin is tovarin and cb.DecisionVars is Bounds.DecisionVars and cb.Model is front_module.Model
    assert cb.get_allowed_solvers is solver.get_allowed_solvers
    # The only classes are the two imported ones.
    classes = [v for v in vars(cb).values() if isinstance(v, type)]
    assert len(classes) == 2 and set(classes) == {Bounds.DecisionVars, front_module.Model}
    assert not hasattr(cb, "random")


def test_importing_the_casebook_loads_neither_torch_nor_rdkit():
    child = run_python("import sys\nimport tovarin.optimization.Solver.dev.casebook\n"
                       "print('torch' in sys.modules, 'rdkit' in sys.modules)")
    assert child.returncode == 0, child.stderr
    assert child.stdout == "False False\n"


def test_the_driver_takes_no_argument():
    with pytest.raises(TypeError):
        cb.test_solvers(1)


# ---------------------------------------------------------------- the six blocks


def test_linux_runs_the_six_blocks_in_order(harness):
    assert harness.run() is None
    front = harness.front
    best_tower = min(front.priced[0])[0]
    lines = harness.out.text.split("\n")
    expected = []
    for label, *_ in BLOCKS:
        value = [best_tower] if label == "Tovarin: " else [1.5]
        expected += [f"{label}0.25, objective value: {value}"] * 2 + [""]
    assert lines == expected + [""]
    assert harness.allowed.calls == 6


def test_each_block_builds_compiles_and_runs_twice(harness):
    harness.run()
    events = list(harness.events)
    for label, name, model_kwargs, compile_kwargs, instance in BLOCKS:
        assert events[0] == ("allowed", BLOCKS.index((label, name, model_kwargs, compile_kwargs, instance)) + 1)
        kind, kwargs = events[1]
        assert kind == "Model" and set(kwargs) == {"key", *model_kwargs}
        assert {k: kwargs[k] for k in model_kwargs} == model_kwargs
        kind, kwargs = events[2]
        assert kind == "compile" and list(kwargs) == list(compile_kwargs)
        for key, expected in compile_kwargs.items():
            if key.endswith("_func"):
                assert kwargs[key] is getattr(cb, expected)
            else:
                assert exact(kwargs[key]) == exact(expected)
        events = events[3:]
        if name == "tovarin":
            assert events[0] == ("generate_P", {"n": 20, "size": 10})
            events = events[1:]
        for limit in (90, 2):
            kinds = [e[0] for e in events[:7]]
            assert kinds == ["clock", "optimize", "clock", "pyomo_values", "write", "write", "clock"][:6] + kinds[6:]
            start, (_, optimize), end, (_, values), (_, line), (_, newline) = events[:6]
            assert end[1] - start[1] == 0.25
            assert list(optimize) == ["p", "num_solutions", "time_limit"]
            assert exact(optimize["num_solutions"]) == exact(1) and exact(optimize["time_limit"]) == exact(limit)
            assert line == f"{label}0.25, objective value: {values}" and newline == "\n"
            events = events[6:]
        assert events[0] == ("write", "\n")
        events = events[1:]
    assert events == []


def test_the_tower_block_prices_the_first_instance(harness):
    harness.run()
    (frame,) = harness.generated.frames
    runs = [kwargs for kwargs in harness.of("optimize") if isinstance(kwargs["p"], pd.Series)]
    assert len(runs) == 2 and runs[0]["p"] is not runs[1]["p"]
    for run in runs:
        pd.testing.assert_series_equal(run["p"], frame.iloc[0])
    (priced, _) = harness.front.priced
    value, k = min(priced)
    expected = cb.tower_placement(frame.iloc[0], None, {"tower_placements": tower_grids(10)[k]})
    assert f"Tovarin: 0.25, objective value: {[expected]}\n" in harness.out.text
    # The decision variables were declared on the row itself.
    assert harness.front.vars[2].vars == [("tower_placements", 0, (10, 10), 0, 1)]


def test_the_tower_block_runs_to_its_end_on_the_tabu_search(monkeypatch, capsys):
    solved = []

    class ShortRuns(front_module.Model):
        """The real user front, held to a short limit."""

        def optimize(self, **kwargs):
            data = super().optimize(**{**kwargs, "time_limit": 0.2})
            solved.append((kwargs["p"], data))
            return data

    monkeypatch.setattr(cb, "Model", ShortRuns)
    monkeypatch.setattr(cb, "get_allowed_solvers", lambda: ["tovarin"])
    np.random.seed(0)
    capsys.readouterr()
    assert cb.test_solvers() is None
    lines = capsys.readouterr().out.split("\n")
    assert len(lines) == 4 and lines[2:] == ["", ""] and len(solved) == 2
    for line, (p, data) in zip(lines, solved):
        (x,) = data.get_list_of_x()
        assert data.pyomo_values == [cb.tower_placement(p, {}, x)]
        assert line.startswith("Tovarin: ") and line.endswith(f", objective value: {data.pyomo_values}")


def test_pyomo_blocks_get_the_instances_of_the_driver(harness):
    harness.run()
    runs = harness.of("optimize")
    pyomo_runs = [kwargs for kwargs in runs if isinstance(kwargs["p"], dict)]
    expected = [instance for *_, instance in BLOCKS if instance is not None]
    for k, instance in enumerate(expected):
        first, second = pyomo_runs[2 * k], pyomo_runs[2 * k + 1]
        assert first["p"] is second["p"]
        assert exact(first["p"]) == exact(instance)


def test_a_front_that_changes_the_instances_changes_no_later_run(monkeypatch):
    def spoil(kwargs):
        if isinstance(kwargs["p"], dict):
            kwargs["p"]["spoiled"] = True

    first = Harness(monkeypatch, on_optimize=spoil)
    first.run()
    second = Harness(monkeypatch)
    second.run()
    pyomo_runs = [kwargs["p"] for kwargs in second.of("optimize") if isinstance(kwargs["p"], dict)]
    assert [exact(p) for p in pyomo_runs[::2]] == [exact(i) for *_, i in BLOCKS if i is not None]


def test_builders_are_looked_up_when_the_driver_runs(harness, monkeypatch):
    def replacement(p, c):
        return None

    monkeypatch.setattr(cb, "demo_highs", replacement)
    harness.run()
    highs_compile = harness.of("compile")[4]
    assert highs_compile["pyomo_func"] is replacement


@pytest.mark.parametrize("values, text", [([], "[]"), ([1.5, 2], "[1.5, 2]"), ((3, "a"), "(3, 'a')"),
                                          ({"v": np.float64(2.5)}, "{'v': np.float64(2.5)}")])
def test_objective_values_print_as_python_prints_them(values, text, monkeypatch):
    h = Harness(monkeypatch, answers=lambda n: ["highs"], values=[values, values])
    h.run()
    assert h.out.text == f"Highs: 0.25, objective value: {text}\n" * 2 + "\n"


# ---------------------------------------------------------------- other systems and lists


def test_darwin_runs_three_blocks(monkeypatch):
    h = Harness(monkeypatch)
    monkeypatch.setattr(cb, "get_allowed_solvers", solver.get_allowed_solvers)
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    h.run()
    labels = [line.split(":")[0] for line in h.out.text.split("\n")]
    assert labels == ["Scip", "Scip", "", "Tovarin", "Tovarin", "", "Highs", "Highs", "", ""]


@pytest.mark.parametrize("answers, labels, calls", [
    (lambda n: ["gurobi"], [], 6),
    (lambda n: ["highs"] if n == 5 else ["scip"] * 0, ["Highs"], 6),
    (lambda n: ("ipopt", "bonmin"), ["Bonmin", "Ipopt"], 6),
])
def test_only_allowed_blocks_run(answers, labels, calls, monkeypatch):
    h = Harness(monkeypatch, answers=answers)
    h.run()
    printed = [line.split(":")[0] for line in h.out.text.split("\n") if line]
    assert printed == [label for label in labels for _ in range(2)]
    assert len(h.of("Model")) == len(labels) and h.allowed.calls == calls


def test_an_unknown_system_ends_the_run_before_anything(monkeypatch):
    h = Harness(monkeypatch)
    monkeypatch.setattr(cb, "get_allowed_solvers", solver.get_allowed_solvers)
    monkeypatch.setattr(platform, "system", lambda: "Plan9")
    with pytest.raises(NotImplementedError) as caught:
        h.run()
    assert caught.value.args == ("Unsupported operating system: Plan9",)
    assert h.out.text == "" and h.of("Model") == []


# ---------------------------------------------------------------- failures


def test_a_failing_run_ends_the_driver(monkeypatch):
    failure = ValueError("front failed")
    np.random.seed(0)
    h = Harness(monkeypatch, fail={(3, 2): failure})
    with pytest.raises(ValueError) as caught:
        h.run()
    assert caught.value is failure
    lines = h.out.text.split("\n")
    assert [line.split(":")[0] for line in lines] == ["Scip", "Scip", "", "Tovarin", "Tovarin", "", "Couenne", ""]
    assert h.out.text.endswith("Couenne: 0.25, objective value: [1.5]\n")
    assert h.allowed.calls == 3 and h.events[-1] == ("optimize", h.of("optimize")[-1])


def test_a_failing_generate_P_ends_the_driver_after_compile(monkeypatch):
    h = Harness(monkeypatch, answers=lambda n: ["tovarin", "highs"])
    failure = RuntimeError("no instances")

    def generate_P(**kwargs):
        raise failure

    monkeypatch.setattr(h.top.Demos.TowerPlacement, "generate_P", generate_P)
    with pytest.raises(RuntimeError) as caught:
        h.run()
    assert caught.value is failure and h.events.kinds()[-2:] == ["Model", "compile"] and h.out.text == ""


# ---------------------------------------------------------------- the key setting


def test_unset_key_gives_every_model_the_placeholder(harness):
    harness.run()
    keys = [kwargs["key"] for kwargs in harness.of("Model")]
    assert len(keys) == 6 and all(type(k) is str and k == PLACEHOLDER and len(k) == 30 for k in keys)


def test_the_key_comes_from_the_environment(harness, monkeypatch, capsys):
    key = "K3y-of-thirty-characters-00042"
    monkeypatch.setenv("TOVARIN_CASEBOOK_KEY", key)
    harness.run()
    assert [kwargs["key"] for kwargs in harness.of("Model")] == [key] * 6
    captured = capsys.readouterr()
    assert key not in harness.out.text and key not in captured.out and key not in captured.err
    assert not any(isinstance(value, str) and key in value for value in vars(cb).values())


@pytest.mark.parametrize("value", ["", "abc", "k" * 31, "\u00e9" * 29])
def test_a_malformed_key_stops_the_driver_first(value, harness, monkeypatch, capsys):
    monkeypatch.setenv("TOVARIN_CASEBOOK_KEY", value)
    with pytest.raises(ValueError) as caught:
        harness.run()
    assert caught.value.args == (KEY_ERROR.format(len(value)),)
    assert harness.events == [] and harness.allowed.calls == 0
    captured = capsys.readouterr()
    assert captured.out == captured.err == ""


# ---------------------------------------------------------------- the real chain


def result_lines(out, label):
    lines = out.split("\n")
    return [ast.literal_eval(line.split(", objective value: ")[1]) for line in lines if line.startswith(label)]


def test_the_knapsack_block_at_full_size(monkeypatch, capsys):
    monkeypatch.setattr(cb, "get_allowed_solvers", lambda: ["highs"])
    monkeypatch.delenv("TOVARIN_CASEBOOK_KEY", raising=False)
    cb.test_solvers()
    out = capsys.readouterr().out
    lines = out.split("\n")
    assert len(lines) == 4 and lines[2:] == ["", ""]
    assert all(line.startswith("Highs: ") and line.count(", objective value: ") == 1 for line in lines[:2])
    first, second = result_lines(out, "Highs: ")
    assert len(first) == 1 and abs(first[0] - 3551060) <= 1e-4 * 3551060
    assert second == [] or (len(second) == 1 and abs(second[0] - 3551060) <= 0.01 * 3551060)


def test_a_block_without_its_program_ends_with_the_front_report(no_programs, monkeypatch, capsys):
    monkeypatch.setattr(cb, "get_allowed_solvers", lambda: ["ipopt"])
    monkeypatch.delenv("TOVARIN_CASEBOOK_KEY", raising=False)
    with pytest.raises(Exception) as caught:
        cb.test_solvers()
    assert type(caught.value) is Exception and caught.value.args == ("InternalErrorForwarding",)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"Solver ipopt not available [Linux]. Please contact {SUPPORT}\n"


def test_linux_without_the_own_solver_stops_at_couenne(no_programs, monkeypatch, capsys):
    demo_scip = cb.demo_scip

    def seeded(p, c):
        random.seed(7)
        return demo_scip({"num_vars": 8}, c)

    monkeypatch.setattr(cb, "demo_scip", seeded)
    monkeypatch.setattr(cb, "get_allowed_solvers", lambda: ["gurobi", "scip", "highs", "couenne", "bonmin", "ipopt"])
    monkeypatch.delenv("TOVARIN_CASEBOOK_KEY", raising=False)
    with pytest.raises(Exception) as caught:
        cb.test_solvers()
    assert type(caught.value) is Exception and caught.value.args == ("InternalErrorForwarding",)
    captured = capsys.readouterr()
    best, _ = brute_force_qubo(8, replayed_draws(7, 28))
    lines = captured.out.split("\n")
    assert [line.split(":")[0] for line in lines] == ["Scip", "Scip", "", ""]
    for values in result_lines(captured.out, "Scip: "):
        assert len(values) == 1 and values[0] == pytest.approx(best, abs=1e-6)
    assert captured.err == f"Solver couenne not available [Linux]. Please contact {SUPPORT}\n"
    assert list(no_programs.iterdir()) == []
