"""Hostile model texts, checkpoints, instance files and servers: every call
ends soon with its normal failure, a failed load changes nothing, and nothing
is sent or written where it must not go."""

import base64
import gzip
import http.server
import json
import os
import pickle
import random
import socket
import ssl
import stat
import threading
import time
import zlib

import numpy as np
import pytest
import torch
import trustme

from conftest import error_records, run_bounded
from hostile_models import MAKERS, blob, fields, network, scramble, snapshot, unchanged
from tovarin.optimization.Bounds import DecisionVars
from tovarin.utils.utils import _model_text_key, error_log, xor_encrypt

LOADING_FAILED = "Loading failed. Please contact "
KINDS = list(MAKERS)


def expect_failed_load(model, text, capsys):
    before = snapshot(model)
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        model.load_from_string(text)
    assert caught.value.args == ("InternalErrorForwarding",)
    assert capsys.readouterr().err.count(LOADING_FAILED) == 1
    assert unchanged(model, before)


# ------------------------------------------------------- transactional loads


def bad_json(stored):
    return xor_encrypt('{"model": ', _model_text_key())


def missing_lr(stored):
    del stored["lr"]


def bad_size(stored):
    stored["nHiddens"] = [0]


def bad_weights(stored):
    stored["model"] = blob(b"PK\x03\x04 not an archive")


def foreign_weights(stored):
    other = torch.nn.Linear(2, 2).state_dict()
    stored["model"] = blob(pickle.dumps(other))


STAGES = {"bad JSON": bad_json, "missing key": missing_lr, "bad size": bad_size, "bad weights": bad_weights,
          "weights of another network": foreign_weights}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("stage", STAGES.values(), ids=STAGES.keys())
def test_a_failed_load_changes_nothing(kind, stage, private_tempdir, capsys):
    model = MAKERS[kind]()
    stored = fields(model.to_string())
    # The text names a folder that does not exist yet: the failed load must
    # not leave it behind.
    stored["log_dir"] = str(private_tempdir / "abcdefghijkl")
    text = stage(stored) or scramble(stored)
    expect_failed_load(model, text, capsys)
    assert not (private_tempdir / "abcdefghijkl").exists()
    # A good text after the failed one still loads.
    source = MAKERS[kind](seed=1)
    model.load_from_string(source.to_string())
    assert all(torch.equal(a, b) for a, b in zip(network(model).state_dict().values(),
                                                  network(source).state_dict().values()))


def test_a_bad_custom_module_changes_nothing(private_tempdir, capsys):
    model = MAKERS["clause"]()
    stored = fields(model.to_string())
    stored.update(use_custom_neural_module=True, nHiddens=8, custom_neural_module=blob(b"cos\nsystem\n."))
    expect_failed_load(model, scramble(stored), capsys)


def test_a_failed_checkpoint_load_changes_nothing(private_tempdir, capsys):
    model = MAKERS["proposal"]()
    model.save()
    with open(os.path.join(model.log_dir, "model.sug"), "wb") as file:
        pickle.dump(scramble({"nHiddens": [8]}), file)
    before = snapshot(model)
    with pytest.raises(Exception):
        model.load()
    assert capsys.readouterr().err.count(LOADING_FAILED) == 1 and unchanged(model, before)


# ------------------------------------------------------------------- sizes

SIZE_CASES = {
    "clause": [("num_reasoning_cycles", v) for v in (0, -1, 2.0, 1e308, 2**31, 2**53 + 1)]
    + [("output_dim", 2**40), ("batchSize", "x"), ("lr", []), ("lr", float("nan"))]
    + [("time_limit", v) for v in (float("inf"), 0.0, -1.0)],
    "proposal": [("output_dim", 2**40), ("batchSize", "x"), ("lr", []), ("lr", float("nan")),
                 ("nHiddens", [2**40])],
    "preference": [("num_reasoning_cycles", v) for v in (0, -1, 2.0, 1e308, 2**31, 2**53 + 1)]
    + [("output_dim", 2**40), ("batchSize", "x"), ("lr", []), ("lr", float("nan"))],
}

SIZES_CHILD = """
import json, math
from hostile_models import MAKERS, fields, scramble, snapshot, unchanged
model = MAKERS[{kind!r}]()
text = model.to_string()
cases = json.loads({cases!r})
limit_memory()
results = []
for key, value in cases:
    stored = fields(text)
    stored[key] = value
    before = snapshot(model)
    try:
        model.load_from_string(scramble(stored))
        results.append("loaded")
    except Exception as e:
        results.append(e.args == ("InternalErrorForwarding",) and unchanged(model, before))
model.load_from_string(text)
print(json.dumps(results))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_sizes_from_a_text_are_checked_first(kind, private_tempdir):
    cases = SIZE_CASES[kind]
    done = run_bounded(SIZES_CHILD.format(kind=kind, cases=json.dumps(cases)), seconds=30)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [True] * len(cases)
    assert done.stderr.count(LOADING_FAILED) == len(cases)


def test_more_literals_than_bits_means_no_clauses(private_tempdir, capsys):
    model = MAKERS["clause"]()
    stored = fields(model.to_string())
    stored["num_reasoning_cycles"] = stored["output_dim_encoded"] + 1
    expect_failed_load(model, scramble(stored), capsys)


# ----------------------------------------------------- module calls, weights

# GLOBAL torch.nn.Linear, (4, 100000000), REDUCE: a call that would make a
# 1.6 GB layer.
MODULE_CALL = b"ctorch.nn\nLinear\n(K\x04J\x00\xe1\xf5\x05tR."

MODULE_CALL_CHILD = """
import resource
from hostile_models import MAKERS, blob, fields, scramble, snapshot, unchanged
model = MAKERS["clause"]()
stored = fields(model.to_string())
stored.update(use_custom_neural_module=True, nHiddens=8, custom_neural_module=blob({payload!r}))
text = scramble(stored)
before = snapshot(model)
limit_memory()
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    model.load_from_string(text)
except Exception as e:
    print(e.args == ("InternalErrorForwarding",) and unchanged(model, before))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - grown < 200_000)
"""


def test_a_text_cannot_call_a_module_class(private_tempdir):
    assert len(MODULE_CALL) < 40
    done = run_bounded(MODULE_CALL_CHILD.format(payload=MODULE_CALL))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"] and done.stderr.count(LOADING_FAILED) == 1
    assert "calling class 'Linear' is not allowed" in error_records()


FLIPS_CHILD = """
import base64, json, random, torch
from hostile_models import MAKERS, fields, network, scramble, snapshot, unchanged
model = MAKERS[{kind!r}]()
text = model.to_string()
stored = fields(text)
raw = base64.b64decode(stored["model"])
weights = {{k: v.clone() for k, v in network(model).state_dict().items()}}
positions = random.Random(29).sample(range(67 * 8, len(raw) * 8), {count})
limit_memory()
outcomes = []
for position in positions:
    flipped = bytearray(raw)
    flipped[position // 8] ^= 1 << (position % 8)
    stored["model"] = base64.b64encode(bytes(flipped)).decode()
    before = snapshot(model)
    try:
        model.load_from_string(scramble(stored))
    except Exception as e:
        outcomes.append("refused" if unchanged(model, before) else "changed")
        continue
    same = all(torch.equal(network(model).state_dict()[k], v) for k, v in weights.items())
    outcomes.append("same" if same else "different")
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_flipped_bits_in_the_weights_are_refused(kind, private_tempdir):
    done = run_bounded(FLIPS_CHILD.format(kind=kind, count=60), seconds=60)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert set(outcomes) <= {"refused", "same"} and outcomes.count("refused") >= len(outcomes) // 2
    assert done.stderr.count(LOADING_FAILED) == outcomes.count("refused")
