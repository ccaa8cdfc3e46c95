"""The shipped prompt examples: the built files, the demos and the metrics."""

import ast
import pathlib
import re

import numpy as np
import pyomo.environ as pyo
import pytest

import tovarin.optimization.User.Access as Access
from tovarin.optimization.User.Access import frequent_faults, metric_samples, pyomo_samples
from tovarin.utils import utils

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEMOS = [ROOT / "server" / "ObjectiveBridgePrompt" / f"demo{i}" / "pyomo_demo.txt" for i in range(1, 12)]
INSTALLED = pathlib.Path(Access.__path__[0])
OUTPUTS = ["frequent_faults_enc.txt", "metric_samples_enc.txt", "pyomo_samples.txt", "pyomo_samples_enc.txt"]
HELPERS = {"allDifferent", "norm", "numCommon", "equal", "error"}
METRIC_MESSAGE = (
    "The output of the metric function must be two lists of same length. "
    "The first list contains the names (strings) and the second the values (floats)"
)


@pytest.fixture
def notes(monkeypatch):
    calls = []
    for module in (metric_samples, pyomo_samples):
        monkeypatch.setattr(module, "error_log", lambda *args: calls.append(args))
    return calls


def test_build_step_ran():
    missing = [name for name in ["frequent_faults.txt", "metric_samples.txt"] + OUTPUTS if not (INSTALLED / name).exists()]
    if missing:
        pytest.fail(f"run make prompts first (missing in {INSTALLED}: {missing})")


def test_installed_loaders_give_the_shipped_texts(notes):
    expected = "".join("```python\n" + path.read_text(encoding="utf-8") + "\n```\n\n" for path in DEMOS)
    assert pyomo_samples.get_pyomo_function_samples() == expected
    assert "model = pyo.ConcreteModel()" in expected
    assert metric_samples.get_metric_samples() == (INSTALLED / "metric_samples.txt").read_text(encoding="utf-8")
    assert frequent_faults.get_frequent_faults() == (INSTALLED / "frequent_faults.txt").read_text(encoding="utf-8")
    assert notes == []


def first_builder(source):
    for node in ast.parse(source).body:
        if isinstance(node, ast.FunctionDef) and [a.arg for a in node.args.args] == ["p", "c"]:
            return node.name
    raise AssertionError("no top-level (p, c) function")


def solved(model):
    result = pyo.SolverFactory("appsi_highs").solve(model, load_solutions=True)
    assert result.solver.termination_condition == pyo.TerminationCondition.optimal
    return model


def values_of(model, entry):
    name, code, shape, _, _ = entry
    var = getattr(model, name)
    flat = [pyo.value(var[index]) for index in var]
    array = np.array(flat, dtype=float)
    if code != 2:
        array = np.rint(array).astype(int)
    return array.reshape(shape)


def demo_facts(path):
    source = path.read_text(encoding="utf-8")
    scope = {}
    exec(compile(source, str(path), "exec"), scope)
    return source, scope


@pytest.mark.parametrize("path", DEMOS, ids=[path.parent.name for path in DEMOS])
def test_demo_builder_solves_and_matches_its_objective(path):
    source, scope = demo_facts(path)
    assert "```" not in source
    assert first_builder(source) == "build"
    p, c = scope["example_p"], scope["example_c"]
    model = solved(scope["build"](p, c))
    declared = scope["decision_vars"](p, c)
    x = {entry[0]: values_of(model, entry) for entry in declared.vars}
    declared.set_value(x)
    value = scope["objective"](p, c, x)
    assert value == pytest.approx(pyo.value(model.obj), rel=1e-6, abs=1e-9)


def test_demos_cover_types_senses_and_helpers():
    types, senses, helpers = set(), set(), set()
    for path in DEMOS:
        source, scope = demo_facts(path)
        p, c = scope["example_p"], scope["example_c"]
        types |= {entry[1] for entry in scope["decision_vars"](p, c).vars}
        senses |= {objective.sense for objective in scope["build"](p, c).component_data_objects(pyo.Objective)}
        for node in ast.walk(ast.parse(source)):
            if isinstance(node, ast.ImportFrom) and node.module == "tovarin.optimization.ObjectiveBridge.UserCallables":
                helpers |= {alias.name for alias in node.names}
    assert types == {0, 1, 2, 3}
    assert senses == {pyo.minimize, pyo.maximize}
    assert helpers == HELPERS


def metric_sources():
    text = (ROOT / "src/tovarin/optimization/User/Access/metric_samples.txt").read_text(encoding="utf-8")
    pieces = re.split(r"^(?=def metric\(p, c, x\):)", text, flags=re.M)
    return [piece for piece in pieces if piece.startswith("def metric(p, c, x):")]


def checked_output(output):
    """The output checks that report metrics must pass."""
    assert isinstance(output, tuple) and len(output) == 2, METRIC_MESSAGE
    labels, values = output
    assert isinstance(labels, list) and isinstance(values, list), METRIC_MESSAGE
    assert all(isinstance(label, str) for label in labels), METRIC_MESSAGE
    for value in values:
        assert isinstance(value, (int, float, np.integer, np.floating, str, list, tuple, dict)), (type(value), value)
    return labels, values


KNAPSACK_P = {"values": np.array([10, 13, 7, 8, 4]), "weights": np.array([5, 6, 3, 4, 2])}
KNAPSACK_C = {"capacity": 12}
KNAPSACK_X = {"take": np.array([1, 0, 1, 1, 0])}


def test_metric_examples_follow_the_template_and_the_output_checks():
    sources = metric_sources()
    assert len(sources) >= 4
    kinds = set()
    for source in sources:
        lines = source.rstrip("\n").split("\n")
        assert lines[1].startswith("    # Metric name: ") and lines[2].startswith("    # Metric description: ")
        assert lines[-1] == "    return labels, values"
        assert not re.search(r"\b_\w", source)
        scope = {"output": None, "p": dict(KNAPSACK_P), "c": dict(KNAPSACK_C), "x": dict(KNAPSACK_X)}
        exec(source + "\n\noutput = metric(p, c, x)", scope)
        labels, values = checked_output(scope["output"])
        assert labels
        kinds |= {type(value) for value in values}
    assert list in kinds and dict in kinds
