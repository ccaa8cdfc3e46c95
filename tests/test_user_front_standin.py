"""The user-front stand-ins: Model compiles a Pyomo builder and optimises it through
the solver front, writes itself as text and reads it back, takes adjustments and
answers questions through the language-model service; Data is its result."""
import itertools
import json
import pathlib
import subprocess
import sys

import numpy as np
import pyomo.environ as pyo
import pytest

import tovarin
from loopback_servers import answer
from tovarin.utils.utils import LanguageModelServiceError

from tovarin.optimization.Bounds import DecisionVars
from tovarin.optimization.Data import Data
from tovarin.optimization.GurobiHooks import LiveCallback
from tovarin.optimization.Model import Model
from tovarin.optimization.Solver import solver as solver_front

from progress_doubles import hooks_folder  # noqa: F401

from conftest import HANG_SECONDS

VALUES = [5, 4, 3, 2, 1]
P = {"weights": [2, 3, 4, 5, 6], "capacity": 9}


def small_knapsack(p, c):
    m = pyo.ConcreteModel()
    m.pick = pyo.Var(range(5), domain=pyo.Binary)
    m.total = pyo.Var(domain=pyo.NonNegativeReals)
    m.weight = pyo.Constraint(expr=m.total == sum(w * m.pick[i] for i, w in enumerate(p["weights"])))
    m.cap = pyo.Constraint(expr=m.total <= p["capacity"])
    m.obj = pyo.Objective(expr=sum(v * m.pick[i] for i, v in enumerate(VALUES)), sense=pyo.maximize)
    return m


def declared(p, c):
    x = DecisionVars()
    x.add_binary_vars("pick", 5)
    return x


def compiled(solver=None, **kwargs):
    model = Model("key", "knapsack", solver=solver)
    model.compile(decision_vars_func=declared, pyomo_func=small_knapsack, sense=-1, **kwargs)
    return model


def test_fields():
    model = Model("key", "name")
    assert vars(model) == {"key": "key", "model_name": "name", "solver": None, "verbose": 1, "c": {}}
    assert Model.__bases__ == (object,)


@pytest.mark.parametrize("num_solutions", [1, 3])
def test_highs_solutions(num_solutions):
    model = compiled()
    model.c = {"any": 1}
    result = model.optimize(P, num_solutions=num_solutions, time_limit=20)
    xs = result.get_list_of_x()
    assert len(xs) == num_solutions
    assert all(list(x) == ["pick"] and x["pick"].shape == (5,) for x in xs)
    assert len({tuple(x["pick"]) for x in xs}) == num_solutions
    assert result.get_c() is model.c
    assert type(result.solving_time) is float
    assert result.objective_values == result.pyomo_values
    assert list(xs[0]["pick"]) == [1.0, 1.0, 1.0, 0.0, 0.0] and result.pyomo_values[0] == pytest.approx(12)


class Recording:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return True, [], 0.25


@pytest.mark.parametrize(
    "argument, given, compiled_limit, expected",
    [(7, 8, 9, 7), (None, 8, 9, 8), (None, None, 9, 9), (None, None, None, 60)],
)
def test_time_limit_order(monkeypatch, argument, given, compiled_limit, expected):
    record = Recording()
    monkeypatch.setattr(solver_front, "solve_pyomo_model", record)
    params = {} if given is None else {"time_limit": given}
    model = compiled(time_limit=compiled_limit)
    result = model.optimize(P, num_solutions=2, time_limit=argument, solver_params=params)
    ((args, kwargs),) = record.calls
    p, c, pyomo_model, solver, get_x, sent = args
    assert p is P and c is model.c and isinstance(pyomo_model, pyo.ConcreteModel) and solver == "highs"
    assert sent == {**params, "PoolSolutions": 2, "time_limit": expected} and sent is not params
    assert params == ({} if given is None else {"time_limit": given})
    assert kwargs == {"live_callback": None}
    assert result.get_list_of_x() == [] and result.solving_time == 0.25


def test_given_pool_size_and_live_progress(monkeypatch, hooks_folder):
    record = Recording()
    monkeypatch.setattr(solver_front, "solve_pyomo_model", record)
    model = compiled(solver="gurobi")
    model.optimize(P, num_solutions=2, time_limit=5.5, solver_params={"PoolSolutions": 4}, live_progress=True)
    ((args, kwargs),) = record.calls
    assert args[5] == {"PoolSolutions": 4, "time_limit": 5.5}
    callback = kwargs["live_callback"]
    assert isinstance(callback, LiveCallback)
    assert (callback.time_limit, callback.maximize) == (5, True)
    assert callback.current_dir == str(hooks_folder.parent.parent)


def test_get_x_reads_the_declared_names(monkeypatch):
    record = Recording()
    monkeypatch.setattr(solver_front, "solve_pyomo_model", record)
    compiled().optimize(P)
    ((args, _),) = record.calls
    m, get_x = args[2], args[4]
    for i, v in enumerate([1, 0, 1, 0, 0]):
        m.pick[i].value = v
    m.total.value = 6
    x, complete = get_x(P, {}, m)
    assert list(x) == ["pick"] and x["pick"].tolist() == [1, 0, 1, 0, 0]
    assert list(complete) == ["pick", "total"] and complete["total"] == 6.0
    m.add_component("___d_0", pyo.Var(range(2)))  # a cut variable the solver left unset
    x, complete = get_x(P, {}, m)
    assert list(x) == ["pick"] and list(complete) == ["pick", "total"]
    m.total.value = None
    assert get_x(P, {}, m) == (None, None)


ERRORS = [
    (dict(pyomo_func=small_knapsack, obj_func=len), "Exactly one of 'pyomo_func' and 'obj_func' must be given."),
    (dict(), "Exactly one of 'pyomo_func' and 'obj_func' must be given."),
    (dict(pyomo_func=small_knapsack, sense=0), "'sense' must be 1 (minimise) or -1 (maximise), got 0"),
    (dict(pyomo_func=small_knapsack, sense=True), "'sense' must be 1 (minimise) or -1 (maximise), got True"),
]


@pytest.mark.parametrize("kwargs, message", ERRORS)
def test_compile_errors(reported, kwargs, message):
    model = Model("key", "name")
    with reported(message):
        model.compile(decision_vars_func=declared, **kwargs)
    assert list(vars(model)) == ["key", "model_name", "solver", "verbose", "c"]


def test_optimize_before_compile(reported):
    with reported("The model is not compiled: call compile first."):
        Model("key", "name").optimize(P)


def target_distance(p, c, x):
    return np.sum((x["pick"] - p["target"]) ** 2)


TARGET = np.array([1.0, 0.0, 1.0, 1.0, 0.0])


@pytest.mark.parametrize("sense, best, best_x", [(1, 0.0, TARGET), (-1, 5.0, 1 - TARGET)], ids=["min", "max"])
def test_an_objective_function_model_is_searched_by_the_tabu_search(sense, best, best_x):
    model = Model("key", "front_tabu")
    model.compile(decision_vars_func=declared, obj_func=target_distance, sense=sense)
    loaded = Model("key", "front_tabu")
    loaded.load_from_string(model.to_string())
    for solved in (model, loaded):
        data = solved.optimize({"target": TARGET}, num_solutions=2, time_limit=0.5)
        assert len(data.list_of_x) == 2 and data.pyomo_values[0] == best
        assert np.array_equal(data.list_of_x[0]["pick"], best_x)
        assert data.objective_values == data.pyomo_values and data.solving_time > 0


def spaced_distance(p, c, x):
    return np.sum((x["pick"] - p["the target"]) ** 2)


FALLBACK = "Objective function is not jit compatible. Fallback to pure Python.\n"


@pytest.mark.parametrize("verbose, quiet", [(1, False), (2, False), (0, True), (np.int64(0), True), (-1, True)])
def test_the_tabu_road_is_quiet_at_verbose_0(capsys, verbose, quiet):
    # A key that is no identifier: the kernel cannot be compiled, and the
    # search says so before it falls back to the pure search.
    model = Model("key", "front_tabu_quiet")
    model.compile(decision_vars_func=declared, obj_func=spaced_distance, sense=1)
    model.set_verbose(verbose)
    capsys.readouterr()
    for _ in range(2):
        data = model.optimize({"the target": TARGET}, num_solutions=2, time_limit=0.2)
        assert data.pyomo_values[0] == 0.0 and np.array_equal(data.list_of_x[0]["pick"], TARGET)
        out, err = capsys.readouterr()
        assert out == "" and (err == "" if quiet else err.endswith(FALLBACK))


def test_a_quiet_tabu_road_that_fails_shows_why(capsys):
    model = Model("key", "front_tabu_quiet")
    model.compile(decision_vars_func=declared, obj_func=spaced_distance, sense=1)
    model.set_verbose(0)
    capsys.readouterr()
    with pytest.raises(KeyError):
        model.optimize({"no target": TARGET}, num_solutions=1, time_limit=0.2)
    out, err = capsys.readouterr()
    assert out == "" and err.endswith(FALLBACK)


def blend(p, c):
    # A continuous model: Gurobi keeps no pool for it, and reads back through X.
    m = pyo.ConcreteModel()
    m.share = pyo.Var(range(2), bounds=(0, None))
    m.first = pyo.Constraint(expr=m.share[0] + 2 * m.share[1] <= 4)
    m.second = pyo.Constraint(expr=3 * m.share[0] + m.share[1] <= 6)
    m.obj = pyo.Objective(expr=m.share[0] + m.share[1], sense=pyo.maximize)
    return m


def declared_shares(p, c):
    x = DecisionVars()
    x.add_continuous_vars("share", 2, 0.0, 10.0)
    return x


@pytest.mark.parametrize("solver", ["highs", "gurobi"])
def test_a_continuous_builder_reads_back_on_every_solver(solver):
    model = Model("key", "blend", solver=solver)
    model.compile(decision_vars_func=declared_shares, pyomo_func=blend, sense=-1)
    data = model.optimize({}, num_solutions=2, time_limit=10, solver_params={"OutputFlag": 0})
    [x] = data.get_list_of_x()
    assert x["share"] == pytest.approx([1.6, 1.2]) and data.pyomo_values[0] == pytest.approx(2.8)


# A knapsack whose capacity no choice meets: the solve finds no solution.
INFEASIBLE = {**P, "capacity": -1}
NO_SOLUTION = "The {} solver found no solution (termination condition: "


@pytest.mark.parametrize("verbose, quiet", [(1, False), (0, True), (np.int64(0), True), (-1, True)])
@pytest.mark.parametrize("solver", ["highs", "gurobi"])
def test_the_builder_road_is_quiet_at_verbose_0(capsys, solver, verbose, quiet):
    model = compiled(solver=solver)
    model.set_verbose(verbose)
    capsys.readouterr()
    data = model.optimize(INFEASIBLE, num_solutions=2, time_limit=10, solver_params={"OutputFlag": 0})
    assert data.get_list_of_x() == []
    out, err = capsys.readouterr()
    assert out == "" and (err == "" if quiet else err.startswith(NO_SOLUTION.format(solver)))


def test_a_quiet_solve_that_fails_shows_what_it_held(monkeypatch, capsys):
    model = compiled()
    model.set_verbose(0)
    shown_before = []

    def failing_data(*args):
        shown_before.append(capsys.readouterr())
        raise RuntimeError("no result")

    monkeypatch.setattr(sys.modules["tovarin.optimization.Data"], "Data", failing_data)
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="no result"):
        model.optimize(INFEASIBLE, time_limit=10)
    assert [tuple(seen) for seen in shown_before] == [("", "")]
    out, err = capsys.readouterr()
    assert out == "" and err == NO_SOLUTION.format("highs") + "infeasible).\n"


def test_the_docstrings_say_what_the_model_does():
    for text in (Model.__doc__, Model.compile.__doc__, Model.optimize.__doc__, Model.__init__.__doc__):
        assert "tabu search" in text and "lacks" not in text and "no tabu" not in text.lower()
    assert "NotImplementedError" not in Model.optimize.__doc__
    assert "At 0" in Model.set_verbose.__doc__


def test_a_declared_name_the_model_lacks(reported, monkeypatch):
    record = Recording()
    monkeypatch.setattr(solver_front, "solve_pyomo_model", record)

    def more(p, c):
        x = declared(p, c)
        x.add_binary_vars("extra", 2)
        return x

    model = Model("key", "name")
    model.compile(decision_vars_func=more, pyomo_func=small_knapsack)
    with reported("Declared variable 'extra' is not a variable of the Pyomo model."):
        model.optimize(P)
    assert record.calls == []


def test_data_without_timing():
    xs = [{"a": 1}]
    d = Data({"p": 1}, list_of_x=xs, pyomo_values=(3.0,))
    assert not hasattr(d, "solving_time")
    assert d.get_list_of_x() is d.list_of_x and d.list_of_x == xs and d.list_of_x is not xs
    assert d.c is None and d.get_c() is None
    assert d.pyomo_values == [3.0] and d.objective_values == [3.0]
    assert Data(1).get_list_of_x() == [] and Data.__bases__ == (object,)
    c = {}
    assert Data(1, c, objective_values=(1, 2), solving_time=0.5).get_c() is c


def test_the_stand_ins_load_nothing_heavy():
    from conftest import run_python

    code = (
        "import sys\nimport tovarin.optimization.Model, tovarin.optimization.Data\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in "
        "('torch', 'numpy', 'pandas', 'pyomo', 'gurobipy', 'matplotlib')))"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"


# ---- the solution a user chose, and datasets of such runs ------------------------------------------------

def three_solutions(p=None):
    return Data(p if p is not None else {"n": 3}, {}, [{"x": 0}, {"x": 1}, {"x": 2}], [0.0, 1.0, 2.0])


def test_get_p_gives_a_new_dict():
    import numpy as np
    import pandas as pd

    weights = np.arange(3)
    p = {"w": weights, "n": 3}
    got = three_solutions(p).get_p()
    assert got == p and got is not p and got["w"] is weights
    assert three_solutions(pd.Series({"a": 1, "b": 2})).get_p() == {"a": 1, "b": 2}
    nested = three_solutions({"m": [[1, 2], [3, 4]]}).get_p()["m"]
    assert isinstance(nested, np.ndarray) and nested.shape == (2, 2)


@pytest.mark.parametrize("index, accepted", [(0, True), ("np2", True), (3, False), (-1, False), (1.0, False),
                                             (True, False)])
def test_set_chosen_idx(reported, index, accepted):
    import numpy as np

    data = three_solutions()
    value = np.int64(2) if index == "np2" else index
    if accepted:
        data.set_chosen_idx(value)
        assert data.chosen_idx == int(value) and type(data.chosen_idx) is int
        return
    with reported("'chosen_idx' must be an int in [0, 3), but got " + str(value)):
        data.set_chosen_idx(value)
    assert data.chosen_idx is None


def test_get_chosen_x(reported):
    data = three_solutions()
    with reported("No solution has been chosen yet: call set_chosen_idx first."):
        data.get_chosen_x()
    data.set_chosen_idx(1)
    assert data.get_chosen_x() is data.list_of_x[1]


def test_dataset_tables(reported):
    import numpy as np

    from tovarin.optimization.Data import Dataset

    dataset = Dataset()
    with reported("'data' must be a Data object, but got type <class 'int'>"):
        dataset.append(5)
    assert dataset.data == []
    assert dataset.get_P().shape == (0, 0) and dataset.get_X().shape == (0, 0)
    for k in range(2):
        data = Data({"w": np.arange(3) + k, "n": k}, {}, [{"x": np.zeros(2)}, {"x": np.ones(2) * k}], [0.0, 1.0])
        data.set_chosen_idx(1)
        dataset.append(data)
    P, X = dataset.get_P(), dataset.get_X()
    assert list(P.index) == [0, 1] and list(X.index) == [0, 1] and list(P.columns) == ["w", "n"]
    assert isinstance(P.at[1, "w"], np.ndarray) and P.at[1, "w"].tolist() == [1, 2, 3]
    assert X.at[1, "x"].tolist() == [1.0, 1.0]
    dataset.append(three_solutions())
    with reported("No solution has been chosen yet: call set_chosen_idx first."):
        dataset.get_X()


def test_the_package_top_exports_dataset():
    import tovarin
    from tovarin.optimization.Data import Dataset

    assert tovarin.Dataset is Dataset


# ---- text, adjustments and questions ------------------------------------------------------

_settings = (pathlib.Path(__file__).resolve().parents[1] / "src" / "bind" / "settings" / "settings.hpp").read_text()
MODEL_ID = _settings.split('MODEL_ID = "')[1].split('"')[0]
UNCOMPILED = ('{"model_name": "m", "kind": null, "solver": null, "sense": null, "time_limit": null, "c": {}, '
              '"sources": {}, "data_bridge": null, "adjustments": []}')
FIX_FIRST = '{"fix": [{"var": "pick", "index": 0, "value": 0}]}'


def valued_knapsack(p, c):
    m = pyo.ConcreteModel()
    m.pick = pyo.Var(range(5), domain=pyo.Binary)
    m.cap = pyo.Constraint(expr=sum(w * m.pick[i] for i, w in enumerate(p["weights"])) <= p["capacity"])
    m.obj = pyo.Objective(expr=sum(float(v) * m.pick[i] for i, v in enumerate(c["values"])), sense=pyo.maximize)
    return m


def builder_model(key="model-key"):
    model = Model(key, "knapsack")
    model.c = {"values": np.array([5, 4, 3, 2, 1]), "scale": np.float64(1.5)}
    model.compile(decision_vars_func=declared, pyomo_func=valued_knapsack, sense=-1, time_limit=20)
    return model


def picks(result):
    return [x["pick"].tolist() for x in result.list_of_x]


def test_uncompiled_text_and_fields():
    model = Model("secret-key", "m")
    assert model.to_string() == UNCOMPILED
    assert (model.get_key(), model.get_model_name()) == ("secret-key", "m")


def test_builder_text_round_trip(tmp_path):
    model = builder_model()
    text = model.to_string()
    fields = json.loads(text)
    assert list(fields) == ["model_name", "kind", "solver", "sense", "time_limit", "c", "sources", "data_bridge",
                            "adjustments"]
    assert fields["kind"] == "builder" and list(fields["sources"]) == ["decision_vars_func", "pyomo_func"]
    assert "model-key" not in text
    loaded = Model("other-key", "placeholder")
    loaded.verbose = 2
    loaded.load_from_string(text)
    assert (loaded.key, loaded.verbose, loaded.model_name) == ("other-key", 2, "knapsack")
    assert loaded.c["values"].dtype == model.c["values"].dtype and loaded.c["values"].tolist() == [5, 4, 3, 2, 1]
    assert loaded.c["scale"] == 1.5
    assert loaded.to_string() == text
    assert picks(loaded.optimize(P, num_solutions=1)) == picks(model.optimize(P, num_solutions=1))
    model.save(str(tmp_path / "m.tovarin_model"))
    again = Model("k", "x")
    again.load(str(tmp_path / "m.tovarin_model"))
    assert again.to_string() == text


def isolated(code, cwd):
    """Runs code in an isolated child (-I) that finds only this build of the package."""
    root = str(pathlib.Path(tovarin.__file__).resolve().parents[1])
    prelude = f"import sys\nsys.path.insert(0, {root!r})\n"
    return subprocess.run([sys.executable, "-I", "-c", prelude + code], capture_output=True, text=True, cwd=cwd,
                          timeout=HANG_SECONDS)


def test_a_loaded_text_solves_where_the_functions_cannot_be_imported(tmp_path):
    model = builder_model()
    path = tmp_path / "m.tovarin_model"
    model.save(str(path))
    expected = picks(model.optimize(P, num_solutions=1))
    child = isolated(
        "from tovarin.optimization.Model import Model\n"
        f"m = Model('k', 'x'); m.load({str(path)!r})\n"
        f"print([x['pick'].tolist() for x in m.optimize({P!r}, num_solutions=1).list_of_x])\n", tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"{expected}\n"


def announcing_vars(p, c):
    print("decision variables built")
    x = DecisionVars()
    x.add_binary_vars("pick", 5)
    return x


def test_nothing_runs_at_load(capsys):
    model = Model("k", "knapsack")
    model.c = {"values": np.array([5, 4, 3, 2, 1])}
    model.compile(decision_vars_func=announcing_vars, pyomo_func=valued_knapsack, sense=-1)
    text = model.to_string()
    capsys.readouterr()
    loaded = Model("k", "x")
    loaded.load_from_string(text)
    assert capsys.readouterr().out == ""
    loaded.optimize(P, num_solutions=1)
    assert "decision variables built" in capsys.readouterr().out


def without(member):
    fields = json.loads(UNCOMPILED)
    del fields[member]
    return json.dumps(fields)


def with_member(member, value):
    fields = json.loads(UNCOMPILED)
    fields[member] = value
    return json.dumps(fields)


@pytest.mark.parametrize(
    "text",
    ["not json", "[]", without("c"), without("adjustments"), with_member("model_name", 5),
     with_member("kind", "magic"), with_member("sources", {"pyomo_func": "def f(p, c): pass"}),
     with_member("c", {"a": {"__ndarray__": [1], "dtype": "O"}}), with_member("adjustments", [{"var": 1}])],
)
def test_bad_texts_change_nothing(text):
    model = builder_model()
    before = model.to_string()
    with pytest.raises(ValueError):
        model.load_from_string(text)
    assert model.to_string() == before and model.model_name == "knapsack"


def test_a_function_without_source():
    model = Model("k", "m")
    model.compile(decision_vars_func=declared, pyomo_func=lambda p, c: valued_knapsack(p, c))
    with pytest.raises(ValueError) as caught:
        model.to_string()
    assert str(caught.value) == "This model cannot be turned into text: the source of 'pyomo_func' is not available."


def fenced(body):
    return answer(f"Here you are:\n```json\n{body}\n```\nDone.")


def test_adjustment(language_service):
    language_service.reply(fenced(FIX_FIRST))
    model = builder_model()
    model.adjust_model("Never pick the first item.")
    assert model.adjustments == [{"var": "pick", "index": 0, "value": 0}]
    (request,) = language_service.requests
    assert request.headers["Authorization"] == "Bearer model-key"
    assert request.json["model"] == MODEL_ID and request.json["temperature"] == 0.2 and request.json["top_p"] == 0.95
    assert "Never pick the first item." in request.json["prompt"] and "def valued_knapsack" in request.json["prompt"]
    assert b"model-key" not in request.body
    result = model.optimize(P, num_solutions=3)
    assert result.list_of_x and all(x["pick"][0] == 0 for x in result.list_of_x)
    loaded = Model("k", "x")
    loaded.load_from_string(model.to_string())
    assert all(x["pick"][0] == 0 for x in loaded.optimize(P, num_solutions=2).list_of_x)


@pytest.mark.parametrize(
    "reply",
    [answer("no block at all"), fenced("not json"), fenced('{"fix": []}'),
     fenced('{"fix": [{"var": "pick", "index": 0, "value": 0}], "also": 1}'),
     fenced('{"fix": [{"var": "pick", "index": "0", "value": 0}]}')],
)
def test_answers_that_are_no_adjustment(language_service, reply):
    language_service.reply(reply)
    model = builder_model()
    with pytest.raises(ValueError) as caught:
        model.adjust_model("anything")
    assert str(caught.value) == "The language model's answer is not a valid adjustment."
    assert model.adjustments == []


def test_no_service(monkeypatch):
    monkeypatch.delenv("TOVARIN_LLM_URL", raising=False)
    model = builder_model()
    with pytest.raises(LanguageModelServiceError):
        model.adjust_model("anything")
    assert model.adjustments == []


@pytest.mark.parametrize(
    "make, request_, message",
    [(lambda: Model("k", "m"), "x", "Only a compiled model that is solved through Pyomo can be adjusted."),
     (builder_model, 5, "'request' must be a string, but got type <class 'int'>")],
)
def test_adjustment_refusals(reported, make, request_, message):
    model = make()
    with reported(message):
        model.adjust_model(request_)


def test_an_adjustment_naming_nothing(language_service):
    language_service.reply(fenced('{"fix": [{"var": "nope", "index": [1, 2], "value": 1}]}'))
    model = builder_model()
    model.adjust_model("x")
    with pytest.raises(ValueError) as caught:
        model.optimize(P)
    assert str(caught.value) == "The adjustment names nope [1, 2], which this model does not have."


def test_ask(language_service, tmp_path):
    language_service.reply(answer("  The answer, unchanged.\n"))
    summary = tmp_path / "summary.txt"
    summary.write_text("summary line")
    model = builder_model()
    data = Data(P, {}, [{"pick": np.zeros(5)}], [7.0])
    result = model._Model__ask(data, {"spread": 1, "cost": 2}, "user: why?", str(summary), "because")
    assert result == "  The answer, unchanged.\n"
    (request,) = language_service.requests
    prompt = request.json["prompt"]
    for part in ("user: why?", "because", "['spread', 'cost']", "summary line", "[7.0]"):
        assert part in prompt
    assert request.json["model"] == MODEL_ID and b"model-key" not in request.body


# ---- a model learned from data ---------------------------------------------------------------

BITS = 6
ALL_BITS = np.array(list(itertools.product([0, 1], repeat=BITS)))
LEARNING = {"nEpochs": 10, "val_freq": 5, "nHiddens": [16], "batchSize": 32, "lr": 0.01, "train_val_split": 0.8}
POOL = {"PoolSearchMode": 2, "time_limit": 10, "OutputFlag": 0, "PreQLinearize": 0}


def pair_bits(p, c):
    # Captured as source without the module's globals: no constant of this file.
    x = DecisionVars()
    x.add_binary_vars("x", 6)
    return x


def pair_value(p, c, x):
    import numpy as np

    v, b = np.asarray(p["v"], dtype=float), np.asarray(x["x"], dtype=float)
    return float(v @ b - 2 * np.sum(b[0::2] * b[1::2]))


def best_bits(p):
    v = np.asarray(p["v"], dtype=float)
    values = ALL_BITS @ v - 2 * np.sum(ALL_BITS[:, 0::2] * ALL_BITS[:, 1::2], axis=1)
    return {"x": ALL_BITS[np.argmax(values)].copy()}


@pytest.fixture(scope="module")
def learned():
    import pandas as pd
    import torch

    torch.set_num_threads(1)
    np.random.seed(0)
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    instances = [{"v": rng.uniform(-1, 1, BITS)} for _ in range(205)]
    model = Model("model-key", "learned")
    model.verbose = 0
    model.compile(decision_vars_func=pair_bits, obj_func=pair_value, sense=-1, P=pd.DataFrame(instances[:200]),
                  X=pd.DataFrame([best_bits(p) for p in instances[:200]]), params=dict(LEARNING))
    return model, instances[200:]


@pytest.mark.parametrize(
    "kwargs, message",
    [(dict(obj_func=pair_value, P="P"), "'P' and 'X' must be given together."),
     (dict(obj_func=pair_value, X="X"), "'P' and 'X' must be given together."),
     (dict(pyomo_func=valued_knapsack, P="P", X="X"),
      "A model learned from 'P' and 'X' needs 'obj_func' and no 'pyomo_func'."),
     (dict(pyomo_func=valued_knapsack, obj_func=pair_value, P="P", X="X"),
      "A model learned from 'P' and 'X' needs 'obj_func' and no 'pyomo_func'.")],
)
def test_learned_compile_refusals(reported, kwargs, message):
    model = Model("key", "name")
    with reported(message):
        model.compile(decision_vars_func=pair_bits, **kwargs)
    assert list(vars(model)) == ["key", "model_name", "solver", "verbose", "c"]


def test_learned_solutions(learned, tmp_path):
    model, held_out = learned
    p = held_out[0]
    result = model.optimize(p, num_solutions=3, solver_params=dict(POOL))
    assert len(result.list_of_x) == 3
    assert result.objective_values == [pair_value(p, {}, x) for x in result.list_of_x]
    text = model.to_string()
    assert json.loads(text)["kind"] == "learned" and "model-key" not in text
    path = tmp_path / "learned.tovarin_model"
    model.save(str(path))
    child = isolated(
        "import numpy as np\nfrom tovarin.optimization.Model import Model\n"
        f"m = Model('k', 'x'); m.verbose = 0; m.load({str(path)!r})\n"
        f"p = {{'v': np.array({p['v'].tolist()!r})}}\n"
        f"print([x['x'].tolist() for x in m.optimize(p, num_solutions=3, solver_params={POOL!r}).list_of_x])\n",
        tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == str([x["x"].tolist() for x in result.list_of_x])


@pytest.mark.parametrize("verbose, quiet", [(1, False), (0, True)])
def test_the_learned_road_is_quiet_at_verbose_0(learned, capsys, verbose, quiet):
    trained, held_out = learned
    model = Model("model-key", "quiet")
    model.verbose = verbose
    model.load_from_string(trained.to_string())
    p = held_out[0]
    built = model.data_bridge.get_pyomo_model(p, model.c, {})
    objective = next(built.component_data_objects(pyo.Objective, active=True))
    # No solution is better than this cutoff: Gurobi ends without one.
    cutoff = 1e9 if objective.sense == pyo.maximize else -1e9
    capsys.readouterr()
    data = model.optimize(p, num_solutions=2, solver_params={**POOL, "Cutoff": cutoff})
    assert data.get_list_of_x() == []
    out, err = capsys.readouterr()
    assert out == "" and (err == "" if quiet else err.startswith(NO_SOLUTION.format("gurobi")))


def test_learned_adjustment(learned, language_service):
    model, held_out = learned
    adjusted = Model("model-key", "adjusted")
    adjusted.verbose = 0
    adjusted.load_from_string(model.to_string())
    language_service.reply(fenced('{"fix": [{"var": "binary_aux", "index": 0, "value": 0}]}'))
    adjusted.adjust_model("Never pick element 0.")
    assert "binary_aux[i]" in language_service.requests[0].json["prompt"]
    for p in held_out:
        assert all(x["x"][0] == 0 for x in adjusted.optimize(p, num_solutions=2, solver_params=dict(POOL)).list_of_x)
# ---- the real-world value, the verbosity and whole-number read-back --------------------------------------------

def test_real_world_value():
    import numpy as np

    data = three_solutions()
    assert data.rw_obj_value is None and list(vars(data))[-2:] == ["chosen_idx", "rw_obj_value"]
    assert data.set_rw_obj_value(np.float64(2.5)) is None
    assert data.rw_obj_value == 2.5 and type(data.rw_obj_value) is float
    data.set_rw_obj_value(v=3)
    assert data.rw_obj_value == 3.0 and type(data.rw_obj_value) is float
    with pytest.raises(ValueError):
        data.set_rw_obj_value("x")
    assert data.rw_obj_value == 3.0


@pytest.mark.parametrize("value", [0, "np2", True])
def test_set_verbose(value):
    import numpy as np

    model = Model("key", "name")
    v = np.int64(2) if value == "np2" else value
    assert model.set_verbose(v) is None
    assert model.verbose is v


@pytest.mark.parametrize("value", ["1", 1.0, None])
def test_set_verbose_refuses(reported, value):
    model = Model("key", "name")
    with reported("'verbose' must be an int, but got type " + str(type(value))):
        model.set_verbose(value)
    assert model.verbose == 1


def whole_number_model(p, c):
    m = pyo.ConcreteModel()
    m.b = pyo.Var(range(2), domain=pyo.Binary)
    m.n = pyo.Var(range(2), domain=pyo.Integers)
    m.k = pyo.Var(domain=pyo.Integers)
    m.y = pyo.Var(range(1), domain=pyo.Reals)
    m.obj = pyo.Objective(expr=m.k)
    return m


def whole_number_vars(p, c):
    x = DecisionVars()
    x.add_binary_vars("b", 2)
    x.add_integer_vars("n", 2, -5, 5)
    x.add_integer_vars("k", 1, 0, 5)
    x.add_continuous_vars("y", 1, 0.0, 2.0)
    return x


def test_whole_numbers_read_back(monkeypatch):
    import numpy as np

    record = Recording()
    monkeypatch.setattr(solver_front, "solve_pyomo_model", record)
    model = Model("key", "name")
    model.compile(decision_vars_func=whole_number_vars, pyomo_func=whole_number_model)
    model.optimize(P)
    ((args, _),) = record.calls
    m, get_x = args[2], args[4]
    m.b[0].value, m.b[1].value = 0.9999999, 0.6
    m.n[0].value, m.n[1].value = 2.000004, -1e-7
    m.k.value = 3.000001
    m.y[0].value = 0.9999999
    x, complete = get_x(P, {}, m)
    assert x["b"].tolist() == [1.0, 0.6] and x["b"].dtype == np.float64
    assert x["n"].tolist() == [2.0, 0.0] and not np.signbit(x["n"][1])
    assert x["k"] == 3.0 and type(x["k"]) is float
    assert x["y"].tolist() == [0.9999999]
    assert complete["b"].tolist() == [0.9999999, 0.6] and complete["k"] == 3.000001
