"""One training run of the clause-weight model against the same loop written in
plain torch (tests/plain_training_loop.py): set-up checks, copies, the
best-epoch keeper, the per-batch glue and the final save and load must cost
little beside the network's own work.

The other side is the training loop a torch user writes for this model: the
same network, loss, optimiser and batches, from the same seed. 2,000 rows of
64 bits, k = 2, 20 epochs of batches of 500. Three runs each in turns; the
best time of each counts. torch runs on one thread. Exits non-zero when the
two runs disagree.

Target: at most 1.15 of the plain loop's time (1.02 when this header was
written, under a machine load of about 26 on 8 cores).
"""

import contextlib
import io
import sys
import time
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import plain_training_loop  # noqa: E402

from tovarin.optimization.TovarinModel.BitModel2 import BitModel2  # noqa: E402

ROWS, INSTANCE, BITS, K = 2000, 32, 64, 2
EPOCHS, BATCH = 20, 500
RUNS = 3
TARGET = 1.15


def workload():
    rng = np.random.default_rng(0)
    P = rng.normal(size=(ROWS, INSTANCE))
    X = (P @ rng.normal(size=(INSTANCE, BITS)) > 0).astype(np.int64)
    return P, X, np.ones_like(X)


def run_tovarin(P, X, mask):
    torch.manual_seed(0)
    model = BitModel2({"nEpochs": EPOCHS, "val_freq": 1000, "batchSize": BATCH}, "bench-key", 1)
    lines = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(lines):
        model.train_model(P, X, np.ones_like(P), mask, P[:100], X[:100], np.ones_like(P[:100]), mask[:100], None, None,
                          None, P, np.ones_like(P), P[:100], np.ones_like(P[:100]))
    seconds = time.perf_counter() - start
    last_epoch = [line for line in lines.getvalue().splitlines() if line.startswith(f"Epoch {EPOCHS} /")][0]
    return seconds, float(last_epoch.rsplit("Loss: ", 1)[1]), model.numClauses


def run_plain(P, X, mask):
    torch.manual_seed(0)
    start = time.perf_counter()
    _, losses = plain_training_loop.train(P, X.astype(float), mask.astype(float), k=K, nEpochs=EPOCHS,
                                          batchSize=BATCH)
    return time.perf_counter() - start, losses[-1]


def main():
    P, X, mask = workload()
    ours, plain = [], []
    for _ in range(RUNS):
        seconds, loss_ours, clauses = run_tovarin(P, X, mask)
        ours.append(seconds)
        seconds, loss_plain = run_plain(P, X, mask)
        plain.append(seconds)
    ratio = min(ours) / min(plain)
    print(f"final mean loss: tovarin {loss_ours:.5f}, plain torch {loss_plain:.5f}")
    print(f"training {ROWS}x{BITS} k={K} ({clauses} clauses), {EPOCHS} epochs, batch {BATCH}: "
          f"tovarin {min(ours):.2f} s, plain torch {min(plain):.2f} s, "
          f"ratio {ratio:.2f}x (target <= {TARGET}x: {'ok' if ratio <= TARGET else 'BELOW TARGET'})")
    agree = abs(loss_ours - loss_plain) <= 1e-4 * max(1.0, abs(loss_plain))
    if not agree:
        print("the two runs end on different losses", file=sys.stderr)
    return 0 if agree else 1


if __name__ == "__main__":
    # One thread on each side: on a shared machine, more would measure the
    # other work as much as this one.
    torch.set_num_threads(1)
    sys.exit(main())
