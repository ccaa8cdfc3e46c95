"""Weighted clauses evaluated plainly with numpy: the value of assignments
and the exhaustive optimum. The reference of the Thinker's tests and of
bench_thinker.py."""
import itertools

import numpy as np


def values_of(rows, Q, weights, nc=None):
    """Minus the weight of the false clauses of each row, written out with
    numpy: a clause is false when all of its literals are. Categorical rows
    hold category indices."""
    rows = np.atleast_2d(np.asarray(rows))
    if nc:
        bits = np.zeros((len(rows), rows.shape[1] * nc))
        for e in range(rows.shape[1]):
            bits[np.arange(len(rows)), e * nc + rows[:, e].astype(int)] = 1
    else:
        bits = rows.astype(float)
    n = bits.shape[1]
    literal_false = np.hstack([bits == 0, bits == 1]).astype(np.float32)  # +j, then -j
    columns = np.where(Q > 0, Q - 1, n - Q - 1)
    incidence = np.zeros((2 * n, len(Q)), dtype=np.float32)
    np.add.at(incidence, (columns, np.arange(len(Q))[:, None]), 1)
    false = literal_false @ incidence == Q.shape[1]
    return -(false @ weights)


def oracle(Q, weights, elements, nc=None):
    """The best value over every assignment, in chunks."""
    radix = nc or 2
    best = -np.inf
    space = np.array(list(itertools.product(range(radix), repeat=elements)))
    for start in range(0, len(space), 4096):
        best = max(best, values_of(space[start : start + 4096], Q, weights, nc).max())
    return best
