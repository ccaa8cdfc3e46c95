"""The core surrogate model's own overhead: training, prediction and both
together, against the same parts called directly in the same order.

The other side is what a user who has the parts (the linearizers, the
proposal network, the clause-weight model) writes to get the same results
without the core model: each part called in turn with the same arguments, so
the ratio is the cost of the core model's own glue.

2000 instances of 16 values; each solution has 6 bits, 4 integers in [0, 9]
and 4 continuous values in [0, 1], fixed functions of the instance (14 flat
elements, so the clause search enumerates every assignment). 1500 rows
train, 300 of the other 500 are asked for clause weights, a solution and the
value of that solution. Both sides start from the same seeds and must agree
on the first held-out instance (else MISMATCH and exit 1). Each side runs
once untimed, then three times, in turns, every other round the parts first;
the best time per
phase and of a whole run (end-to-end) counts. A prediction pass
takes about two seconds, so the trained models of the last run each predict
seven more times, in turns with the other side, for the prediction phase.
torch runs on one thread.

Target: core/parts at most 1.10 per phase. When this header was written
(machine load about 20 on 8 cores): training 0.86, prediction 1.02,
end-to-end 1.04.
"""

import random
import sys
from collections import namedtuple

import numpy as np
import pandas as pd
import torch

from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.optimization.TovarinModel.CoreModel import Model
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

from timing import best_in_turns, timed

ROWS, TRAIN, ASKED, RUNS, PREDICTION_RUNS = 2000, 1500, 300, 3, 7
TARGET = 1.10
PARAMS = {"nEpochs": 10, "val_freq": 10, "nHiddens": [64], "batchSize": 128, "lr": 0.003}
SHARE = 0.95


class Problem:
    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 6)
        x.add_integer_vars("n", 4, 0, 9)
        x.add_continuous_vars("y", 4, 0.0, 1.0)
        return x


def solution(v):
    return {"b": (v[:6] > 0).astype(int), "n": np.clip(np.rint(4.5 + 4.5 * v[6:10]), 0, 9).astype(int),
            "y": (v[10:14] + 1) / 2}


def data():
    values = np.random.default_rng(0).uniform(-1, 1, (ROWS, 16))
    P = pd.DataFrame({"v": list(values)})
    X = pd.DataFrame([solution(v) for v in values])
    held_out = [{"v": v} for v in values[TRAIN:TRAIN + ASKED]]
    return P[:TRAIN], X[:TRAIN], held_out


# One run of a side: the seconds of its two phases, its answers, and the
# pass that predicts them again.
Run = namedtuple("Run", "training prediction answers predict_all")


def seeded():
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)


def core_side(P, X, held_out, problem):
    seeded()

    def train():
        model = Model(problem, {}, dict(PARAMS), "bench", 0)
        model.train_model(P, X)
        return model

    training, model = timed(train)

    def predict_all():
        answers = []
        for p in held_out:
            weights = model.predict(problem, p, {}, just_weights=True)
            x, value = model.predict(problem, p, {})[0]
            answers.append((weights, x, value, model.get_value(p, x)))
        return answers

    prediction, answers = timed(predict_all)
    return Run(training, prediction, answers, predict_all)


def parts_side(P, X, held_out, problem):
    seeded()
    training, (linearizer, full, proposal, inner) = timed(lambda: trained_parts(P, X, problem))

    def predict_all():
        answers = []
        for p in held_out:
            answers.append(parts_answer(p, linearizer, proposal, inner, full, problem))
        return answers

    prediction, answers = timed(predict_all)
    return Run(training, prediction, answers, predict_all)


def trained_parts(P, X, problem):
    """The parts made and trained as the core model makes and trains them."""
    linearizer, full = Dataset_Linearizer(), Dataset_Linearizer()
    proposal = ProposalNet(dict(PARAMS), "bench", 0)
    inner = BitModel2(dict(PARAMS), "bench", 0)
    P_lin, P_mask, X_lin, X_mask = linearizer.compile(problem, {}, P, X, [])
    P_full, P_mask_full = full.compile(problem, {}, P, X, [])[:2]
    indices = np.arange(len(P_lin))
    np.random.shuffle(indices)
    split = int(SHARE * len(P_lin))
    tr, va = indices[:split], indices[split:]
    proposal.train_model(P_lin[tr], X_lin[tr], P_mask[tr], X_mask[tr], P_lin[va], X_lin[va], P_mask[va], X_mask[va],
                         full)
    bits_tr, bits_va = proposal.create_binary_dataset(P_lin[tr], X_lin[tr], X_mask[tr], P_lin[va], X_lin[va],
                                                      X_mask[va], full)
    inner.intraBatchOptimization = True
    inner.train_model(P_lin[tr], bits_tr, P_mask[tr], X_mask[tr], P_lin[va], bits_va, P_mask[va], X_mask[va], full,
                      None, None, P_full[tr], P_mask_full[tr], P_full[va], P_mask_full[va])
    return linearizer, full, proposal, inner


def parts_answer(p, linearizer, proposal, inner, full, problem):
    """One held-out instance through the parts, as the core model asks them."""
    p_lin = linearizer.linearize_p(p)[0]
    x_mask = linearizer.get_x_mask(p, {}, problem)
    weights = inner.predict(p_lin, x_mask, 1, 1, 1.0, True)

    p_lin = linearizer.linearize_p(p)[0]
    x_mask = linearizer.get_x_mask(p, {}, problem)
    bits = inner.predict(p_lin, x_mask, 1, 1, 1.0, False)[0]
    value = inner.get_value(p_lin.reshape(1, -1), bits, x_mask, False, 0.0)[0]
    cand = proposal.predict(p_lin, full)
    x = linearizer.delinearize_x(cand[np.arange(len(bits)), np.asarray(bits, dtype=int)], x_mask)

    p_lin = linearizer.linearize_p(p)[0]
    x_lin, x_mask = linearizer.linearize_x(x)
    cand = proposal.predict(p_lin, full)
    as_bits = np.where(np.abs(x_lin - cand[:, 0].astype(float)) <= np.abs(x_lin - cand[:, 1].astype(float)), 0, 1)
    return weights, x, value, inner.get_value(p_lin.reshape(1, -1), as_bits, x_mask, False, 0.0)


def same(a, b):
    wa, xa, va, ga = a
    wb, xb, vb, gb = b
    return (np.array_equal(wa, wb) and xa.keys() == xb.keys() and all(np.array_equal(xa[k], xb[k]) for k in xa)
            and va == vb and ga == gb)


def line(name, core, parts):
    ratio = core / parts
    print(f"{name}: core {core:.2f} s | parts {parts:.2f} s | ratio {ratio:.2f} (target <= {TARGET:.2f})"
          + (" BELOW TARGET" if ratio > TARGET else ""))


def main():
    torch.set_num_threads(1)
    P, X, held_out = data()
    problem = Problem()
    # Every run kept with its models, so that no run's time holds the
    # teardown of an earlier one.
    runs = {"core": [], "parts": []}

    def side(name, function):
        return lambda: runs[name].append(function(P, X, held_out, problem))

    # One untimed round each first: the first run in a process pays torch's
    # own start-up, which would otherwise fall on whichever side goes first.
    end_to_end = best_in_turns({"core": side("core", core_side), "parts": side("parts", parts_side)}, RUNS,
                               warm_ups=1)
    if not same(runs["core"][0].answers[0], runs["parts"][0].answers[0]):
        print("MISMATCH: the core model and its parts disagree on the first held-out instance")
        return 1
    more = best_in_turns({name: side_runs[-1].predict_all for name, side_runs in runs.items()}, PREDICTION_RUNS)
    best = {name: (min(run.training for run in side_runs),
                   min(min(run.prediction for run in side_runs), more[name]))
            for name, side_runs in runs.items()}
    line("training", best["core"][0], best["parts"][0])
    line("prediction", best["core"][1], best["parts"][1])
    line("end-to-end", end_to_end["core"], end_to_end["parts"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
