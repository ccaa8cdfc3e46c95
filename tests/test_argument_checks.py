"""A module's argument type checks report through its own assert_error, as
users and tests patch it: some checks call it for every value, others only
for a refused one, and a patched assert_error that returns lets the call go
on without what was refused."""

import pytest

from tovarin.optimization import Bounds, Data
from tovarin.optimization.Finetuning import Saving


class _Model:
    def save(self):
        pass


def _relative_bound(key):
    bounds = Bounds.Bounds({})
    bounds.add_relative_bound(key, 0, 1)
    return bounds.bounds


def _saving(value):
    job = Saving.SavingJob(_Model())
    job.update(value)
    return job.best_value


def _append(item):
    dataset = Data.Dataset()
    dataset.append(item)
    return dataset.data


@pytest.mark.parametrize(
    "module, call, argument, heard, outcome",
    [
        (Bounds, _relative_bound, "a", [], {"a": (0, 0, 1)}),
        (Bounds, _relative_bound, 1, [(False, "'key' must be a string, but got type <class 'int'>")], {1: (0, 0, 1)}),
        (Saving, _saving, 0.5, [(True, "'value' must be a number, but got type <class 'float'>")], 0.5),
        (Data, _append, 5, [(False, "'data' must be a Data object, but got type <class 'int'>")], []),
    ],
    ids=["refusals only, accepted", "refusals only, refused", "every value", "refused, not taken"],
)
def test_checks_call_the_modules_assert_error(monkeypatch, module, call, argument, heard, outcome):
    calls = []
    monkeypatch.setattr(module, "assert_error", lambda condition, message: calls.append((condition, message)))
    result = call(argument)
    assert calls == heard and result == outcome
