import math

import numpy as np
import pytest
import torch

from tovarin.optimization.TovarinModel import Saving
from tovarin.optimization.TovarinModel.Saving import SavingJob
from tovarin.utils import utils

ATTRIBUTES = ["model", "dataset_linearizer_full", "best_value_val", "obj_function", "all_clauses"]


class CountingModel:
    def __init__(self):
        self.saves = 0

    def save(self):
        self.saves += 1


def keeper():
    return SavingJob(CountingModel(), None, 4, 2, None)


def test_keeper_is_a_plain_class_of_its_module():
    assert SavingJob.__bases__ == (object,)
    assert SavingJob.__module__ == "tovarin.optimization.TovarinModel.Saving" and SavingJob.__qualname__ == "SavingJob"


def test_module_binds_its_dependencies_and_nothing_else():
    utility_names = ["error", "get_value", "assert_error", "warning", "log", "error_log", "helper_function1"]
    public = {name for name in vars(Saving) if not name.startswith("__")}
    assert public == {"np", "torch", "traceback", "SavingJob", *utility_names}
    assert Saving.np is np and Saving.torch is torch and Saving.traceback.__name__ == "traceback"
    assert all(getattr(Saving, name) is getattr(utils, name) for name in utility_names)


def test_constructor_keeps_references_and_the_clause_matrix():
    model, objective, linearizer = CountingModel(), lambda p, x, x_pred: 0, object()
    job = SavingJob(dataset_linearizer_full=linearizer, num_reasoning_cycles=2, output_dim_encoded=4,
                    obj_function=objective, model=model)
    assert list(vars(job)) == ATTRIBUTES
    assert job.model is model and job.obj_function is objective and job.dataset_linearizer_full is linearizer
    assert job.best_value_val == math.inf and type(job.best_value_val) is float
    assert type(job.all_clauses) is np.ndarray
    np.testing.assert_array_equal(job.all_clauses, np.asarray(utils.helper_function1(4, 2)))
    assert model.saves == 0


def test_constructor_needs_all_five_arguments():
    with pytest.raises(TypeError):
        SavingJob(CountingModel(), None, 4, 2)


def test_failing_clause_matrix_leaves_the_constructor(monkeypatch):
    def refuse(n, k):
        raise MemoryError("too many clauses")

    monkeypatch.setattr(Saving, "helper_function1", refuse)
    with pytest.raises(MemoryError, match="too many clauses"):
        keeper()


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "values, results, saves, best",
    [
        ((0.5, 0.7, 0.3, 0.3), [True, False, True, False], 2, 0.3),
        ((NAN, 1.0), [False, True], 1, 1.0),
        ((INF,), [False], 0, INF),
        ((-INF, -1e300, NAN), [True, False, False], 1, -INF),
        ((np.float32(0.25),), [True], 1, 0.25),
        ((np.int64(3), True, False), [True, True, True], 3, 0.0),
    ],
)
def test_update_accepts_only_strictly_lower_numbers(values, results, saves, best):
    job = keeper()
    returned = [job.update(value) for value in values]
    assert returned == results and all(type(r) is bool for r in returned)
    assert job.model.saves == saves
    assert job.best_value_val == best and type(job.best_value_val) is float


@pytest.mark.parametrize("value", ["a", None, [0.1], np.array(0.5), np.array([0.5]), torch.tensor(0.5)],
                         ids=["str", "None", "list", "0-d array", "array", "tensor"])
def test_update_refuses_what_is_not_a_number(value, reported):
    job = keeper()
    job.update(1.0)
    with reported(f"'value_val' must be a number, but got type {type(value)}"):
        job.update(value)
    assert job.best_value_val == 1.0 and job.model.saves == 1


def test_a_failing_save_leaves_update_with_the_best_already_lowered():
    class BrokenModel:
        def save(self):
            raise OSError("disk full")

    job = SavingJob(BrokenModel(), None, 4, 2, None)
    with pytest.raises(OSError, match="disk full"):
        job.update(0.5)
    assert job.best_value_val == 0.5
