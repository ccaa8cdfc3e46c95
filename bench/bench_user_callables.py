"""The objective helper callables (norm, equal, allDifferent, numCommon)
against what objective code would do instead, measured in the same run.

The other side:
- on lists, the helpers written in plain Python (below): objective code that
  keeps its values in lists would write them so, and numpy would first have
  to build an array of each list;
- on numpy arrays of 10 to 10**6 float64 elements, the numpy expression a
  user with arrays writes: norm 1 np.abs(a).sum() (numpy's pairwise sum:
  other bits, near enough for most uses), equal of two arrays a.shape ==
  b.shape and np.all(np.abs(a - b) < 0.0001), equal of an array and a number
  np.all(np.abs(a - x) < 0.0001) (every element near: both sides read them
  all), allDifferent np.unique(a).size == a.size, numCommon int(np.isin(a1,
  a2).sum());
- for norm 2 and 3 on arrays, the fastest numpy with the same results:
  np.float_power for the terms (it calls the C library's pow element by
  element, as numpy's scalar power does; here np.power and a * a round about
  1 in 1,200 squares and np.power 1 in 20 cubes otherwise, numpy's own
  vector kernels standing in for pow), added in order by np.add.accumulate
  in place, and the last sum raised to 1/2 or 1/3 as a numpy scalar.
  np.linalg.norm(a) and np.linalg.norm(a, 3) are printed beside it for
  information only: a dot product or a pairwise sum of x * x or |x| ** 3
  gives other bits.

Each pair of sides (with np.linalg.norm a third) takes 7 rounds in turns
through timing.times_in_turns, each side as many calls a round as last about
0.2 s; the ratio is the median of the rounds' ratios, the times printed the
sides' medians. Until the figures of allDifferent below, the best round of
each side counted (of 5): allDifferent at 10**5, where both sides sort the
same values, read 1.06-1.20 in eight runs and 1.00 in one on a slower
machine, the two best rounds taken at different moments. Once the sorted
values' neighbours were compared a block of 256 pairs at a time, without a
branch (a third of the walk's time at 10**5), and by the median of the
rounds: allDifferent at 10**4, 10**5 and 10**6 elements 1.22, 1.15, 1.20
and 1.28, 1.19, 1.21 in two make bench runs one after the other on two
quiet cores; 1.56, 1.29, 1.20 on a machine of 2.0 GHz cores in a nested
virtual machine.

Targets: never slower than the other side (ratio >= 1); norm with typeID 1
and 2 on lists of 1000 at least twice as fast as plain Python (set at 3.4
and 3.0; 13 and 7 now). Among them, set anew for the arrays: norm 1 at
least 1.0 of np.abs(a).sum() from 10**3 to 10**6 elements (then 1.44-1.51,
0.77-0.82, 0.73-0.80, 1.36-1.53), norm 2 and 3 at least 1.0 of numpy's
ordered expression above (then 2.8-2.9, 6.4-6.7, 7.5-7.7, 7.6-7.9, 7.0-8.1
and 2.7-2.8, 5.7-6.1, 6.1-6.6, 6.1-6.3, 4.9-6.3).

Figures on arrays when the array paths were built (two runs on the shared
8-core machine at load 19-23, other side / helper, at 10, 10**3, 10**4,
10**5, 10**6 elements; norm 2 and 3 then against np.sqrt(a @ a) and
np.sum(np.abs(a) ** 3) ** (1 / 3), numpy's quickest with other bits): norm 1
2.2, 1.4, 0.8, 0.75, 1.3-1.4; norm 2 1.25-1.3 at 10, 0.07 at 10**3,
0.01-0.02 above; norm 3 5.0-5.2, 0.5, 0.24, 0.24, 0.26; equal of arrays
12.5, 5.2, 1.5, 2.1-2.3, 2.6-2.7; equal of an array and a number 13.4-13.9,
5.5, 1.7, 1.8-2.0, 3.0; allDifferent 6.2-6.3, 2.1-2.2, 1.1, 1.1, 1.1-1.3;
numCommon 6.5, 5.2, 2.5, 2.5, 3.6-4.0. Before them (the interpreter's walk
over numpy scalars) the array lines stood at 0.01-0.05 from 10**3 up,
numCommon at 10**6 taking about six minutes a call. Once most squares and
cubes were worked out without a pow call (two runs against two of the build
before, at load 5 to 20): norm 2 1.35-1.4, 0.41, 0.13, 0.09, 0.16 (before
1.25-1.3, 0.07, 0.01, 0.01, 0.02); norm 3 5.5, 2.5, 1.5-1.6, 1.4-1.5, 1.5
(before 5.0-5.1, 0.47-0.48, 0.26, 0.24-0.25, 0.26-0.32).

Once norm 1 added blocks of terms at a time (three runs against three of
the build before, in turns, pinned to one core at load 4 to 6; 10 to 10**6
elements): norm 1 2.2-2.5, 1.45-1.8, 1.7-1.8, 2.3-2.4, 2.8-3.0 (before
2.2-2.3, 1.44-1.51, 0.77-0.82, 0.73-0.80, 1.36-1.53); norm 2, whose terms
are added the same way, 2.9-3.2, 7.5-11, 9.4-9.8, 9.1-10.3, 9.8-10.5;
norm 3 2.6-3.0, 5.6-6.2, 7.2-7.3, 7.8, 7.0-8.0 (before as in the targets).
np.linalg.norm against the helper, for information: norm 2 1.9, 0.52-0.63,
0.19, 0.11-0.12, 0.19-0.22; norm 3 6.1-6.5, 2.8-3.0, 1.9, 1.7, 2.0.

The arithmetic the helpers must keep: the interpreter's sum adds one term
after the other, and norm raises each element with the C library's pow as
numpy's scalar power does. One dependent addition per element costs
0.56 ns here, more than numpy's vectorised pass (0.42-0.49 ns while the
array stays in the cache). But the terms are never negative: the running
sum leaves its binade only a few dozen times, and inside one binade a
block of terms rounds onto the sum's grid alike whatever the sum, so whole
blocks add exactly (src/core/ordered_sums.cpp says why), one term at a time
only where a block holds a tie or leaves the binade, and for the first 512
terms: 0.17-0.22 ns per element from 10**4 up with AVX-512, 0.21-0.25 with
AVX2, 0.40-0.45 in the plain SSE2 build. Norm 2 and 3 add a square or a
cube worked out exactly in vectors, calling pow only for the few elements
whose power lies so near a midpoint between two doubles that pow's stated
error bound leaves its answer open (about 3 in 100 for powers near 1): 1.4
and 1.7 ns per element at 10**5, where np.float_power's pow call per
element takes 13 to 25 ns. np.linalg.norm(a) is a dot product (0.15 to
0.3 ns per element) with other bits: x * x is not pow(x, 2) for about 1
in 1,200 values, and it adds in another order; no sum with the
interpreter's bits reaches it, and it is not the target.

The results are the interpreter's to the bit: every array result is checked
against the plain walk over the numpy scalars (or numpy's own answer where
that walk would take hours).

Exits non-zero only when a result or its type differs."""

import math
import statistics
import sys

import numpy as np

from tovarin.optimization.ObjectiveBridge import UserCallables as ext
from tovarin.utils.utils import assert_error

from timing import round_ratios, times_in_turns

RUNS = 7
ARRAY_SIZES = (10, 10**3, 10**4, 10**5, 10**6)
# Beyond this the plain walk that checks a norm takes seconds.
WALK_LIMIT = 10**6

# ---- baseline on lists: the helpers in plain Python ----


def all_different(list):
    return len(list) == len(set(list))


def norm(vector, typeID):
    assert_error(
        isinstance(vector, (list, tuple, np.ndarray)),
        "'vector' must be a list, tuple, or 1D numpy array, but got {}".format(type(vector).__name__),
    )
    if isinstance(vector, np.ndarray):
        assert_error(vector.ndim == 1, "'vector' must be 1D, got {}D array".format(vector.ndim))
    numbers = (int, float, np.integer, np.floating)
    assert_error(all(isinstance(e, numbers) for e in vector), "All elements of 'vector' must be numbers")
    assert_error(
        isinstance(typeID, numbers) and typeID > 0,
        "'typeID' must be a positive number, but got type " + str(type(typeID)),
    )
    if typeID == 1:
        return sum(abs(e) for e in vector)
    if typeID == 2:
        return sum(e**2 for e in vector) ** 0.5
    return sum(abs(e) ** typeID for e in vector) ** (1 / typeID)


def num_common(a1, a2):
    counter = 0
    n = len(a1)
    for i in range(n):
        if a1[i] in a2:
            counter += 1
    return counter


def equal(a, b):
    def approx_equal(x, y, tol=0.0001):
        return abs(x - y) < tol

    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return approx_equal(a, b)
    if isinstance(a, (list, np.ndarray)) and isinstance(b, (int, float)):
        return all(approx_equal(e, b) for e in np.array(a).flatten())
    if isinstance(b, (list, np.ndarray)) and isinstance(a, (int, float)):
        return all(approx_equal(e, a) for e in np.array(b).flatten())
    if not isinstance(a, (list, np.ndarray)):
        return False
    if not isinstance(b, (list, np.ndarray)):
        return False
    a_array, b_array = np.array(a), np.array(b)
    if a_array.shape != b_array.shape:
        return False
    return np.all(np.abs(a_array - b_array) < 0.0001)


# ---- baseline on arrays: the numpy expressions ----


def numpy_norm(a, type_id):
    if type_id == 1:
        return np.abs(a).sum()
    terms = np.abs(a)
    np.float_power(terms, type_id, out=terms)
    np.add.accumulate(terms, out=terms)
    return terms[-1] ** (0.5 if type_id == 2 else 1 / type_id)


def linalg_norm(a, type_id):
    """Shown beside numpy_norm, not a target: other bits."""
    return np.linalg.norm(a, type_id)


def numpy_equal_arrays(a, b):
    return a.shape == b.shape and np.all(np.abs(a - b) < 0.0001)


def numpy_equal_number(a, x):
    return np.all(np.abs(a - x) < 0.0001)


def numpy_all_different(a):
    return np.unique(a).size == a.size


def numpy_num_common(a1, a2):
    return int(np.isin(a1, a2).sum())


# ---- inputs ----


def mixed(n, seed):
    rng = np.random.default_rng(seed)
    return [int(v) if i % 2 else float(v) / 7 for i, v in enumerate(rng.integers(-1000, 1000, n))]


def list_cases():
    out = []
    for n in (10, 1000):
        values = mixed(n, n)
        near = [v + 0.00001 for v in values]
        for type_id in (1, 2, 3):
            out.append((f"norm(list[{n}], {type_id})", norm, ext.norm, (values, type_id)))
        constant = [3] * n
        out.append((f"equal(list[{n}], number)", equal, ext.equal, (constant, 3.00001)))
        out.append((f"equal(list[{n}], list)", equal, ext.equal, (values, near)))
        out.append((f"allDifferent(list[{n}])", all_different, ext.allDifferent, (values,)))
        out.append((f"numCommon(list[{n}], set)", num_common, ext.numCommon, (values, set(values[::3]))))
    return out


def array_cases():
    out = []
    for n in ARRAY_SIZES:
        rng = np.random.default_rng(n)
        a = rng.normal(size=n)
        near = a + 0.00005
        whole = rng.integers(0, 4 * n, n).astype(np.float64)
        other = rng.integers(0, 4 * n, n).astype(np.float64)
        for type_id in (1, 2, 3):
            out.append((f"norm(array[{n}], {type_id})", numpy_norm, ext.norm, (a, type_id)))
        out.append((f"equal(array[{n}], array)", numpy_equal_arrays, ext.equal, (a, near)))
        out.append((f"equal(array[{n}], number)", numpy_equal_number, ext.equal, (np.full(n, 3.0), 3.00001)))
        out.append((f"allDifferent(array[{n}])", numpy_all_different, ext.allDifferent, (a,)))
        out.append((f"numCommon(array[{n}], array)", numpy_num_common, ext.numCommon, (whole, other)))
    return out


def target(name):
    return 2.0 if name in ("norm(list[1000], 1)", "norm(list[1000], 2)") else 1.0


# ---- checks ----


def same(expected, got):
    return type(expected) is type(got) and (expected == got or (expected != expected and got != got))


def list_mismatch(name, plain, extension, args):
    expected, got = plain(*args), extension(*args)
    if same(expected, got):
        return None
    return f"{name}: plain {expected!r} ({type(expected).__name__}), extension {got!r} ({type(got).__name__})"


def array_mismatch(name, numpy_side, extension, args):
    """A norm must be the interpreter's walk to the bit; norm 2 and 3 also
    numpy's ordered expression to the bit, norm 1 near numpy's pairwise sum.
    Every other answer must be numpy's answer."""
    got, theirs = extension(*args), numpy_side(*args)
    if extension is ext.norm:
        vector, type_id = args
        if len(vector) <= WALK_LIMIT and not same(norm(vector, type_id), got):
            return f"{name}: extension {got!r} is not the interpreter's {norm(vector, type_id)!r}"
        if type_id != 1 and not same(theirs, got):
            return f"{name}: extension {got!r}, numpy in order {theirs!r}"
        if not math.isclose(got, theirs, rel_tol=1e-9):
            return f"{name}: extension {got!r}, numpy {theirs!r}"
        return None
    if bool(got) != bool(theirs) or (isinstance(theirs, int) and got != theirs):
        return f"{name}: extension {got!r}, numpy {theirs!r}"
    return None


def main():
    cases = [(name, plain, extension, args, list_mismatch) for name, plain, extension, args in list_cases()]
    cases += [(name, numpy_side, extension, args, array_mismatch) for name, numpy_side, extension, args in array_cases()]
    mismatches = [m for name, other, extension, args, check in cases if (m := check(name, other, extension, args))]
    if mismatches:
        print("\n".join(mismatches))
        sys.exit(1)
    for name, other, extension, args, _ in cases:
        sides = {"other": lambda: other(*args), "extension": lambda: extension(*args)}
        if other is numpy_norm and args[1] != 1:
            sides["linalg"] = lambda: linalg_norm(*args)
        times = times_in_turns(sides, RUNS, number=None)
        medians = {side: statistics.median(seconds) for side, seconds in times.items()}
        ratio = statistics.median(round_ratios(times, "other", "extension"))
        side = "plain" if other in (norm, equal, all_different, num_common) else "numpy"
        miss = "" if ratio >= target(name) else "  BELOW TARGET"
        shown = f"   (np.linalg.norm {medians['linalg'] * 1e6:.2f} us, other bits)" if "linalg" in medians else ""
        print(f"{name:32s} {side} {medians['other'] * 1e6:10.2f} us   extension {medians['extension'] * 1e6:10.2f} us   "
              f"ratio {ratio:6.2f} (target >= {target(name):.1f}){miss}{shown}")


if __name__ == "__main__":
    main()
