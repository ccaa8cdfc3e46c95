import math
import os

import numpy as np
import pytest
import torch

from proposal_support import KEY, same_state

pytestmark = pytest.mark.usefixtures("private_tempdir")
from tovarin.optimization.Finetuning.Saving import SavingJob
from tovarin.optimization.Finetuning.TuningNets import Finetuning


class Model:
    def __init__(self):
        self.saves = 0

    def save(self):
        self.saves += 1


@pytest.mark.parametrize(
    "values, results, saves, best",
    [
        ((0.5, 0.7, 0.3, 0.3), [True, False, True, False], 2, 0.3),
        ((float("nan"), 1.0), [False, True], 1, 1.0),
        ((math.inf,), [False], 0, math.inf),
        ((np.float32(0.25), np.int64(0), False), [True, True, False], 2, 0.0),
    ],
    ids=["ties do not win", "nan never wins", "inf never wins", "numpy numbers and bools"],
)
def test_update_keeps_the_lowest_value(values, results, saves, best):
    model = Model()
    job = SavingJob(model)
    got = [job.update(v) for v in values]
    assert got == results and all(type(r) is bool for r in got)
    assert model.saves == saves and job.best_value == best and type(job.best_value) is float


@pytest.mark.parametrize("value", ["a", None, [0.1], np.array(0.5), torch.tensor(0.5)],
                         ids=["str", "None", "list", "0-d array", "tensor"])
def test_update_refuses_what_is_no_number(value, reported):
    model = Model()
    job = SavingJob(model)
    with reported(f"'value' must be a number, but got type {type(value)}"):
        job.update(value)
    assert model.saves == 0 and job.best_value == math.inf


def test_a_failing_save_keeps_the_best_value():
    class Failing:
        def save(self):
            raise OSError("disk full")

    job = SavingJob(Failing())
    with pytest.raises(OSError, match="disk full"):
        job.update(0.2)
    assert job.best_value == math.inf


def test_keeper_object():
    model = Model()
    job = SavingJob(model)
    assert SavingJob.__bases__ == (object,) and list(vars(job)) == ["model", "best_value"] and job.model is model


def test_keeper_saves_a_preference_model():
    model = Finetuning({"nHiddens": [8]}, KEY, 0, 1, False, True)
    model.input_dim = 3
    model.init_model(np.zeros((2, 4)))
    assert SavingJob(model).update(0.2) is True
    assert os.listdir(model.log_dir) == ["model.tov"]
    restored = Finetuning({}, KEY, 0, 2, True, True)
    restored.log_dir = model.log_dir
    restored.load()
    assert type(restored._Finetuning__model).__name__ == "Learnable"
    assert same_state(restored._Finetuning__model, model._Finetuning__model)
