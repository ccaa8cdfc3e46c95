import numpy as np
import pytest

from core_support import (KEY, BinaryItems, MixedChoice, binary_instances, mixed_instances, preference_inputs,
                          tables)
from problems import as_arrays
from tovarin.optimization.Finetuning.TuningNets import Finetuning
from tovarin.optimization.TovarinModel.CoreModel import Model

pytestmark = pytest.mark.usefixtures("private_tempdir", "one_thread")

PARAMS = {"nEpochs": 20, "val_freq": 10, "nHiddens": [32], "batchSize": 32, "lr": 0.005}


def mean_objectives(problem, model, held_out):
    predicted = np.mean([problem.f(p, model.predict(problem, p, {})[0][0]) for p in held_out])
    randomly = np.mean([problem.f(p, problem.get_decision_vars(p, {}).get_random_x()) for p in held_out])
    return predicted, randomly


def same_answers(problem, a, b, instances):
    for p in instances:
        assert np.array_equal(a.predict(problem, p, {}, just_weights=True), b.predict(problem, p, {}, just_weights=True))
        for (xa, va), (xb, vb) in zip(a.predict(problem, p, {}, num_predictions=3),
                                      b.predict(problem, p, {}, num_predictions=3)):
            assert xa.keys() == xb.keys() and all(np.array_equal(xa[k], xb[k]) for k in xa) and va == vb
        assert a.get_value(p, problem.optimum(p)) == b.get_value(p, problem.optimum(p))


def reloaded(problem, model):
    fresh = Model(problem, {}, {}, KEY, 0)
    fresh.load_from_string(model.to_string())
    return fresh


def test_binary_items_with_validation_tables():
    np.random.seed(0)
    rng = np.random.default_rng(0)
    problem = BinaryItems()
    instances = binary_instances(rng, 475)
    P, X = tables(problem, instances[:300])
    P_val, X_val = (as_arrays(t) for t in tables(problem, instances[300:375]))
    model = Model(problem, {}, dict(PARAMS), KEY, 0)
    result = model.train_model(P, X, P_val, X_val)
    assert (model.binary_only, model.intraBatchOptimization) == (True, True)
    assert result[1].shape == (75, 8)
    predicted, randomly = mean_objectives(problem, model, instances[375:])
    assert predicted > randomly
    same_answers(problem, model, reloaded(problem, model), instances[375:380])


def test_mixed_choice_with_a_random_split():
    np.random.seed(0)
    rng = np.random.default_rng(1)
    problem = MixedChoice()
    instances = mixed_instances(rng, 475)
    assert {p["m"] for p in instances[:375]} == {1, 2}
    P, X = tables(problem, instances[:375])
    model = Model(problem, {}, dict(PARAMS, train_val_split=0.8), KEY, 0)
    result = model.train_model(P, X)
    assert (model.binary_only, model.intraBatchOptimization) == (False, False)
    assert result[0].shape == (75, 7) and result[1].shape == (75, 8)
    predicted, randomly = mean_objectives(problem, model, instances[375:])
    assert predicted > randomly
    for p in instances[375:380]:
        x = model.predict(problem, p, {})[0][0]
        assert np.shape(x["n"]) == (p["m"],)
    same_answers(problem, model, reloaded(problem, model), instances[375:380])


def test_preference_mode_round_trip():
    np.random.seed(0)
    P, X = tables(BinaryItems(), binary_instances(np.random.default_rng(2), 40))
    A, Obj_X, Obj_A = preference_inputs(P, X)
    model = Model(BinaryItems(), {}, dict(PARAMS, nEpochs=2, train_val_split=0.75), KEY, 0, 1)
    accuracy = model.train_model(P, X, A=A, Obj_X=Obj_X, Obj_A=Obj_A)
    assert isinstance(accuracy, float) and 0.0 <= accuracy <= 1.0
    assert model.proposal_net.input_dim == -1
    fresh = Model(BinaryItems(), {}, {}, KEY, 0, 1)
    fresh.load_from_string(model.to_string())
    assert type(fresh.tovarinModel) is Finetuning
    p = {"v": P["v"][0]}
    assert np.array_equal(fresh.predict(BinaryItems(), p, {}, just_weights=True),
                          model.predict(BinaryItems(), p, {}, just_weights=True))
