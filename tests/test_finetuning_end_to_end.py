"""The fine-tuning models with real core models trained on a few rows: the
example problem rewritten and solved on Gurobi, the blend weight found by
SciPy, the blank model's read-back of a fine-tuned model, and the best of
four through its text."""

import itertools
import pathlib
import sys
import tempfile

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest
import torch
from pyomo.repn import generate_standard_repn

from finetuning_fixtures import AUX, KEY, clause_value
from tovarin.optimization.BlankModel import BlankModel
from tovarin.optimization.Data import Data, Dataset
from tovarin.optimization.Finetuning.Finetuning import FinetuningModel
from tovarin.optimization.Finetuning.Tovarin import FinetuningModelTovarin
from tovarin.optimization.ModelBridge import PyomoModel
from tovarin.optimization.Solver.solver import solve_pyomo_model

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import finetune_builder  # noqa: E402
from finetuning_models import (FEASIBLE, OFFERS, OffersOnly, Problem, chosen, instance, offer, offer_value,  # noqa: E402
                               own_value, true_value)

SMALL = {"nEpochs": 3, "batchSize": 16, "lr": 0.01}
GUROBI = {"PoolSolutions": 1, "time_limit": 10, "OutputFlag": 0}


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    before, folder = torch.get_num_threads(), tempfile.tempdir
    tempfile.tempdir = str(tmp_path_factory.mktemp("checkpoints"))
    torch.set_num_threads(1)
    torch.manual_seed(0)
    rng = np.random.default_rng(1)
    data = Dataset()
    for _ in range(80):
        p = instance(rng)
        record = Data(p, {}, [chosen(p)], [0.0])
        record.set_chosen_idx(0)
        data.append(record)
    model = FinetuningModelTovarin(Problem(), {}, True, 0, KEY, 0, dict(SMALL))
    model.compile(data)
    model.alpha = 0.4
    pm = PyomoModel(0, KEY)
    pm.compile(finetune_builder.build, True)
    yield model, pm, rng
    torch.set_num_threads(before)
    tempfile.tempdir = folder


def named_repn(expr):
    r = generate_standard_repn(expr, quadratic=True)
    return (r.constant, [(v.name, c) for v, c in zip(r.linear_vars, r.linear_coefs)],
            [((a.name, b.name), c) for (a, b), c in zip(r.quadratic_vars, r.quadratic_coefs)])


def bits_of(m):
    return [round(pyo.value(v)) for v in [m.b[0], m.b[1], *(m.component(AUX + str(i)) for i in (2, 3, 4))]]


def weights_and_rows(core, p):
    return core.predict(core.python_objective_function, p, {}, just_weights=True), core.tovarinModel.Q


def test_rewritten_example_on_gurobi(trained):
    model, pm, rng = trained
    p = instance(rng)
    m = model.add_finetuning(p, pm.get_pyomo_model(p, {}, {}))
    optimal, solutions, _ = solve_pyomo_model(p, {}, m, "gurobi", pm.get_x, dict(GUROBI))
    assert optimal
    x = solutions[0][0]
    assert sorted(x) == ["b", "n", "y"]
    values = {"b": [pyo.value(m.b[i]) for i in range(2)], "n": [pyo.value(m.n[i]) for i in range(2)],
              "y": pyo.value(m.y)}
    weights, Q = weights_and_rows(model.finetunedModel, p)
    blend = 0.4 * own_value(p, values) + 0.6 * clause_value(Q, weights, bits_of(m))
    value = pyo.value(m.objective)
    assert abs(value - blend) <= 1e-6 * (1 + abs(value))

    copy = FinetuningModelTovarin(Problem(), {}, True, 0, KEY, 0)
    copy.load_from_string(model.to_string())
    twin = copy.add_finetuning(p, pm.get_pyomo_model(p, {}, {}))
    fresh = model.add_finetuning(p, pm.get_pyomo_model(p, {}, {}))
    assert named_repn(twin.objective.expr) == named_repn(fresh.objective.expr)
    assert [str(c.expr) for c in twin.component("__tovarin_indicator_constraints").values()] \
        == [str(c.expr) for c in fresh.component("__tovarin_indicator_constraints").values()]


def test_blend_weight_with_scipy(trained):
    model, _, rng = trained
    validation = Dataset()
    for _ in range(6):
        p = instance(rng)
        candidates = [FEASIBLE[i] for i in rng.choice(len(FEASIBLE), 4, replace=False)]
        validation.append(Data(p, {}, candidates, [own_value(p, x) for x in candidates],
                               [true_value(p, x) for x in candidates]))
    before = model.alpha
    try:
        model.optimize_alpha(validation)
        assert type(model.alpha) is float and 0.0 <= model.alpha <= 1.0
    finally:
        model.alpha = before


def test_blank_model_reads_back_a_fine_tuned_model(trained):
    model, _, rng = trained
    blank = BlankModel(True, Problem(), {}, 0, KEY)
    core = model.finetunedModel
    p = instance(rng)
    tuned = FinetuningModelTovarin(Problem(), {}, True, 0, KEY, 4)
    tuned.finetunedModel = core
    m = tuned.add_finetuning(p, blank.get_pyomo_model(p, {}, None))
    assert m.component("__tovarin_indicator_constraints") is None
    pyo.SolverFactory("gurobi_direct").solve(m, options={"OutputFlag": 0})
    bits = bits_of(m)
    weights, Q = weights_and_rows(core, p)
    scores = {b: clause_value(Q, weights, b) for b in itertools.product([0, 1], repeat=5)}
    best = max(scores.values())
    assert scores[tuple(bits)] == best
    maximisers = [b for b, v in scores.items() if v == best]
    if len(maximisers) == 1:
        assert tuple(bits) == maximisers[0]
    x, _ = blank.get_x(p, {}, m, True, core)
    lin = core.dataset_linearizer
    candidates = core.proposal_net.predict(lin.linearize_p(p)[0], core.dataset_linearizer_full)
    expected = lin.delinearize_x(np.array([candidates[i][b] for i, b in enumerate(bits)]),
                                 lin.get_x_mask(p, {}, Problem()))
    assert x.keys() == expected.keys() and all(np.array_equal(np.asarray(x[k]), np.asarray(expected[k])) for k in x)


@pytest.mark.usefixtures("private_tempdir")
def test_best_of_four_round_trip():
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        rng = np.random.default_rng(2)
        params = dict(SMALL, train_val_split=0.75)
        instances = [instance(rng) for _ in range(60)]
        picks = [offer(p, max(OFFERS, key=lambda b: offer_value(p, b))) for p in instances]
        alternatives = [[offer(p, OFFERS[i]) for i in rng.choice(len(OFFERS), 3, replace=False)] for p in instances]
        model = FinetuningModel(0, KEY, params, var="b", python_objective_function=OffersOnly(), c={})
        model.compile(pd.DataFrame(instances), pd.DataFrame(picks), alternatives,
                      [offer_value(p, x["b"]) for p, x in zip(instances, picks)],
                      [[offer_value(p, a["b"]) for a in alts] for p, alts in zip(instances, alternatives)])
        assert model.best_finetuned_type in (0, 1, 2, 3)
        copy = FinetuningModel(0, KEY, dict(params), python_objective_function=OffersOnly(), c={})
        copy.load_from_string(model.to_string())
        assert copy.best_finetuned_type == model.best_finetuned_type and copy.var == "b"
        for p in instances[:3]:
            assert np.array_equal(copy.finetunedModel.predict(OffersOnly(), p, {}, just_weights=True),
                                  model.finetunedModel.predict(OffersOnly(), p, {}, just_weights=True))
    finally:
        torch.set_num_threads(before)
