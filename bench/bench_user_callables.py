"""The objective helper callables (norm with typeID 1, 2 and 3, equal,
allDifferent, numCommon) against what objective code would do instead,
measured in the same run.

The other side:
- on lists of 10 and 1000 values, the helpers written in plain Python
  (below), as objective code that keeps its values in lists writes them
  (numpy would first have to build an array of each list);
- on numpy arrays of 10 to 10**6 float64 elements, the numpy expression a
  user with arrays writes: norm 1 np.abs(a).sum(), equal of two arrays
  a.shape == b.shape and np.all(np.abs(a - b) < 0.0001), equal of an array
  and a number np.all(np.abs(a - x) < 0.0001), allDifferent
  np.unique(a).size == a.size, numCommon int(np.isin(a1, a2).sum());
- for norm 2 and 3 on arrays, the fastest numpy with the same bits:
  np.float_power for the terms (the C library's pow per element, as the
  interpreter's power), added in order by np.add.accumulate in place, the
  sum raised to 1/2 or 1/3. np.linalg.norm is printed beside it for
  information only: its dot product or pairwise sum gives other bits.
The helpers' results are the interpreter's to the bit (the order of its sum,
pow's rounding; src/core/ordered_sums.cpp says how that stays fast), and
every result is checked before the timing; the run exits non-zero only when
a result or its type differs.

Each pair of sides takes 7 rounds in turns (timing.times_in_turns), each side
as many calls a round as last about 0.2 s; the ratio is the median of the
rounds' ratios, the times printed the sides' medians.

Targets: never slower than the other side (ratio >= 1), what a user would
write instead; norm with typeID 1 and 2 on lists of 1000 at least twice as
fast as plain Python. Figures when they were set (ratio other / helper): on
lists, norm 1 and 2 at 1000 values 3.4 and 3.0; on arrays of 10, 10**3,
10**4, 10**5, 10**6 elements, equal of arrays 12.5, 5.2, 1.5, 2.1-2.3,
2.6-2.7, equal of an array and a number 13.4-13.9, 5.5, 1.7, 1.8-2.0, 3.0,
numCommon 6.5, 5.2, 2.5, 2.5, 3.6-4.0, allDifferent 6.2-6.3, 2.1-2.2 and,
by the medians of rounds, 1.22, 1.15, 1.20 from 10**4 up; norm 1 from 10**3
up 1.44-1.51, 0.77-0.82, 0.73-0.80, 1.36-1.53; norm 2 and 3 against the
ordered expression 2.8-2.9, 6.4-6.7, 7.5-7.7, 7.6-7.9, 7.0-8.1 and 2.7-2.8,
5.7-6.1, 6.1-6.6, 6.1-6.3, 4.9-6.3."""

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
