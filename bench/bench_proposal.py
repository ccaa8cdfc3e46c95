"""The proposal model's training against the same training written as plain
torch (tests/plain_proposal_loop.py), and its binary data against a numpy
reference of the same arithmetic.

The other sides are what a torch user writes: the training loop with the
same network, loss, optimiser and best-epoch keeping, and for the binary
data a forward pass per chunk of 500 rows with the rest in numpy. torch runs
on one thread. Exits non-zero when the binary data of the two differ. The
model writes its checkpoint file, which holds its model text, at every new
best and reloads the best at the end; the plain loop writes and reads that
same text the plain way (ModelTextCheckpoint).

Every training starts from a collected heap (timing.after_collection), both
sides take one untimed warm-up run, then 45 rounds in turns; the ratio is
the median over the rounds of the ratio of the two runs of a round, the
times shown each side's best. A round's trainings swing from about 0.6 to
0.9 s for the same work, so a round's ratio spreads from about 0.7 to 1.5:
45 rounds keep the median's swing well inside the margin.

The binary data are read the same way: every run starts from a collected
heap, each side takes one untimed warm-up run, then 45 rounds in turns; the
ratio is the median of the rounds' ratios, the rows per second shown from
each side's median time. A run lasts a tenth of a second or less, so a busy
moment of the machine lands on one side's run and not on the other's: the
least times of the two sides may come from different moments, where the two
runs of a round share theirs. With every core busy a round's ratio spreads
over a factor of four or more (about 0.1 to 0.6 around a median of 0.25):
45 rounds keep the median within a few hundredths.

Targets: training at most 1.15 of the plain loop's time, binary data at most
1.10 of the numpy reference's: the model's own steps must cost little
beside the network's work. When the targets were set (machine load about 20
on 8 cores) the training measured 1.13."""

import base64
import io
import json
import os
import pathlib
import pickle
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from plain_proposal_loop import loader, train, validation  # noqa: E402
from tovarin.optimization.TovarinModel.Architectures import Proposal_Net  # noqa: E402
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet  # noqa: E402
from tovarin.utils.utils import xor_decrypt, xor_encrypt  # noqa: E402

from timing import after_collection, median_ratio, median_times, round_ratios, times_in_turns  # noqa: E402

TRAINING_TARGET, BINARY_TARGET = 1.15, 1.10
TRAINING_ROUNDS, TRAINING_WARM_UPS, BINARY_ROUNDS, BINARY_WARM_UPS = 45, 1, 45, 1
INPUTS, BATCH = 32, 500


class ModelTextCheckpoint:
    """The checkpoint the model's behaviour asks for, written the plain way:
    the model text (base64 of 67 random bytes and the torch state, beside
    the settings, as JSON scrambled by xor_encrypt) pickled into the file at
    each new best, and read back the same way at the end. The key is one of
    the same length as the model's."""

    KEY = "k" * 36
    SALT = 67

    def __init__(self, nHiddens, batch_size, lr, folder, input_dim, output_dim):
        self.settings = {"nHiddens": nHiddens, "batchSize": batch_size, "lr": lr, "log_dir": str(folder),
                         "input_dim": input_dim, "output_dim": output_dim}

    def write(self, net, path):
        state = io.BytesIO()
        torch.save(net.state_dict(), state)
        weights = base64.b64encode(os.urandom(self.SALT) + state.getvalue()).decode("utf-8")
        text = xor_encrypt(json.dumps({"model": weights, **self.settings}), self.KEY)
        with open(path, "wb") as file:
            pickle.dump(text, file, protocol=4)

    def read(self, net, path):
        with open(path, "rb") as file:
            stored = json.loads(xor_decrypt(pickle.load(file), self.KEY))
        state = torch.load(io.BytesIO(base64.b64decode(stored["model"])[self.SALT:]))
        net.load_state_dict(state)


class Getters:
    def __init__(self, mins, maxs, types):
        self.mins, self.maxs, self.types = mins, maxs, types

    def get_minimum_bounds_empirical(self):
        return self.mins

    def get_maximum_bounds_empirical(self):
        return self.maxs

    def get_variable_types(self):
        return self.types


def widened_bounds(X):
    """The empirical bounds of every column: the held extremes, moved out by a
    tenth of their magnitude."""
    lo, hi = X.min(axis=0), X.max(axis=0)
    return (lo - 0.1 * np.abs(lo)).tolist(), (hi + 0.1 * np.abs(hi)).tolist()


def training_data():
    """64 elements (16 integer, 32 continuous, 16 categorical), each at a_j
    plus or minus w_j by the sign of a fixed projection of p."""
    rng = np.random.default_rng(0)
    types = [1] * 16 + [2] * 32 + [3] * 16
    centre = np.concatenate([rng.integers(3, 20, 16), rng.uniform(-5, 5, 32), rng.integers(3, 8, 16)])
    width = np.concatenate([rng.integers(1, 3, 16), rng.uniform(0.5, 2, 32), rng.integers(1, 3, 16)])
    projection = rng.normal(size=(INPUTS, len(types)))
    P = rng.normal(size=(2500, INPUTS))
    X = centre + np.sign(P @ projection) * width
    mins, maxs = widened_bounds(X)
    M = np.ones_like(X)
    return (P[:2000], X[:2000], M[:2000], P[2000:], X[2000:], M[2000:]), Getters(mins, maxs, types)


def bench_training():
    data, getters = training_data()
    P, X, M, P_val, X_val, M_val = data
    models, plain_losses = [], []

    def make_model():
        models.append(ProposalNet({"nEpochs": 20, "batchSize": BATCH}, "bench", 0))
        torch.manual_seed(0)

    def tovarin():
        models[-1].train_model(P, X, np.ones_like(P), M, P_val, X_val, np.ones_like(P_val), M_val, getters)

    with tempfile.TemporaryDirectory() as folder:
        keep = ModelTextCheckpoint([128, 128, 128], BATCH, 0.0013, folder, INPUTS, X.shape[1])

        def plain():
            _, loss, _ = train(*data, getters.mins, getters.maxs, getters.types, [128, 128, 128], 20, BATCH, 0.0013,
                               pathlib.Path(folder) / "model.sug", keep.write, keep.read)
            plain_losses.append(loss)

        times = times_in_turns({"tovarin": tovarin, "plain": plain}, TRAINING_ROUNDS, warm_ups=TRAINING_WARM_UPS,
                               before={"tovarin": after_collection(make_model),
                                       "plain": after_collection(lambda: torch.manual_seed(0))})
    val_loader = loader(P_val, X_val, M_val, getters.mins, getters.maxs, BATCH, False)
    ours_losses = [validation(model._ProposalNet__model, val_loader)[0] for model in models]
    print("best validation losses: tovarin", sorted(set(ours_losses)), "plain torch", sorted(set(plain_losses)))
    ratio, ratios = median_ratio(times, "tovarin", "plain"), round_ratios(times, "tovarin", "plain")
    print(f"training 2000x64, 20 epochs: tovarin {min(times['tovarin']):.2f} s, plain torch "
          f"{min(times['plain']):.2f} s, ratio {ratio:.2f}x (median of {TRAINING_ROUNDS} rounds, "
          f"{min(ratios):.2f}-{max(ratios):.2f}; target <= {TRAINING_TARGET:.2f}x)"
          + ("  BELOW TARGET" if ratio > TRAINING_TARGET else ""))


def binary_reference(net, P, X, M, getters, binary):
    """The bits by a forward pass per chunk and numpy for the rest."""
    net.eval()
    mins = np.array(getters.mins, dtype=np.float32)
    ranges = np.array(getters.maxs, dtype=np.float32) - mins
    ranges[ranges == 0] = 1
    n = X.shape[1]
    P_t = torch.tensor(P, dtype=torch.float32)
    X, M = X.astype(np.float32), M.astype(np.float32)
    chunks = []
    for start in range(0, len(P), BATCH):
        with torch.no_grad():
            O = net(P_t[start:start + BATCH]).numpy().reshape(-1, n, 2)
        x, m = X[start:start + BATCH], M[start:start + BATCH]
        t = np.clip(((x - mins) / ranges) * 2.0 - 1.0, -1.0, 1.0)
        bits = ((O - t[..., None]) ** 2).argmin(axis=2).astype(np.float32) * m
        bits[:, binary] = x[:, binary] * m[:, binary]
        chunks.append(bits)
    return np.concatenate(chunks)


def bench_binary_data():
    rows, n = 50_000, 64
    rng = np.random.default_rng(1)
    types = [2, 1, 3, 2, 2, 1, 3, 0] * 8
    binary = [j for j, t in enumerate(types) if t == 0]
    P = rng.normal(size=(rows, INPUTS))
    X = rng.uniform(0.0, 10.0, size=(rows, n)).round(2)
    X[:, binary] = rng.integers(0, 2, size=(rows, len(binary)))
    M = (rng.uniform(size=(rows, n)) > 0.05).astype(float)
    getters = Getters([0.0] * n, [10.0 if t else 1.0 for t in types], types)
    torch.manual_seed(0)
    net = Proposal_Net([32], INPUTS, 2 * n)
    model = ProposalNet({"batchSize": BATCH}, "bench", 0)
    model._ProposalNet__model, model.input_dim, model.output_dim = net, INPUTS, n
    empty = (P[:0], X[:0], M[:0])

    def ours():
        return model.create_binary_dataset(P, X, M, *empty, getters)[0]

    def reference():
        return binary_reference(net, P, X, M, getters, binary)

    if not np.array_equal(ours(), reference()):
        print("binary data differ from the numpy reference", file=sys.stderr)
        sys.exit(1)
    times = times_in_turns({"tovarin": ours, "numpy": reference}, BINARY_ROUNDS, warm_ups=BINARY_WARM_UPS,
                           before=after_collection())
    ratio, ratios = median_ratio(times, "tovarin", "numpy"), round_ratios(times, "tovarin", "numpy")
    medians = median_times(times)
    print(f"binary data {rows}x{n}: tovarin {rows / medians['tovarin'] / 1000:.0f}k rows/s, numpy "
          f"{rows / medians['numpy'] / 1000:.0f}k rows/s, ratio {ratio:.2f}x (median of {BINARY_ROUNDS} rounds, "
          f"{min(ratios):.2f}-{max(ratios):.2f}; target <= {BINARY_TARGET:.2f}x)"
          + ("  BELOW TARGET" if ratio > BINARY_TARGET else ""))


if __name__ == "__main__":
    # Both sides on one thread: batches of 500 rows gain little from more,
    # and on a busy machine waiting threads would swamp what is measured.
    torch.set_num_threads(1)
    bench_training()
    bench_binary_data()
