"""Clause arrays of the utility stand-in against a straightforward Python
builder, at the clause lengths the learning core picks for 50, 200 and 1000
bits. Exits non-zero when the arrays differ; a missed target is marked
BELOW TARGET on its line."""

import gc
import itertools
import math
import sys
import time

import numpy as np

from tovarin.utils.utils import find_max_reasoning_cycles, get_Q, helper_function1, helper_function2

LIMIT = 200000
RUNS = 5
SIZES = (50, 200, 1000)
# Targets: repeat and (where enumeration dominates) first build against the
# reference, first build against one allocation and write pass.
REPEAT_SPEEDUP = 20
FIRST_SPEEDUP = {50: 20}
FLOOR_SLACK = 1.5


def reference_k(n):
    k = 1
    while k + 1 <= n and 2 ** (k + 1) * math.comb(n, k + 1) <= LIMIT:
        k += 1
    return k


def reference_build(n, k):
    count = 2**k * math.comb(n, k)
    matrix = np.zeros((n, count), np.int8)
    table = np.zeros((count, k), np.int64)
    bitsets = np.zeros((math.comb(n, k), k), np.int64)
    membership = np.zeros((count, n), np.float32)
    i = 0
    for s, bits in enumerate(itertools.combinations(range(n), k)):
        for t, bit in enumerate(bits):
            bitsets[s, t] = bit
        for signs in itertools.product((1, -1), repeat=k):
            for t, (bit, sign) in enumerate(zip(bits, signs)):
                matrix[bit, i] = sign
                table[i, t] = sign * (bit + 1)
                membership[i, bit] = 1.0
            i += 1
    return [matrix, table, bitsets, membership]


def stand_in_build(n, k):
    return [helper_function1(n, k), get_Q(n, k), *helper_function2(n, k)]


def floor_build(shapes):
    return [np.ones(shape, dtype) for shape, dtype in shapes]


def timed(build, before=None):
    if before:
        before()
    start = time.perf_counter()
    result = build()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def best_times(*measures):
    """Least of RUNS timings per (build, before) pair after one warm-up; the
    measures take turns, so that drift of the machine hits them alike, and a
    busy machine only ever adds time."""
    times = [[] for _ in measures]
    for run in range(RUNS + 1):
        for spent, (build, before) in zip(times, measures):
            elapsed = timed(build, before)
            if run:
                spent.append(elapsed)
    return [min(spent) for spent in times]


def same_arrays(ours, theirs):
    return all(a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b) for a, b in zip(ours, theirs))


def measure(n):
    k = find_max_reasoning_cycles(n)
    if k != reference_k(n):
        sys.exit(f"n={n}: find_max_reasoning_cycles gives {k}, the scan {reference_k(n)}")
    expected = reference_build(n, k)
    if not same_arrays(stand_in_build(n, k), expected):
        sys.exit(f"n={n} k={k}: the stand-in's clause arrays differ from the reference")
    shapes = [(a.shape, a.dtype) for a in expected]
    del expected
    gc.collect()

    (reference,) = best_times((lambda: reference_build(n, k), None))
    # First build and floor build fresh arrays alike: no earlier result alive.
    first, floor = best_times((lambda: stand_in_build(n, k), gc.collect), (lambda: floor_build(shapes), gc.collect))
    held = stand_in_build(n, k)
    (repeat,) = best_times((lambda: stand_in_build(n, k), None))
    del held

    missed = []
    if reference / repeat < REPEAT_SPEEDUP:
        missed.append(f"repeat under {REPEAT_SPEEDUP}x")
    if n in FIRST_SPEEDUP and reference / first < FIRST_SPEEDUP[n]:
        missed.append(f"first under {FIRST_SPEEDUP[n]}x")
    if first / floor > FLOOR_SLACK:
        missed.append(f"first above {FLOOR_SLACK}x floor")
    count = shapes[0][0][1]
    print(
        f"n={n} k={k} C={count} reference {reference:.3g}s | first {first:.3g}s "
        f"({reference / first:.0f}x faster, {first / floor:.1f}x floor) | repeat {repeat:.3g}s "
        f"({reference / repeat:.0f}x faster)" + (f"  BELOW TARGET ({', '.join(missed)})" if missed else "")
    )


def main():
    for n in SIZES:
        measure(n)


if __name__ == "__main__":
    main()
