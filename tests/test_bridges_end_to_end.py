"""The training road end to end: data in, learned Pyomo models solved by real
solvers, solution dicts out that beat random ones; and the blank model's
read-back of a fine-tuned model on HiGHS and Gurobi."""

import contextlib
import itertools
import tempfile

import numpy as np
import pyomo.environ as pyo
import pytest

from bridge_support import (AUX, KEY, FakeCore, add_aux_binaries, chosen, clause_value, dyadic,
                            same_solution)
from core_support import BinaryItems, MixedChoice, binary_instances, mixed_instances, tables
from tovarin.optimization.BlankModel import BlankModel
from tovarin.optimization.DataBridge import DataBridgeModel
from tovarin.optimization.Solver.solver import solve_pyomo_model
from tovarin.utils.utils import get_Q

gurobipy = pytest.importorskip("gurobipy")

PARAMS = {"nEpochs": 20, "val_freq": 5, "nHiddens": [32], "batchSize": 32, "lr": 0.005}
POOL = {"PoolSolutions": 3, "PoolSearchMode": 2, "time_limit": 10, "OutputFlag": 0}
HELD_OUT = 20


@contextlib.contextmanager
def training_setup(tmp_path_factory):
    """Seeded, one-thread training with the parts' folders in a folder of their own."""
    import torch

    before, threads = tempfile.tempdir, torch.get_num_threads()
    tempfile.tempdir = str(tmp_path_factory.mktemp("parts"))
    torch.set_num_threads(1)
    torch.manual_seed(0)
    np.random.seed(0)
    try:
        yield
    finally:
        tempfile.tempdir = before
        torch.set_num_threads(threads)


def trained(problem, instances, tmp_path_factory):
    with training_setup(tmp_path_factory):
        P, X = tables(problem, instances[:300])
        P_val, X_val = tables(problem, instances[300:375])
        dbm = DataBridgeModel(problem, {}, 0, KEY, dict(PARAMS))
        dbm.compile(P, X, P_val, X_val)
        return dbm


@pytest.fixture(scope="module")
def binary_road(tmp_path_factory):
    instances = binary_instances(np.random.default_rng(0), 375 + HELD_OUT)
    return trained(BinaryItems(), instances, tmp_path_factory), instances[375:]


@pytest.fixture(scope="module")
def mixed_road(tmp_path_factory):
    instances = mixed_instances(np.random.default_rng(1), 375 + HELD_OUT)
    return trained(MixedChoice(), instances, tmp_path_factory), instances[375:]


def pool_solve(dbm, p, solver="gurobi", params=POOL):
    return solve_pyomo_model(p, {}, dbm.get_pyomo_model(p, {}, {}), solver, dbm.get_x, dict(params))


def beats_random(problem, held_out, firsts):
    np.random.seed(0)
    solved = np.mean([problem.f(p, x) for p, x in zip(held_out, firsts)])
    randomly = np.mean([problem.f(p, problem.get_decision_vars(p, {}).get_random_x()) for p in held_out])
    return solved > randomly


def test_binary_items_on_gurobis_pool(binary_road):
    dbm, held_out = binary_road
    firsts = []
    for p in held_out:
        optimal, solutions, _ = pool_solve(dbm, p)
        assert optimal and len(solutions) == 3
        bits = {tuple(x["x"].tolist()) for x, _, _ in solutions}
        assert len(bits) == 3 and all(set(b) <= {0, 1} for b in bits)
        for x, x_complete, obj_val in solutions:
            assert same_solution(x, x_complete)
            v = dbm.get_value(p, x)[1]
            assert abs(obj_val - v) <= 1e-4 * (1 + abs(v))
        firsts.append(solutions[0][0])
    assert beats_random(BinaryItems(), held_out, firsts)


def test_the_text_rebuilds_the_same_models(binary_road, private_tempdir):
    dbm, held_out = binary_road
    fresh = DataBridgeModel(BinaryItems(), {}, 0, KEY)
    fresh.load_from_string(dbm.to_string())
    for p in held_out[:5]:
        assert str(dbm.get_pyomo_model(p, {}, {}).objective.expr) == str(fresh.get_pyomo_model(p, {}, {}).objective.expr)
        assert same_solution(pool_solve(dbm, p)[1][0][0], pool_solve(fresh, p)[1][0][0])


def test_the_mixed_choice_on_gurobi(mixed_road):
    dbm, held_out = mixed_road
    firsts = []
    for p in held_out:
        optimal, solutions, _ = pool_solve(dbm, p)
        assert optimal and solutions
        x = solutions[0][0]
        n = np.asarray(x["n"])
        assert n.shape == (p["m"],) and np.all((n >= 1) & (n <= 5)) and np.all(n == np.rint(n))
        assert 0.0 <= float(np.ravel(x["y"])[0]) <= 1.0
        assert int(np.ravel(x["k"])[0]) in {0, 1, 2}
        firsts.append(x)
    assert beats_random(MixedChoice(), held_out, firsts)


def test_highs_refuses_the_quadratic_integer_model(binary_road, reported):
    dbm, held_out = binary_road
    with reported("The highs solver cannot take products of variables in a model with integer variables; of the "
                  "installed solvers, gurobi (within its licence's limits) and scip can."):
        pool_solve(dbm, held_out[0], "highs", {"time_limit": 10})


def test_the_model_carries_what_gurobi_needs(binary_road):
    dbm, held_out = binary_road
    assert dbm.get_pyomo_model(held_out[0], {}, {}).gurobi_params == {"PreQLinearize": 0}
    assert gurobipy.getParamInfo("PreQLinearize")[2] == -1


def all_values(Q, weights, mask, n):
    """The clause function at every assignment of n bits, with numpy."""
    bits = np.array(list(itertools.product([0, 1], repeat=n)), dtype=np.float64)
    total = np.zeros(len(bits))
    for row, w in zip(np.asarray(Q), weights):
        idx = [abs(int(l)) - 1 for l in row]
        if any(mask[i] == 0 for i in idx):
            continue
        f = [1 - bits[:, i] if l > 0 else bits[:, i] for i, l in zip(idx, row)]
        total -= float(w) * f[0] * f[1]
    return total


def test_gurobi_finds_the_brute_force_maximum(monkeypatch):
    import tovarin.optimization.DataBridge as module

    n = 14
    rng = np.random.default_rng(14)
    Q = get_Q(n, 2)
    weights = dyadic(rng, len(Q))
    mask = np.ones(n)
    mask[[2, 7, 11]] = 0
    monkeypatch.setattr(module, "Model", lambda *a, **k: None)
    dbm = DataBridgeModel(object(), {}, 0, KEY)
    dbm.mainTovarinModel = FakeCore(Q, weights, mask)
    optimal, solutions, _ = solve_pyomo_model({"v": [0.0]}, {}, dbm.get_pyomo_model({"v": [0.0]}, {}, {}), "gurobi",
                                              dbm.get_x, {"time_limit": 10, "OutputFlag": 0})
    assert optimal
    x, _, obj_val = solutions[0]
    assert [x["x"][i] for i in (2, 7, 11)] == [0, 0, 0]
    value = clause_value(Q, weights, mask, x["x"])
    assert abs(value - obj_val) <= 1e-9
    best = all_values(Q, weights, mask, n).max()
    assert abs(value - best) <= 1e-4 * (1 + abs(best))


@pytest.fixture
def fine_tuned(mixed_road):
    core = mixed_road[0].mainTovarinModel
    p = {"v": np.array([0.3, -0.2, 0.8, -0.6, 0.1, -0.4]), "m": 2}
    model = BlankModel(True, MixedChoice(), {}, 0, KEY)
    m = model.get_pyomo_model(p, {}, None)
    r = np.array([1.0, -2.0, 3.0, -1.0, 2.0, -3.0, 1.5, -0.5])
    expected = add_aux_binaries(m, p, {}, core, MixedChoice(), r)
    return model, m, core, p, expected


def test_blank_model_on_highs(fine_tuned):
    model, m, core, p, expected = fine_tuned
    pyo.SolverFactory("appsi_highs").solve(m)
    x, x_complete = model.get_x(p, {}, m, True, core)
    assert same_solution(x, chosen(core, p, {}, MixedChoice(), expected)) and same_solution(x, x_complete)


def test_blank_model_pool_solutions_on_gurobi(fine_tuned):
    model, m, core, p, expected = fine_tuned
    opt = pyo.SolverFactory("gurobi_persistent")
    opt.set_instance(m)
    for name, value in [("OutputFlag", 0), ("PoolSolutions", 3), ("PoolSearchMode", 2)]:
        opt.set_gurobi_param(name, value)
    opt.solve(load_solutions=False)
    grb = opt._solver_model
    assert grb.SolCount == 3
    mask = core.dataset_linearizer.get_x_mask(p, {}, MixedChoice())
    types = core.dataset_linearizer.get_variable_types()
    own = core.dataset_linearizer.get_pyomo_vars(m, mask)
    found = []
    for i in range(3):
        grb.setParam("SolutionNumber", i)
        bits = [0 if mask[j] == 0 else
                int(round(opt._pyomo_var_to_solver_var_map[getattr(m, AUX + str(j)) if t in (1, 2, 3)
                                                           else own[j]].Xn))
                for j, t in enumerate(types)]
        x, _ = model.get_x(p, {}, grb, True, core, opt)
        assert same_solution(x, chosen(core, p, {}, MixedChoice(), bits))
        found.append(bits)
    assert found[0] == expected.tolist() and len({tuple(b) for b in found}) == 3

    def read_back(p, c, model_, opt_=None):
        return model.get_x(p, c, model_, True, core, opt_)

    optimal, solutions, _ = solve_pyomo_model(p, {}, m, "gurobi", read_back, dict(POOL))
    assert optimal and same_solution(solutions[0][0], chosen(core, p, {}, MixedChoice(), expected))


# ---- shape-1 variables stored as arrays of one element

def one_element_arrays(table):
    """The solution table with y and k, declared of shape 1, stored as arrays of one element."""
    table = table.copy()
    for name in ("y", "k"):
        table[name] = [np.array([value]) for value in table[name]]
    return table


@pytest.fixture(scope="module")
def one_element_road(tmp_path_factory):
    with training_setup(tmp_path_factory):
        instances = mixed_instances(np.random.default_rng(3), 120)
        P, X = tables(MixedChoice(), instances[:100])
        dbm = DataBridgeModel(MixedChoice(), {}, 0, KEY, dict(PARAMS, nEpochs=3, val_freq=1))
        dbm.compile(P, one_element_arrays(X), None, None)
        return dbm, instances[100:]


def test_one_element_arrays_read_like_numbers_on_the_whole_road(one_element_road):
    dbm, held_out = one_element_road
    core = dbm.mainTovarinModel
    p = held_out[0]
    predicted = core.predict(MixedChoice(), p, {})[0][0]
    _, solutions, _ = pool_solve(dbm, p)
    assert solutions and all(np.shape(x[name]) == (1,) for x, _, _ in solutions for name in ("y", "k"))
    assert np.shape(predicted["y"]) == (1,)
    model = BlankModel(True, MixedChoice(), {}, 0, KEY)
    m = model.get_pyomo_model(p, {}, None)
    expected = add_aux_binaries(m, p, {}, core, MixedChoice(), np.ones(len(core.dataset_linearizer.get_variable_types())))
    pyo.SolverFactory("appsi_highs").solve(m)
    x, _ = model.get_x(p, {}, m, True, core)
    assert same_solution(x, chosen(core, p, {}, MixedChoice(), expected)) and np.shape(x["y"]) == (1,)
