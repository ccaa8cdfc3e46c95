"""The solver casebook: the tower objective against the same objective in numpy,
and the two large Pyomo builders against the same builders in Python
(tests/plain_casebook.py).

Tower objective: size 10 (a 100 x 100 fine grid), 50 towers, a float64 map of
whole numbers 0..3, all from np.random.default_rng(0). The other side is what
a numpy user writes: each tower's disk of reach added to the coverage counts
in the window around it, then the shortfall counted (comparing every fine
point with every tower instead, by broadcasting, takes about 2.5 times as
long). The literal-loop reference runs once, for equality only. The sides
take turns, seven rounds of as many calls as fill 0.2 s of the numpy side's;
the best round counts.

Builders: demo_highs with 300,000 items and demo_ipopt with 200,000 variables,
against the same builders written in Python, which is what a user who writes
such a builder writes; Pyomo's own term construction is most of the time and
the extension must add nothing to it. Nine builds each in turns, every
other round the Python side first; the line's ratio is the median of the
rounds' ratios, the times printed the sides' medians.

Targets: the objective on an ndarray map at least 50 times the numpy side's
speed (set against the broadcasting version, at about 74; the windowed
version, the side since, read 28.2 at first); the builders at most 1.10 of
the Python time (0.92 and 0.96 when set, under a machine load of about 24 on
8 cores). The nested-list map carries no target (2.8 then)."""
import gc
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import plain_casebook as reference  # noqa: E402

import tovarin.optimization.Solver.dev.casebook as cb  # noqa: E402

from timing import best_in_turns, calls_per_round, median_ratio, median_times, times_in_turns  # noqa: E402

TOWER_BATCHES, BUILDER_RUNS = 7, 9


REACH = 40  # fine cells: a tower covers the points within this distance


def tower_placement_windowed(p, c, x):
    """The same objective as a numpy user writes it: each tower's disk of
    reach added to the coverage counts in the window around it."""
    desired = np.asarray(p["desired_coverage"])
    size = int(p["size"])
    grid = x["tower_placements"]
    fine_size = size * 10
    offsets = np.arange(-REACH, REACH + 1)
    disk = offsets[:, None] ** 2 + offsets[None, :] ** 2 <= REACH * REACH
    coverage = np.zeros((fine_size, fine_size), dtype=np.int64)
    for row, column in zip(*np.nonzero(np.asarray(grid)[:size, :size] == 1)):
        tx, ty = row * 10 + 5, column * 10 + 5
        x0, x1 = max(tx - REACH, 0), min(tx + REACH + 1, fine_size)
        y0, y1 = max(ty - REACH, 0), min(ty + REACH + 1, fine_size)
        coverage[x0:x1, y0:y1] += disk[x0 - tx + REACH : x1 - tx + REACH, y0 - ty + REACH : y1 - ty + REACH]
    short = coverage < desired[:fine_size, :fine_size]
    return 100 * np.sum(grid) + np.sum(short, dtype=np.float64)


def fail(message):
    print(message)
    sys.exit(1)


def tower_cases():
    rng = np.random.default_rng(0)
    grid = np.zeros(100, dtype=np.int64)
    grid[rng.choice(100, 50, replace=False)] = 1
    x = {"tower_placements": grid.reshape(10, 10)}
    p = {"size": 10, "desired_coverage": rng.integers(0, 4, (100, 100)).astype(np.float64)}
    as_lists = dict(p, desired_coverage=p["desired_coverage"].tolist())

    expected = reference.tower_placement(p, None, x)
    for instance in (p, as_lists):
        ours = cb.tower_placement(instance, None, x)
        base = tower_placement_windowed(instance, None, x)
        if not (ours == expected == base) or type(ours) is not np.float64:
            fail(f"tower objective: extension {ours!r}, numpy {base!r}, loops {expected!r} differ")

    for name, instance, target in (("ndarray map", p, 50), ("nested-list map", as_lists, None)):
        # Both sides take the same number of calls a round: as many as fill
        # about 0.2 s of the numpy side's.
        number = calls_per_round(lambda: tower_placement_windowed(instance, None, x))
        best = best_in_turns({"tovarin": lambda: cb.tower_placement(instance, None, x),
                              "numpy": lambda: tower_placement_windowed(instance, None, x)},
                             TOWER_BATCHES, number=number)
        ours, base = best["tovarin"], best["numpy"]
        ratio = base / ours
        line = (f"tower_placement, size 10, 50 towers, {name}: tovarin {ours * 1e6:.1f} us, "
                f"numpy {base * 1e6:.1f} us, ratio {ratio:.1f}")
        if target is not None:
            line += f" (target >= {target:g})" + ("" if ratio >= target else "  BELOW TARGET")
        print(line)


def first_and_last(expr):
    return str(expr.arg(0)), str(expr.arg(expr.nargs() - 1))


def describe(m):
    constraint = m.cap.body if hasattr(m, "cap") else m.sum_pos.body
    return len(m.x), first_and_last(m.obj.expr), first_and_last(constraint)


def paired_builds(ours, base, p):
    """BUILDER_RUNS builds each, taken in turns so that both meet the same
    state of the allocator and the machine, every other round the Python
    side first: the sides' median times and the median of the rounds'
    ratios. A model is dropped and the garbage collected before the next
    build, so that neither side's time holds the other's teardown."""
    built = []

    def drop():
        built.clear()
        gc.collect()

    sides = {"tovarin": lambda: built.append(ours(p, None)), "Python": lambda: built.append(base(p, None))}
    times = times_in_turns(sides, BUILDER_RUNS, before=drop)
    medians = median_times(times)
    return medians["tovarin"], medians["Python"], median_ratio(times, "tovarin", "Python")


def builder_cases():
    cases = [("demo_highs", {"numItems": 300000, "capacity": 600000.0}),
             ("demo_ipopt", {"numVars": 200000})]
    for name, p in cases:
        ours_model, base_model = getattr(cb, name)(p, None), getattr(reference, name)(p, None)
        if describe(ours_model) != describe(base_model):
            fail(f"{name}: the extension and the reference built different models")
        del ours_model, base_model
        ours, base, ratio = paired_builds(getattr(cb, name), getattr(reference, name), p)
        miss = "" if ratio <= 1.10 else "  BELOW TARGET"
        print(f"{name}, driver size: tovarin {ours:.2f} s, Python {base:.2f} s, ratio {ratio:.3f} "
              f"(target <= 1.10){miss}")


def main():
    tower_cases()
    builder_cases()


if __name__ == "__main__":
    main()
