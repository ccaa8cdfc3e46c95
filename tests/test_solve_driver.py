import logging
import os
import textwrap

import gurobipy
import numpy as np
import pyomo.environ as pyo
import pytest
from pyomo.opt import SolverStatus, TerminationCondition

import tovarin.optimization.Solver.solver as solver
from conftest import run_python, run_pythons
from source_support import user_folder  # noqa: F401  (fixture)
from solver_doubles import (
    FakeFactory,
    FakeGurobiModel,
    FakePersistent,
    components,
    get_x_knapsack,
    knapsack,
    results,
)

TOO_LARGE = "a model larger than the size-limited licence allows, GurobiError 10010"
GUROBI_QUIET = {"OutputFlag": 0}
SERVED = "The solvers are 'gurobi', 'highs', 'scip', 'couenne', 'bonmin', 'ipopt'."
TIME_LIMIT_REFUSED = "'time_limit' must be a finite int or float greater than 0, but got "
UNKNOWN_KEYS = ("'solver_params' keys that no solver reads are ignored: {}. Known keys: 'PoolSolutions', "
                "'PoolSearchMode', 'time_limit', 'FeasibilityTol', 'OutputFlag' and Gurobi's own parameter names.\n")


@pytest.fixture
def loud_pyomo():
    """The "pyomo" logger at its usual level, to see the front quieten it."""
    logging.getLogger("pyomo").setLevel(logging.WARNING)


def pyomo_quiet():
    return logging.getLogger("pyomo").level == logging.CRITICAL


# ---------------------------------------------------------------- front door


class Named(str):
    pass


@pytest.mark.parametrize("name", ["gurobi", "nope", "highs"])
@pytest.mark.parametrize("text", ["model", Named("model")], ids=["str", "str subclass"])
def test_a_str_model_gives_the_fixed_answer(monkeypatch, shown, name, text):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    monkeypatch.setattr(solver.pyo, "SolverFactory", factory)
    assert solver.solve_pyomo_model({}, {}, text, name, None, {"time_limit": 1}) == (False, [], 0.1)
    assert shown() == f"return value must be a pyomo model, but got type {type(text)}\n"
    assert factory.calls == []


@pytest.mark.parametrize("name", ["tovarin", "Gurobi", "HIGHS", "cbc", "", 5, "scip "])
def test_unknown_solver_names_are_refused(monkeypatch, reported, name):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    monkeypatch.setattr(solver.pyo, "SolverFactory", factory)
    model = knapsack()
    before = components(model)
    with reported(f"Solver {name!r} not available. {SERVED}"):
        solver.solve_pyomo_model({}, {}, model, name, get_x_knapsack, {"time_limit": 1})
    assert factory.calls == [] and components(model) == before


@pytest.mark.parametrize("params", [None, [("time_limit", 1)], "time_limit"], ids=repr)
@pytest.mark.parametrize("name", ["gurobi", "highs"])
def test_solver_params_must_be_a_dict(monkeypatch, reported, name, params):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    monkeypatch.setattr(solver.pyo, "SolverFactory", factory)
    with reported(f"'solver_params' must be a dict, but got type {type(params)}"):
        solver.solve_pyomo_model({}, {}, knapsack(), name, get_x_knapsack, params)
    assert factory.calls == []


# A fresh interpreter for each case: the keys named are remembered for the
# process. Each call's lines on stderr end with a line "--".
SOLVES_IN_A_CHILD = """
import sys, threading
sys.path.insert(0, {tests!r})
from solver_doubles import get_x_knapsack, knapsack
import tovarin.optimization.Solver.solver as solver

def solve(params):
    optimal, solutions, _ = solver.solve_pyomo_model({{}}, {{}}, knapsack(), {name!r}, get_x_knapsack, params)
    # One write: threads solving at once never run their lines together.
    sys.stdout.write(f"{{optimal}} {{[s[2] for s in solutions]}}\\n")
    sys.stdout.flush()

for params in {calls!r}:
    solve(params)
    print("--", file=sys.stderr, flush=True)
"""


def child_code(name, calls):
    return SOLVES_IN_A_CHILD.format(tests=os.path.dirname(__file__), name=name, calls=calls)


def lines_of_each_call(child):
    assert child.returncode == 0, child.stderr
    return child.stderr.split("--\n")[:-1]


@pytest.mark.parametrize("name", ["gurobi", "highs", "scip"])
def test_unknown_keys_are_named_and_ignored(name):
    params = {**GUROBI_QUIET, "time_limit": 10, "timelimit": 5, 3: "x", "PreQLinearize": 0}
    child = run_python(child_code(name, [params]))
    assert lines_of_each_call(child) == [UNKNOWN_KEYS.format("'timelimit' (did you mean 'time_limit'?), 3")]
    assert child.stdout == "True [219]\n"


def named(keys):
    return UNKNOWN_KEYS.format(keys) if keys else ""


@pytest.mark.parametrize(
    "calls, shown",
    [
        pytest.param([{"colour": 1}, {"colour": 1}], ["'colour'", None], id="named once across two calls"),
        pytest.param([{"colour": 1, 3: "x"}, {3: "x", "flavour": 2, "colour": 1}], ["'colour', 3", "'flavour'"],
                     id="a second unknown key named alone"),
        pytest.param([{"time_limt": 1}, {"time_limt": 1, "Time_Limit": 1}],
                     ["'time_limt' (did you mean 'time_limit'?)", "'Time_Limit' (did you mean 'time_limit'?)"],
                     id="the nearest known key suggested"),
        pytest.param([{"threds": 2, "poolsolution": 3, "timelimit": 1}],
                     ["'threds' (did you mean 'Threads'?), 'poolsolution' (did you mean 'PoolSolutions'?), "
                      "'timelimit' (did you mean 'time_limit'?)"],
                     id="the front's keys before Gurobi's names"),
        pytest.param([{"colour": 1, "my_own_setting": True}], ["'colour', 'my_own_setting'"],
                     id="no suggestion for a far key"),
    ],
)
def test_each_unknown_key_is_named_once_per_process(calls, shown):
    child = run_python(child_code("highs", [{"time_limit": 10, **params} for params in calls]))
    assert lines_of_each_call(child) == [named(keys) for keys in shown]
    assert child.stdout == "True [219]\n" * len(calls)


THREADS_PASSING_ONE_KEY = """
# Threads switch at every chance, so that one comes between another's look
# at the keys named and its note of its own.
sys.setswitchinterval(1e-6)
start = threading.Barrier(8)

def solve_at_once():
    start.wait()
    solve({"time_limit": 10, "colour": 1})

threads = [threading.Thread(target=solve_at_once) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


def test_threads_passing_one_unknown_key_name_it_once():
    code = child_code("highs", []) + THREADS_PASSING_ONE_KEY
    for child in run_pythons([code] * 3):
        assert (child.returncode, child.stderr) == (0, named("'colour'")), child.stderr
        assert child.stdout == "True [219]\n" * 8


@pytest.mark.parametrize("name", ["highs", "scip", "ipopt", "couenne"])
def test_a_missing_time_limit_is_named(monkeypatch, reported, name):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    with reported(TIME_LIMIT_REFUSED + "no 'time_limit' in 'solver_params'"):
        solver.solve_pyomo_model({}, {}, knapsack(), name, get_x_knapsack, {"PoolSolutions": 2})
    assert factory.calls == []


@pytest.mark.parametrize("count", [5, 9])
def test_wrong_number_of_arguments(count):
    with pytest.raises(TypeError):
        solver.solve_pyomo_model(*range(count))


def test_arguments_by_keyword():
    optimal, solutions, _ = solver.solve_pyomo_model(
        solver_params={"time_limit": 10}, get_x=get_x_knapsack, solver="highs", pyomo_model=knapsack(), c={}, p={},
        live_callback=None, analyzer_callback=None,
    )
    assert (optimal, [s[2] for s in solutions]) == (True, [219])


# ---------------------------------------------------------------- Gurobi, real


def gurobi(model, params, get_x=get_x_knapsack, **callbacks):
    return solver.solve_pyomo_model({}, {}, model, "gurobi", get_x, {**GUROBI_QUIET, **params}, **callbacks)


def test_gurobi_pool_gives_the_three_best(loud_pyomo):
    optimal, solutions, t = gurobi(knapsack(), {"PoolSolutions": 3, "PoolSearchMode": 2, "time_limit": 10})
    assert optimal is True and isinstance(t, float)
    assert [s[2] for s in solutions] == [219, 208, 203]
    assert all(type(s[2]) is int for s in solutions)
    assert len({s[0]["x"] for s in solutions}) == 3
    assert pyomo_quiet()


def test_gurobi_pool_size_as_a_float():
    _, solutions, _ = gurobi(knapsack(), {"PoolSolutions": 5.0, "PoolSearchMode": 2})
    assert [s[2] for s in solutions] == [219, 208, 203, 202, 201]


def test_gurobi_without_pool_size_gives_one_solution():
    optimal, solutions, _ = gurobi(knapsack(), {"PoolSearchMode": 2})
    assert optimal is True and [s[2] for s in solutions] == [219]


@pytest.mark.parametrize("callback", [False, True])
def test_gurobi_infeasible_model(shown, callback):
    m = knapsack()
    m.impossible = pyo.Constraint(expr=m.x[0] + m.x[1] >= 3)
    callbacks = {"live_callback": Recorder()} if callback else {}
    optimal, solutions, t = gurobi(m, {"PoolSolutions": 3}, **callbacks)
    assert (optimal, solutions) == (False, []) and isinstance(t, float)
    assert shown() == "The gurobi solver found no solution (termination condition: infeasible).\n"


def test_gurobi_unbounded_model_gives_no_solution(shown):
    m = pyo.ConcreteModel()
    m.n = pyo.Var(domain=pyo.Integers)
    m.o = pyo.Objective(expr=m.n)
    optimal, solutions, _ = gurobi(m, {"PoolSolutions": 2}, lambda p, c, g, o: ({"n": 1}, None))
    assert (optimal, solutions) == (False, [])
    assert shown() in ("The gurobi solver found no solution (termination condition: unbounded).\n",
                       "The gurobi solver found no solution (termination condition: infeasibleOrUnbounded).\n")


def pair_model():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Binary)
    m.y = pyo.Var(domain=pyo.Binary)
    m.c = pyo.Constraint(expr=m.x + m.y <= 1)
    m.o = pyo.Objective(expr=2 * m.x + m.y, sense=pyo.maximize)
    return m


def pair_read(p, c, gurobi_model, opt):
    to_gurobi = opt._pyomo_var_to_solver_var_map
    model = opt._pyomo_model
    return {"x": round(to_gurobi[model.x].Xn), "y": round(to_gurobi[model.y].Xn)}, "complete"


class Recorder:
    def __init__(self):
        self.calls = 0

    def __call__(self, model, where):
        self.calls += 1


def test_gurobi_pool_holds_every_assignment_of_a_small_model():
    optimal, solutions, _ = gurobi(pair_model(), {"PoolSolutions": 5, "PoolSearchMode": 2}, pair_read)
    assert optimal is True
    assert solutions == [({"x": 1, "y": 0}, "complete", 2), ({"x": 0, "y": 1}, "complete", 1),
                         ({"x": 0, "y": 0}, "complete", 0)]


def test_gurobi_callback_variant_gives_floats(loud_pyomo):
    live = Recorder()
    optimal, solutions, _ = gurobi(pair_model(), {"PoolSolutions": 5, "PoolSearchMode": 2}, pair_read,
                                   live_callback=live)
    assert optimal is True
    assert [(s[0], s[2]) for s in solutions] == [({"x": 1, "y": 0}, 2.0), ({"x": 0, "y": 1}, 1.0),
                                                 ({"x": 0, "y": 0}, 0.0)]
    assert all(type(s[2]) is float for s in solutions)
    assert live.calls > 0 and pyomo_quiet()


def test_gurobi_with_both_callbacks_calls_only_the_analyzer():
    live, analyzer = Recorder(), Recorder()
    gurobi(pair_model(), {"PoolSolutions": 5, "PoolSearchMode": 2}, pair_read, live_callback=live,
           analyzer_callback=analyzer)
    assert analyzer.calls > 0 and live.calls == 0


def test_gurobi_reports_a_get_x_failure_with_its_traceback(capsys):
    def broken(p, c, gurobi_model, opt):
        raise ValueError("my read failed")

    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        gurobi(knapsack(), {"PoolSolutions": 3, "PoolSearchMode": 2}, broken)
    assert type(caught.value) is Exception and caught.value.args == ("InternalErrorForwarding",)
    err = capsys.readouterr().err
    assert err.startswith("get_x failed on a solution of the gurobi solver:\nTraceback (most recent call last):\n")
    assert 'raise ValueError("my read failed")' in err and err.endswith("ValueError: my read failed\n")
    assert err.count("Traceback") == 1


@pytest.mark.parametrize("limit", [float("nan"), float("inf"), "30", 0, -1, True, None], ids=repr)
def test_gurobi_time_limit_is_checked_like_the_others(persistent, reported, limit):
    opt = persistent(FakeGurobiModel())
    with reported(TIME_LIMIT_REFUSED + repr(limit)):
        solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {"time_limit": limit})
    assert opt.calls == [] and opt.options == {}


@pytest.mark.parametrize("limit, given", [(np.int64(30), 30), (np.float32(7.5), 7.5), (1e308, 1e20), (10**400, 1e20)],
                         ids=repr)
def test_gurobi_takes_numpy_limits_and_clamps_huge_ones(persistent, limit, given):
    opt = persistent(FakeGurobiModel())
    solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {"time_limit": limit})
    assert opt.options["TimeLimit"] == given and type(opt.options["TimeLimit"]) is type(given)


def test_gurobi_parameters_by_their_own_names_reach_this_solve_only(persistent):
    opt = persistent(FakeGurobiModel())
    model = one_var_model(1)
    model.gurobi_params = {"PreQLinearize": 0, "MIPFocus": 1, "Unknown": 3}
    params = {"time_limit": 5, "MIPFocus": 2, "Threads": 1}
    solver.solve_pyomo_model({}, {}, model, "gurobi", numbered, params)
    assert opt.options == {"LogToConsole": 0, "PreQLinearize": 0, "MIPFocus": 2, "TimeLimit": 5, "Threads": 1}
    assert gurobipy.getParamInfo("PreQLinearize")[2] == -1


def test_gurobi_solves_with_the_parameters_given(shown):
    model = knapsack()
    model.gurobi_params = {"PreQLinearize": 0}
    _, solutions, _ = gurobi(model, {"PoolSolutions": 3, "PoolSearchMode": 2, "time_limit": 10, "Threads": 1})
    assert [s[2] for s in solutions] == [219, 208, 203] and shown() == ""


def ring(n):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(n), domain=pyo.Binary)
    m.c = pyo.Constraint(range(n), rule=lambda m, i: m.x[i] + m.x[(i + 1) % n] <= 1)
    m.o = pyo.Objective(expr=sum(m.x.values()), sense=pyo.maximize)
    return m


def test_gurobi_licence_limit_is_reported_with_the_solvers_that_can(reported):
    with reported(f"The gurobi solver cannot take this model ({TOO_LARGE}); of the installed solvers, highs and "
                  "scip can."):
        gurobi(ring(2001), {}, lambda p, c, g, o: ({"n": 1}, None))


def test_gurobi_refuses_nonlinear_expressions(reported):
    model = knapsack()
    model.o.deactivate()
    model.curved = pyo.Objective(expr=pyo.exp(model.x[0]))
    with reported("The gurobi solver cannot take nonlinear expressions; of the installed solvers, scip can."):
        gurobi(model, {}, get_x_knapsack)


def test_gurobi_solves_at_the_licence_limit():
    optimal, solutions, _ = gurobi(ring(2000), {}, lambda p, c, g, o: ({"n": 1}, None))
    assert (optimal, solutions) == (True, [({"n": 1}, None, 1000)])


# ---------------------------------------------------------------- Gurobi, fake persistent object


@pytest.fixture
def persistent(monkeypatch):
    """Installs a fake persistent object built from the given model and results."""

    def install(gurobi_model, results_=None):
        opt = FakePersistent(gurobi_model, results_)
        made = []

        def factory(name, **given):
            made.append(name)
            opt.given = given
            return opt

        monkeypatch.setattr(solver.pyo, "SolverFactory", factory)
        opt.made = made
        return opt

    return install


def one_var_model(value):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(initialize=value)
    m.o = pyo.Objective(expr=m.x)
    return m


def numbered(p, c, gurobi_model, opt):
    return {"n": gurobi_model.number}, None


def test_gurobi_options_in_their_fixed_order(persistent):
    values = {k: object() for k in ("OutputFlag", "time_limit", "PoolSolutions", "FeasibilityTol", "PoolSearchMode")}
    values["time_limit"] = 12.5
    values["PoolSolutions"] = 1
    values["FeasibilityTol"] = float("1e-6")  # read by the snap too
    opt = persistent(FakeGurobiModel())
    solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, values)
    # An environment of its own, started with the console log off.
    assert opt.made == ["gurobi_persistent"] and opt.given == {"manage_env": True}
    assert list(opt.options) == ["LogToConsole", "PoolSearchMode", "PoolSolutions", "TimeLimit", "FeasibilityTol", "OutputFlag"]
    for key, name in [("PoolSearchMode", "PoolSearchMode"), ("FeasibilityTol", "FeasibilityTol"),
                      ("OutputFlag", "OutputFlag")]:
        assert opt.options[name] is values[key]
    assert opt.options["TimeLimit"] == 12.5


def test_gurobi_callback_variant_order_and_values(persistent, loud_pyomo):
    gm = FakeGurobiModel(pool=[41.999995, 30.5, 20.0])
    opt = persistent(gm)
    live = Recorder()
    params = {"PoolSolutions": 5, "time_limit": 10, "PoolSearchMode": 2}
    optimal, solutions, _ = solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, params,
                                                     live_callback=live)
    grb = solver.GRB
    assert gm.calls == [
        ("setParam", "LogToConsole", 0),
        ("setParam", "PoolSearchMode", 2), ("setParam", "PoolSolutions", 5), ("setParam", "TimeLimit", 10),
        ("optimize", live),
        ("setParam", grb.Param.SolutionNumber, 0), ("ObjVal",),
        ("setParam", grb.Param.SolutionNumber, 1), ("getAttr", grb.Attr.PoolObjVal),
        ("setParam", grb.Param.SolutionNumber, 2), ("getAttr", grb.Attr.PoolObjVal),
    ]
    assert optimal is True and live.calls == 3
    assert solutions == [({"n": 0}, None, 41.999995), ({"n": 1}, None, 30.5), ({"n": 2}, None, 20.0)]
    assert [type(s[2]) for s in solutions] == [float] * 3
    assert opt.calls[0][0] == "set_instance" and ("solve", False) not in opt.calls
    assert pyomo_quiet()


def test_gurobi_callback_variant_with_no_solution(persistent, shown):
    persistent(FakeGurobiModel(status=9, pool=[]))
    live = Recorder()
    optimal, solutions, _ = solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {},
                                                     analyzer_callback=live)
    assert (optimal, solutions) == (False, [])
    assert shown() == "The gurobi solver found no solution (termination condition: maxTimeLimit).\n"


def test_gurobi_callback_variant_without_pool_size_reads_one(persistent):
    persistent(FakeGurobiModel(pool=[5.0] * 10))
    _, solutions, _ = solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {},
                                               live_callback=Recorder())
    assert solutions == [({"n": 0}, None, 5.0)]


def test_gurobi_plain_single_solution_is_valued_by_the_pyomo_objective(persistent, loud_pyomo):
    gm = FakeGurobiModel(pool=[99.0])
    persistent(gm)
    optimal, solutions, _ = solver.solve_pyomo_model({}, {}, one_var_model(7.0000001), "gurobi", numbered, {})
    assert (optimal, solutions) == (True, [({"n": 0}, None, 7)])
    assert type(solutions[0][2]) is int
    assert not any(call[0] in ("PoolObjVal", "Params.SolutionNumber") for call in gm.calls)
    assert pyomo_quiet()


def test_gurobi_plain_pool_skips_entries_without_x(persistent):
    gm = FakeGurobiModel(pool=[10.0, 9.0, 8.0])
    persistent(gm)

    def read(p, c, gurobi_model, opt):
        return (None if gurobi_model.number == 1 else {"n": gurobi_model.number}), None

    _, solutions, _ = solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", read, {"PoolSolutions": 3})
    assert solutions == [({"n": 0}, None, 10), ({"n": 2}, None, 8)]
    assert [c for c in gm.calls if c[0].startswith("Params")] == [("Params.SolutionNumber", i) for i in range(3)]
    assert ("PoolObjVal", 0) in gm.calls


@pytest.mark.parametrize(
    "value, tolerance, expected",
    [(41.999995, None, 42), (41.99, None, 41.99), (41.95, 0.01, 42), (2.5, 0.1, 2), (17.2, None, 17.2)],
)
def test_gurobi_plain_snaps_near_whole_values(persistent, value, tolerance, expected):
    persistent(FakeGurobiModel(pool=[value, value]))
    params = {"PoolSolutions": 2}
    if tolerance is not None:
        params["FeasibilityTol"] = tolerance
    _, solutions, _ = solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, params)
    assert [s[2] for s in solutions] == [expected, expected]
    assert type(solutions[0][2]) is type(expected)


@pytest.mark.parametrize(
    "status, termination, optimal",
    [
        (SolverStatus.ok, TerminationCondition.optimal, True),
        (SolverStatus.ok, TerminationCondition.maxTimeLimit, False),
        (SolverStatus.aborted, TerminationCondition.optimal, False),
    ],
)
def test_gurobi_plain_optimal_needs_ok_and_optimal(persistent, status, termination, optimal):
    persistent(FakeGurobiModel(pool=[1.0]), results(status, termination))
    assert solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {})[0] is optimal


def test_gurobi_unavailable_ends_the_process():
    code = textwrap.dedent(
        """
        import pyomo.environ as pyo

        class Unavailable:
            options = {}
            def available(self, exception_flag=True):
                return False
            def close(self):
                pass

        pyo.SolverFactory = lambda name, **given: Unavailable()
        from tovarin.optimization.Solver.solver import solve_pyomo_model
        solve_pyomo_model({}, {}, pyo.ConcreteModel(), "gurobi", None, {})
        print("not reached")
        """
    )
    done = run_python(code)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "Solver 'gurobi' is not available.\n"


def test_gurobi_without_a_licence_ends_the_process(tmp_path):
    code = textwrap.dedent(
        """
        import pyomo.environ as pyo
        from tovarin.optimization.Solver.solver import solve_pyomo_model
        m = pyo.ConcreteModel()
        m.x = pyo.Var(bounds=(0, 1))
        m.o = pyo.Objective(expr=m.x)
        solve_pyomo_model({}, {}, m, "gurobi", None, {})
        print("not reached")
        """
    )
    done = run_python(code, env={**os.environ, "GRB_LICENSE_FILE": str(tmp_path / "no-such-licence.lic")})
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "Solver 'gurobi' is not available.\n"


# ---------------------------------------------------------------- the "pyomo" logger


@pytest.mark.parametrize("name", ["highs", "scip"])
def test_other_solvers_quieten_pyomo(loud_pyomo, name):
    solver.solve_pyomo_model({}, {}, knapsack(), name, get_x_knapsack, {"time_limit": 10})
    assert pyomo_quiet()


# ---------------------------------------------------------------- every solution answered for, on every road

# The ways to a solve: Gurobi with Pyomo driving it, Gurobi driving it with a
# callback, and the solvers solved again and again.
ROADS = ["gurobi", "gurobi with callback", "highs", "scip"]
NOTHING_TO_SOLVE = "The model has no variables, so the {} solver has nothing to solve and there is no solution to return.\n"
NOTHING_READ = "The {} solver found {}, but get_x gave no solution dict for any of them (None or an empty dict).\n"
POOL_REFUSED = "'PoolSolutions' must be an int greater than 0, but got "


def solver_of(road):
    return road.split()[0]


def on_road(road, model, get_x, params):
    """solve_pyomo_model on the road, Gurobi kept quiet."""
    callbacks = {"live_callback": Recorder()} if road.endswith("callback") else {}
    return solver.solve_pyomo_model({}, {}, model, solver_of(road), get_x, {**GUROBI_QUIET, **params}, **callbacks)


def read_every_var(p, c, model, opt=None):
    """Every variable of the model by name, but for the cuts' own."""
    if opt is not None:
        model, to_gurobi = opt._pyomo_model, opt._pyomo_var_to_solver_var_map
        value = lambda v: to_gurobi[v].Xn  # noqa: E731
    else:
        value = pyo.value
    return {v.name: value(v) for v in model.component_data_objects(pyo.Var) if not v.name.startswith("___")}, None


SPARE_BUILDER = """
import pyomo.environ as pyo


def build(p, c):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(2), domain=pyo.Binary)
    m.spare = pyo.Var(domain=pyo.Integers if p["integer"] else pyo.Reals, bounds=(p["low"], p["high"]))
    m.pick = pyo.Constraint(expr=m.x[0] + m.x[1] <= 1)
    m.o = pyo.Objective(expr=2 * m.x[0] + m.x[1], sense=pyo.maximize)
    return m
"""


@pytest.mark.parametrize("spare", [{"integer": True, "low": 2, "high": 5}, {"integer": False, "low": -4, "high": -1.5},
                                   {"integer": True, "low": None, "high": None},
                                   {"integer": False, "low": 0.25, "high": None}], ids=repr)
@pytest.mark.parametrize("road", ROADS)
def test_a_variable_in_no_constraint_nor_objective_is_read_back_within_its_bounds(user_folder, road, spare):
    from tovarin.optimization.ModelBridge import PyomoModel

    builder = PyomoModel(0, "account-key")
    builder.compile(user_folder({"spare_builder.py": SPARE_BUILDER})["spare_builder"].build, True)
    model = builder.get_pyomo_model(spare, {}, {})
    optimal, solutions, _ = on_road(road, model, builder.get_x, {"time_limit": 10})
    assert optimal is True and len(solutions) == 1
    x, complete, value = solutions[0]
    assert list(x["x"]) == [1, 0] and value == 2 and complete.keys() == x.keys()
    low = -np.inf if spare["low"] is None else spare["low"]
    high = np.inf if spare["high"] is None else spare["high"]
    assert low <= x["spare"] <= high
    if spare["integer"]:
        assert x["spare"] == round(x["spare"])


def two_of_three():
    m = pyo.ConcreteModel()
    m.b = pyo.Var(range(3), domain=pyo.Binary)
    m.two = pyo.Constraint(expr=sum(m.b.values()) == 2)
    return m


@pytest.mark.parametrize("road", ROADS)
def test_a_model_without_objective_gives_feasible_points_valued_0(road, shown):
    optimal, solutions, _ = on_road(road, two_of_three(), read_every_var, {"time_limit": 10, "PoolSolutions": 2})
    assert optimal is True and 1 <= len(solutions) <= 2
    assert all(sum(x.values()) == pytest.approx(2) and value == 0 for x, _, value in solutions)
    if solver_of(road) != "gurobi":
        assert len({tuple(x.values()) for x, _, _ in solutions}) == 2
    assert shown() == ""


@pytest.mark.parametrize("objective", [None, 3], ids=["no objective", "constant objective"])
@pytest.mark.parametrize("road", ROADS)
def test_variables_in_nothing_at_all_are_still_a_solution(road, objective, shown):
    model = pyo.ConcreteModel()
    model.k = pyo.Var(domain=pyo.Integers, bounds=(1, 4))
    model.r = pyo.Var(bounds=(-2, 2))
    if objective is not None:
        model.o = pyo.Objective(expr=objective)
    optimal, solutions, _ = on_road(road, model, read_every_var, {"time_limit": 10})
    assert optimal is True and len(solutions) == 1 and shown() == ""
    x, _, value = solutions[0]
    assert 1 <= x["k"] <= 4 and x["k"] == round(x["k"]) and -2 <= x["r"] <= 2 and value == (objective or 0)


@pytest.mark.parametrize("road", ROADS)
def test_an_empty_model_is_named_on_every_road(road, shown):
    optimal, solutions, t = on_road(road, pyo.ConcreteModel(), read_every_var, {"time_limit": 10})
    assert (optimal, solutions) == (False, []) and isinstance(t, float)
    assert shown() == NOTHING_TO_SOLVE.format(solver_of(road))


# Gurobi's road leaves out only None; the others an empty dict too.
LEFT_OUT = [(road, None) for road in ROADS] + [("highs", {}), ("scip", {})]


@pytest.mark.parametrize("road, nothing", LEFT_OUT, ids=[f"{r}-{n!r}" for r, n in LEFT_OUT])
def test_solutions_that_get_x_leaves_out_are_named_when_none_is_left(road, nothing, shown):
    params = {"time_limit": 10, "PoolSolutions": 2, "PoolSearchMode": 2}
    optimal, solutions, _ = on_road(road, knapsack(), lambda *args: (nothing, None), params)
    assert (optimal, solutions) == (False, [])
    assert shown() == NOTHING_READ.format(solver_of(road), "2 solutions")


@pytest.mark.parametrize("road", ["highs", "scip"])
def test_a_time_limit_too_large_for_a_float_is_clamped(road, shown):
    optimal, solutions, _ = on_road(road, knapsack(), get_x_knapsack, {"time_limit": 10**400, "PoolSolutions": 3})
    assert optimal is True and [s[2] for s in solutions] == [219, 208, 203] and shown() == ""


BAD_POOLS = [0, -1, float("nan"), float("inf"), None, [3], True, "many", 0.5, np.float64("nan")]


@pytest.mark.parametrize("pool", BAD_POOLS, ids=repr)
@pytest.mark.parametrize("name", ["gurobi", "highs", "scip", "couenne"])
def test_bad_pool_sizes_are_refused_before_any_solver_is_made(monkeypatch, reported, name, pool):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    monkeypatch.setattr(solver.pyo, "SolverFactory", factory)
    model = knapsack()
    before = components(model)
    with reported(POOL_REFUSED + repr(pool)):
        solver.solve_pyomo_model({}, {}, model, name, get_x_knapsack, {"time_limit": 10, "PoolSolutions": pool})
    assert factory.calls == [] and components(model) == before


GUROBI_REFUSALS = [
    ("MIPFocus", "abc", "an integer is required"),
    ("MIPFocus", 7, "Unable to set parameter MIPFocus to value 7 (maximum is 3)"),
    ("MIPFocus", float("nan"), "cannot convert float NaN to integer"),
    ("PoolSearchMode", None, "an integer is required"),
    ("OutputFlag", [1], "an integer is required"),
    ("FeasibilityTol", "tight", "must be real number, not str"),
    ("FeasibilityTol", 1.0, "Unable to set parameter FeasibilityTol to value 1 (maximum is 0.01)"),
    ("Threads", 10**30, "Python int too large to convert to C long"),
    ("PoolSolutions", 3 * 10**9, "value too large to convert to int"),
]


@pytest.mark.parametrize("name, value, reason", GUROBI_REFUSALS, ids=[f"{n}={v!r}" for n, v, _ in GUROBI_REFUSALS])
@pytest.mark.parametrize("road", ["gurobi", "gurobi with callback"])
def test_a_gurobi_parameter_it_refuses_is_named_in_one_line(reported, road, name, value, reason):
    with reported(f"The gurobi solver cannot set its parameter {name!r} to {value!r}: {reason}"):
        on_road(road, knapsack(), get_x_knapsack, {name: value})


@pytest.mark.parametrize("road", ["gurobi", "gurobi with callback"])
def test_a_parameter_the_model_carries_is_checked_alike(reported, road):
    model = knapsack()
    model.gurobi_params = {"MIPFocus": -5}
    with reported("The gurobi solver cannot set its parameter 'MIPFocus' to -5: Unable to set parameter MIPFocus to "
                  "value -5 (minimum is 0)"):
        on_road(road, model, get_x_knapsack, {})


def reported_by_get_x(*args):
    from tovarin.utils.utils import error

    error("my own check of the solution failed")


def broken_get_x(*args):
    raise ValueError("my read failed")


@pytest.mark.parametrize("road", ROADS)
def test_the_sentinel_carries_what_was_shown_as_its_notes(road, capsys):
    for read, note in [(reported_by_get_x, "my own check of the solution failed"),
                       (broken_get_x, f"get_x failed on a solution of the {solver_of(road)} solver:\nTraceback")]:
        with pytest.raises(Exception) as caught:
            on_road(road, knapsack(), read, {"time_limit": 10, "PoolSolutions": 2})
        assert type(caught.value) is Exception and caught.value.args == ("InternalErrorForwarding",)
        assert len(caught.value.__notes__) == 1 and caught.value.__notes__[0].startswith(note)
        assert caught.value.__notes__[0] in capsys.readouterr().err


# get_x must give x as a dict or None: a result that unpacks to some other x
# (a text of two letters, a dict of two keys, a pair of numbers) is named.
WRONG_RESULTS = ["ab", {"a": 1, "b": 2}, (1, 2)]


@pytest.mark.parametrize("result", WRONG_RESULTS, ids=repr)
@pytest.mark.parametrize("road", ROADS)
def test_a_get_x_whose_x_is_no_dict_is_named_on_every_road(road, result, reported):
    x_type = type(next(iter(result)))
    with reported(f"get_x must return the pair (x, x_complete) with x a dict or None, but on a solution of the "
                  f"{solver_of(road)} solver it returned {result!r}, whose x is of type {x_type}.") as caught:
        on_road(road, knapsack(), lambda *args: result, {"time_limit": 10, "PoolSolutions": 2})
    assert caught.value.__notes__[0].startswith("get_x must return the pair")


@pytest.mark.parametrize("model", [None, 3, 2.5, pyo.Var], ids=repr)
@pytest.mark.parametrize("name", ["gurobi", "highs", "scip"])
def test_a_pyomo_model_that_is_no_model_is_named_on_every_solver(monkeypatch, reported, name, model):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    monkeypatch.setattr(solver.pyo, "SolverFactory", factory)
    with reported(f"'pyomo_model' must be a Pyomo model, but got type {type(model)}"):
        solver.solve_pyomo_model({}, {}, model, name, get_x_knapsack, {"time_limit": 10})
    assert factory.calls == []


class Failing(FakePersistent):
    """A persistent object whose solve fails as Gurobi does when the process
    can start no more threads."""

    def __init__(self, failure):
        super().__init__(FakeGurobiModel())
        self.failure = failure

    def solve(self, tee=False):
        raise self.failure


@pytest.mark.parametrize("failure, named", [
    (RuntimeError("can't start new thread"), "RuntimeError: can't start new thread"),
    (gurobipy.GurobiError(10001, "Out of memory"), "GurobiError: Out of memory"),
    (MemoryError("no room"), "MemoryError: no room"),
], ids=["thread", "gurobi", "memory"])
def test_gurobi_that_cannot_run_fails_the_solve_as_other_solvers_do(monkeypatch, shown, failure, named):
    opt = Failing(failure)
    monkeypatch.setattr(solver.pyo, "SolverFactory", lambda name, **given: opt)
    shown()
    answer = solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {"time_limit": 5})
    assert answer[:2] == (False, [])
    assert shown() == f"The gurobi solver failed ({named}); no solution is returned.\n"
    assert ("close",) in opt.calls


# Only what says that Gurobi could not run is taken for a failed solve: any
# other error is a fault, and leaves as it came.
@pytest.mark.parametrize("failure", [RuntimeError("a fault of the caller's"), ValueError("bad")], ids=repr)
def test_other_errors_of_a_gurobi_solve_leave_unchanged(monkeypatch, shown, failure):
    opt = Failing(failure)
    monkeypatch.setattr(solver.pyo, "SolverFactory", lambda name, **given: opt)
    shown()
    with pytest.raises(type(failure)) as caught:
        solver.solve_pyomo_model({}, {}, one_var_model(1), "gurobi", numbered, {"time_limit": 5})
    assert caught.value is failure
    assert "failed" not in shown()
    assert ("close",) in opt.calls
