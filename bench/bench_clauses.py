"""Clause arrays of the utility stand-in (helper_function1, get_Q,
helper_function2) at the clause lengths the learning core picks for 50, 200
and 1000 bits, against what else a user could do.

The other sides:
- the floor: one allocation and one write of arrays of the same shapes and
  dtypes (np.ones). No builder, however it is written, does less, so it is
  the side the arrays are held to;
- a straightforward Python builder (itertools over the bit sets and signs),
  what a user without the stand-in writes first; for scale, with a target
  where enumeration dominates (n = 50).

Every timed call of the stand-in is a first call: the functions keep the
arrays of the last (n, k) only while the caller holds them, so before each
call they are asked for another small (n, k) and nothing of the earlier
result is alive; the call then builds everything anew. The cache hit (the
same n and k asked again while the arrays are still held) is timed on its
own line and labelled as one. The sides take 5 rounds in turns through
timing.best_in_turns, the garbage collected before each call; the best round
counts.

Targets: first calls within 1.5x of the floor (set at 0.9-1.1x), at least
20x faster than the Python builder at n = 50 (set at 38x); the cache hit at
least 20x faster than the Python builder (set at 980x and more). Exits
non-zero when the arrays differ; a missed target is marked BELOW TARGET on
its line."""

import gc
import itertools
import math
import sys

import numpy as np

from tovarin.utils.utils import find_max_reasoning_cycles, get_Q, helper_function1, helper_function2

from timing import best_in_turns, best_of

LIMIT = 200000
RUNS = 5
SIZES = (50, 200, 1000)
# Targets: first builds against one allocation and write pass and (where
# enumeration dominates) against the Python builder; the cache hit against
# the Python builder.
CACHE_HIT_SPEEDUP = 20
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


def forget():
    """Leaves the stand-in nothing of an earlier (n, k): its functions
    remember the last arrays they gave, and only while they are held."""
    stand_in_build(2, 1)
    gc.collect()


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

    sides = {"reference": lambda: reference_build(n, k), "first": lambda: stand_in_build(n, k),
             "floor": lambda: floor_build(shapes)}
    best = best_in_turns(sides, RUNS, before=forget)
    reference, first, floor = best["reference"], best["first"], best["floor"]
    held = stand_in_build(n, k)
    if not all(a is b for a, b in zip(held, stand_in_build(n, k))):
        sys.exit(f"n={n} k={k}: the arrays still held did not come back")
    cache_hit = best_of(lambda: stand_in_build(n, k), RUNS, number=None)
    del held

    missed = []
    if reference / cache_hit < CACHE_HIT_SPEEDUP:
        missed.append(f"cache hit under {CACHE_HIT_SPEEDUP}x")
    if n in FIRST_SPEEDUP and reference / first < FIRST_SPEEDUP[n]:
        missed.append(f"first under {FIRST_SPEEDUP[n]}x")
    if first / floor > FLOOR_SLACK:
        missed.append(f"first above {FLOOR_SLACK}x floor")
    count = shapes[0][0][1]
    print(
        f"n={n} k={k} C={count} reference {reference:.3g}s | first {first:.3g}s "
        f"({reference / first:.0f}x faster, {first / floor:.1f}x floor) | cache hit (arrays still held) "
        f"{cache_hit:.3g}s ({reference / cache_hit:.0f}x faster)" + (f"  BELOW TARGET ({', '.join(missed)})" if missed else "")
    )


def main():
    for n in SIZES:
        measure(n)


if __name__ == "__main__":
    main()
