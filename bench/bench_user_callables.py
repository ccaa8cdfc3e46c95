"""Objective helper callables against the same helpers written in plain
Python, measured in the same run. Objective code calls them inside search
loops, so they must never be slower; norm with typeID 1 and 2 on long lists
should be at least twice as fast. Exits non-zero only when a result or its
type differs from the plain helpers'."""

import sys

import numpy as np

from tovarin.optimization.ObjectiveBridge import UserCallables as ext
from tovarin.utils.utils import assert_error

from timing import best_of

# ---- baseline: the helpers in plain Python ----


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


# ---- inputs ----


def mixed(n, seed):
    rng = np.random.default_rng(seed)
    return [int(v) if i % 2 else float(v) / 7 for i, v in enumerate(rng.integers(-1000, 1000, n))]


def cases():
    out = []
    for n in (10, 1000):
        values = mixed(n, n)
        array = np.array(values, dtype=np.float64)
        near = [v + 0.00001 for v in values]
        for type_id in (1, 2, 3):
            out.append((f"norm(list[{n}], {type_id})", norm, ext.norm, (values, type_id)))
            out.append((f"norm(array[{n}], {type_id})", norm, ext.norm, (array, type_id)))
        constant = [3] * n
        out.append((f"equal(list[{n}], number)", equal, ext.equal, (constant, 3.00001)))
        out.append((f"equal(list[{n}], list)", equal, ext.equal, (values, near)))
        out.append((f"equal(array[{n}], array)", equal, ext.equal, (array, np.array(near))))
        out.append((f"allDifferent(list[{n}])", all_different, ext.allDifferent, (values,)))
        out.append((f"numCommon(list[{n}], set)", num_common, ext.numCommon, (values, set(values[::3]))))
    return out


def target(name):
    return 2.0 if name in ("norm(list[1000], 1)", "norm(list[1000], 2)") else 1.0


def main():
    all_cases = cases()
    mismatches = []
    for name, plain, extension, args in all_cases:
        expected, got = plain(*args), extension(*args)
        if type(expected) is not type(got) or not (expected == got or (expected != expected and got != got)):
            mismatches.append(f"{name}: plain {expected!r} ({type(expected).__name__}), "
                              f"extension {got!r} ({type(got).__name__})")
    if mismatches:
        print("\n".join(mismatches))
        sys.exit(1)
    for name, plain, extension, args in all_cases:
        base = best_of(lambda: plain(*args), 5, number=None)
        ours = best_of(lambda: extension(*args), 5, number=None)
        ratio = base / ours
        miss = "" if ratio >= target(name) else "  BELOW TARGET"
        print(f"{name:28s} plain {base * 1e6:9.2f} us   extension {ours * 1e6:9.2f} us   "
              f"ratio {ratio:5.2f} (target >= {target(name):.1f}){miss}")


if __name__ == "__main__":
    main()
