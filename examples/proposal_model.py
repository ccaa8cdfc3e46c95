"""A proposal model learns two candidate values for every solution element of
a small problem whose good solutions are bimodal, so that each solution
reduces to one bit per element (which candidate is nearer) and the bits
decode back to the solution.

Each instance belongs to one of two classes; the class shows in the
instance's two numbers "u" and "v", and each class has two good values for
the integer "k", the continuous "f" and the categorical "g". Exits with
status 1 when the model has not learnt what it should."""

import contextlib
import re
import sys

import numpy as np
import pandas as pd
import torch

from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

ROWS, TRAINING_ROWS = 201, 161  # 5 batches of 32 and a one-row remainder
MODES = {0: {"k": (2, 6), "f": (1.0, 5.0), "g": (1, 3)},
         1: {"k": (4, 8), "f": (5.0, 9.0), "g": (3, 5)}}
K, F, G, B0, B1, Z = range(6)  # the flat solution elements
TOLERANCE = 0.5  # for continuous values


class Problem:
    """The objective object's part that a dataset linearizer asks for."""

    def get_decision_vars(self, p, c):
        d = DecisionVars()
        d.add_integer_vars("k", 1, 0, 10)
        d.add_continuous_vars("f", 1, 0.0, 10.0)
        d.add_categorical_vars("g", 1, 1, 5)
        d.add_binary_vars("b", 2)
        d.add_continuous_vars("z", 1, 0.0, 1.0)
        return d


class Tee:
    """Shows what is written and keeps a copy."""

    def __init__(self, stream):
        self.stream, self.text = stream, ""

    def write(self, text):
        self.text += text
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()


def make_data(rng):
    classes = rng.integers(0, 2, ROWS)
    P = pd.DataFrame({"u": (classes == 0) + rng.normal(0.0, 0.05, ROWS),
                      "v": (classes == 1) + rng.normal(0.0, 0.05, ROWS)})

    def modes(name):
        return [MODES[c][name][rng.integers(0, 2)] for c in classes]

    X = pd.DataFrame({"k": modes("k"), "f": modes("f"), "g": modes("g"),
                      "b": [np.array([c, 0]) for c in classes], "z": [0.0] * ROWS})
    return P, X


failures: list[str] = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def check_training_lines(text):
    losses = {int(e): float(v) for e, v in re.findall(r"^Epoch (\d+) / \d+,.*Validation Loss: (\S+)$", text, re.M)}
    closing = re.search(r"validation accuracy \[Epoch (\d+)\]", text)
    expect(closing is not None and losses and losses.get(int(closing.group(1))) == min(losses.values()),
           "the restored epoch has the smallest validation loss shown")


def check_candidates(model, dl):
    for c, p in ((0, [1.0, 0.0]), (1, [0.0, 1.0])):
        table = model.predict(np.array(p), dl)
        expect(sorted(table[K]) == list(MODES[c]["k"]), f"class {c}: k candidates {table[K]}")
        expect(sorted(table[G]) == list(MODES[c]["g"]), f"class {c}: g candidates {table[G]}")
        expect(np.all(np.abs(np.sort(table[F]) - MODES[c]["f"]) <= TOLERANCE), f"class {c}: f candidates {table[F]}")
        expect(table[B0].tolist() == [0.0, 1.0] and table[B1].tolist() == [0.0, 1.0], f"class {c}: b rows")
        expect(table[Z].tolist() == [0.0, 0.0], f"class {c}: z row {table[Z]}")
        print(f"class {c}: k {table[K].tolist()}, f {np.round(table[F].astype(float), 2).tolist()}, "
              f"g {table[G].tolist()}")


def check_bits(model, dl, name, P_lin, X_lin, bits):
    expect(bits.dtype == np.float32 and bits.shape == X_lin.shape, f"{name} bits: {bits.dtype} {bits.shape}")
    expect(set(np.unique(bits)) <= {0.0, 1.0}, f"{name} bits are 0 or 1")
    expect(np.array_equal(bits[:, [B0, B1]], X_lin[:, [B0, B1]]), f"{name} bits of b are its values")
    decoded = np.array([model.predict(p, dl)[np.arange(len(row)), row.astype(int)] for p, row in zip(P_lin, bits)])
    good = ((decoded[:, K] == X_lin[:, K]) & (decoded[:, G] == X_lin[:, G])
            & (np.abs(decoded[:, F] - X_lin[:, F]) <= TOLERANCE))
    print(f"{name}: {good.mean():.1%} of {len(good)} solutions decode from their bits")
    expect(good.mean() >= 0.95, f"{name}: {good.mean():.1%} decode")


def same_state(a, b):
    return list(a) == list(b) and all(torch.equal(a[k], b[k]) for k in a)


def main():
    # Batches of 32 rows through a small network: more threads only wait
    # for each other.
    torch.set_num_threads(1)
    torch.manual_seed(0)
    P, X = make_data(np.random.default_rng(0))
    dl = Dataset_Linearizer()
    P_lin, P_mask, X_lin, X_mask = dl.compile(Problem(), {}, P, X)
    expect(dl.get_variable_types() == [1, 2, 3, 0, 0, 2], f"types {dl.get_variable_types()}")
    train, val = slice(0, TRAINING_ROWS), slice(TRAINING_ROWS, ROWS)

    model = ProposalNet({"nEpochs": 80, "batchSize": 32, "nHiddens": [32, 32], "lr": 0.005}, "demo-key", 1)
    tee = Tee(sys.stdout)
    with contextlib.redirect_stdout(tee):
        model.train_model(P_lin[train], X_lin[train], P_mask[train], X_mask[train],
                          P_lin[val], X_lin[val], P_mask[val], X_mask[val], dl)
    check_training_lines(tee.text)
    net = model._ProposalNet__model
    expect(net.training, "training mode after training")

    before = {k: v.clone() for k, v in net.state_dict().items()}
    bits_train, bits_val = model.create_binary_dataset(P_lin[train], X_lin[train], X_mask[train],
                                                       P_lin[val], X_lin[val], X_mask[val], dl)
    expect(net.training, "training mode after the binary data")
    expect(same_state(before, net.state_dict()), "the binary data leave the network's state alone")

    check_candidates(model, dl)
    check_bits(model, dl, "training set", P_lin[train], X_lin[train], bits_train)
    check_bits(model, dl, "validation set", P_lin[val], X_lin[val], bits_val)

    restored = ProposalNet({}, "demo-key", 0)
    restored.load_from_string(model.to_string())
    expect(all(np.array_equal(model.predict(p, dl), restored.predict(p, dl)) for p in P_lin),
           "the model text gives the same candidates")

    for failure in failures:
        print("not as expected:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
