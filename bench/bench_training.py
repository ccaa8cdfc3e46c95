"""One training run of the clause-weight model against the same loop written in
plain torch (tests/plain_training_loop.py): set-up checks, copies, the
best-epoch keeper, the per-batch glue and the final save and load must cost
little beside the network's own work.

The other side is the training loop a torch user writes for this model: the
same network, loss, optimiser and batches, from the same seed. 2,000 rows of
64 bits, k = 2, 20 epochs of batches of 500. torch runs on one thread. Exits
non-zero when the two runs disagree.

Every run starts from a collected heap (timing.after_collection: each side
still pays for its own garbage), both sides take one untimed warm-up run
(the first run in the process pays torch's one-time start), then seven
rounds in turns; the ratio is the median over the rounds of the ratio of the
two runs of a round, which ran back to back, the times shown each side's
best. The two sides do not meet load alike: the plain loop multiplies weight
and mask inside the graph, more passes over the 500 x 8064 tensors, so a
busy memory bus slows it more.

Target: at most 1.15 of the plain loop's time (1.02 when it was set, under a
machine load of about 26 on 8 cores)."""

import contextlib
import io
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import plain_training_loop  # noqa: E402

from tovarin.optimization.TovarinModel.BitModel2 import BitModel2  # noqa: E402

from timing import after_collection, median_ratio, round_ratios, times_in_turns  # noqa: E402

ROWS, INSTANCE, BITS, K = 2000, 32, 64, 2
EPOCHS, BATCH = 20, 500
ROUNDS, WARM_UPS = 7, 1
TARGET = 1.15


def workload():
    rng = np.random.default_rng(0)
    P = rng.normal(size=(ROWS, INSTANCE))
    X = (P @ rng.normal(size=(INSTANCE, BITS)) > 0).astype(np.int64)
    return P, X, np.ones_like(X)


def main():
    P, X, mask = workload()
    made, plain_losses = {}, []  # the model of the last tovarin run and what it printed

    def make_model():
        torch.manual_seed(0)
        made["model"] = BitModel2({"nEpochs": EPOCHS, "val_freq": 1000, "batchSize": BATCH}, "bench-key", 1)
        made["lines"] = io.StringIO()

    def tovarin():
        with contextlib.redirect_stdout(made["lines"]):
            made["model"].train_model(P, X, np.ones_like(P), mask, P[:100], X[:100], np.ones_like(P[:100]),
                                      mask[:100], None, None, None, P, np.ones_like(P), P[:100], np.ones_like(P[:100]))

    def plain():
        _, losses = plain_training_loop.train(P, X.astype(float), mask.astype(float), k=K, nEpochs=EPOCHS,
                                              batchSize=BATCH)
        plain_losses.append(losses[-1])

    times = times_in_turns({"tovarin": tovarin, "plain": plain}, ROUNDS, warm_ups=WARM_UPS,
                           before={"tovarin": after_collection(make_model),
                                   "plain": after_collection(lambda: torch.manual_seed(0))})
    best = {name: min(seconds) for name, seconds in times.items()}
    ratios = round_ratios(times, "tovarin", "plain")
    last_epoch = [line for line in made["lines"].getvalue().splitlines() if line.startswith(f"Epoch {EPOCHS} /")][0]
    loss_ours, loss_plain = float(last_epoch.rsplit("Loss: ", 1)[1]), plain_losses[-1]
    ratio = median_ratio(times, "tovarin", "plain")
    print(f"final mean loss: tovarin {loss_ours:.5f}, plain torch {loss_plain:.5f}")
    print(f"training {ROWS}x{BITS} k={K} ({made['model'].numClauses} clauses), {EPOCHS} epochs, batch {BATCH}: "
          f"tovarin {best['tovarin']:.2f} s, plain torch {best['plain']:.2f} s, "
          f"ratio {ratio:.2f}x (median of {ROUNDS} rounds, {min(ratios):.2f}-{max(ratios):.2f}; "
          f"target <= {TARGET}x: {'ok' if ratio <= TARGET else 'BELOW TARGET'})")
    agree = abs(loss_ours - loss_plain) <= 1e-4 * max(1.0, abs(loss_plain))
    if not agree:
        print("the two runs end on different losses", file=sys.stderr)
    return 0 if agree else 1


if __name__ == "__main__":
    # One thread on each side: on a shared machine, more would measure the
    # other work as much as this one.
    torch.set_num_threads(1)
    sys.exit(main())
