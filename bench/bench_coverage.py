"""Tower coverage and unit-length shortest paths: the extension against
what a user would write with numpy and with scipy.

Coverage: plot_coverage_map on a seeded instance at sizes 10, 20 and 40,
with matplotlib.use a no-op and the module's plt replaced by a recorder that
keeps the six images, so that the coverage work is what is timed. The other
side does the same steps with numpy, counting the fine cells in the two ways
a user writes and taking the faster: windowed (each tower adds its disc of
radius 40 into the 81 x 81 window of cells around it) and cumulative sum
(each tower adds +1 and -1 at the ends of the columns it covers in each row
it reaches, a cumulative sum along the rows giving the counts); the coarse
windows by a 2-D cumulative sum. Both must draw the extension's six images.
The sides take 9 rounds in turns (timing.times_in_turns), each side as many
calls a round as last about 0.2 s; a round's ratio is the faster numpy way's
time over the extension's, the line's ratio the median of the rounds', the
times printed the sides' medians.

Each coverage line also gives, for information, two figures from the same
rounds: the time of the figure's steps alone, which both sides take alike,
and the floor that memory sets on the counting (the two fine maps written
and the desired map read once, into buffers kept from call to call); "at
most" is the ratio that a call taking only these two would reach (about 7,
10 and 10 at sizes 10, 20, 40).

Target: at least 4 at every size against the faster of the two numpy ways,
what a numpy user gets at best. When it was set, runs alone on one core:
3.7-4.4 at size 10, 3.6-5.5 at 20 and 5.2-6.2 at 40 (the package 28-34,
57-91, 243-333 us; the numpy way 122-139, 298-402, 1452-1889 us; the
figure's steps alone 13-16 us at every size; the floor 5, 16-18 and
132-154 us).

Shortest paths: get_distance_table against
scipy.sparse.csgraph.shortest_path(unweighted=True), which is what a user
with scipy calls. Target 5 at every size (set at 9-26)."""
import math
import statistics
import sys
import types

import matplotlib
import matplotlib.colors as mcolors
import numpy as np
from scipy.sparse.csgraph import shortest_path

import tovarin.Demos.TowerPlacement as tp
from tovarin.Demos.DistanceTable import create_random_graph, get_distance_table

from timing import median_times, times_in_turns

COVERAGE_CASES = [(10, 20), (20, 40), (40, 100)]
COVERAGE_TARGET = 4.0
PATH_CASES = [(10, 5.0), (30, 5.0), (100, 5.0), (300, 5.0)]
RUNS = 9


class Panel:
    def __init__(self, images, index):
        self.images, self.index = images, index

    def imshow(self, image, **kwargs):
        self.images[self.index] = image
        return self

    def set_title(self, *args, **kwargs):
        pass


class Panels:
    def __init__(self, images):
        self.images = images

    def __getitem__(self, index):
        return Panel(self.images, index)


class RecordingFigure:
    def add_axes(self, *args, **kwargs):
        return None

    def colorbar(self, *args, **kwargs):
        return None


class RecordingPyplot:
    """Keeps the imshow arrays of the last figure and ignores the rest."""
    cm = types.SimpleNamespace(viridis=types.SimpleNamespace(N=256))

    def __init__(self):
        self.images = {}

    def subplots(self, *args, **kwargs):
        self.images = {}
        return RecordingFigure(), Panels(self.images)

    def subplots_adjust(self, *args, **kwargs):
        pass

    def show(self, *args, **kwargs):
        pass


class Result:
    def __init__(self, p, x):
        self.p, self.x = p, x

    def get_p(self):
        return self.p

    def get_list_of_x(self):
        return [self.x]


RADIUS = 40
OFFSETS = np.arange(-RADIUS, RADIUS + 1)
# The covered columns of a row d rows away from a tower: its column +- HALF[d + 40].
HALF = np.array([math.isqrt(RADIUS**2 - d * d) for d in OFFSETS])
DISC = OFFSETS[:, None] ** 2 + OFFSETS[None, :] ** 2 <= RADIUS**2


def windowed_fine_coverage(tx, ty, fine_size):
    """Each tower adds its disc into the window of fine cells around it."""
    coverage = np.zeros((fine_size, fine_size))
    for r, c in zip(tx.tolist(), ty.tolist()):
        r0, r1 = max(0, r - RADIUS), min(fine_size, r + RADIUS + 1)
        c0, c1 = max(0, c - RADIUS), min(fine_size, c + RADIUS + 1)
        coverage[r0:r1, c0:c1] += DISC[r0 - r + RADIUS:r1 - r + RADIUS, c0 - c + RADIUS:c1 - c + RADIUS]
    return coverage


def cumulative_fine_coverage(tx, ty, fine_size):
    """Each tower adds +1 at the first and -1 past the last covered column of
    each row it reaches; a cumulative sum along the rows gives the counts."""
    rows = tx[:, None] + OFFSETS
    lo = np.maximum(ty[:, None] - HALF, 0)
    hi = np.minimum(ty[:, None] + HALF, fine_size - 1)
    keep = (rows >= 0) & (rows < fine_size) & (lo <= hi)
    width = fine_size + 1
    starts = rows[keep] * width
    steps = (np.bincount(starts + lo[keep], minlength=fine_size * width)
             - np.bincount(starts + hi[keep] + 1, minlength=fine_size * width))
    return steps.reshape(fine_size, width)[:, :fine_size].cumsum(axis=1).astype(np.float64)


def coverage_arrays(data, fine_coverage):
    p = data.get_p()
    x = data.get_list_of_x()[0]
    D = np.asarray(p["desired_coverage"])
    size = p["size"]
    fine_size = size * 10
    T = np.asarray(x["tower_placements"])[:size, :size]
    rows, columns = np.nonzero(T == 1)
    coverage = fine_coverage(rows * 10 + 5, columns * 10 + 5, fine_size)
    errors = (coverage < D[:fine_size, :fine_size]).astype(np.float64)
    C = np.asarray(p["desired_coverage_coarse"])
    sums = np.zeros((size + 1, size + 1))
    sums[1:, 1:] = T.cumsum(axis=0).cumsum(axis=1)
    lo, hi = np.maximum(0, np.arange(size) - 4), np.minimum(size, np.arange(size) + 5)
    coverage_coarse = sums[hi][:, hi] - sums[lo][:, hi] - sums[hi][:, lo] + sums[lo][:, lo]
    errors_coarse = (coverage_coarse < C[:size, :size]).astype(np.float64)
    return D, C, coverage, errors, coverage_coarse, errors_coarse


def draw(plt, D, C, coverage, errors, coverage_coarse, errors_coarse):
    """The figure with the colour scale's ends found by numpy: the least and
    the greatest value of the four coverage maps."""
    draw_figure(plt, D, C, coverage, errors, coverage_coarse, errors_coarse, extremes=lambda: (
        min(C.min(), coverage_coarse.min(), D.min(), coverage.min()),
        max(C.max(), coverage_coarse.max(), D.max(), coverage.max())))


def draw_figure(plt, D, C, coverage, errors, coverage_coarse, errors_coarse, extremes):
    """The figure's steps, which every way of counting shares, given how to
    find the colour scale's ends (called where the figure needs them)."""
    fig, axes = plt.subplots(2, 3, figsize=(15, 9))
    vmin, vmax = extremes()
    norm = mcolors.BoundaryNorm(np.arange(vmin - 0.5, vmax + 1.5, 1), plt.cm.viridis.N)
    im00 = axes[0, 0].imshow(C, cmap="viridis", norm=norm, interpolation="none")
    for index, image in (((0, 1), coverage_coarse), ((1, 0), D), ((1, 1), coverage)):
        axes[index].imshow(image, cmap="viridis", norm=norm, interpolation="none")
    plt.subplots_adjust(top=0.945, bottom=0.18, left=0.055, right=0.97, hspace=0.285, wspace=0.2)
    fig.colorbar(im00, cax=fig.add_axes([0.1, 0.08, 0.5, 0.03]), orientation="horizontal",
                 ticks=np.arange(vmin, vmax + 1))
    norm_errors = mcolors.BoundaryNorm([-0.5, 0.5, 1.5], plt.cm.viridis.N)
    axes[0, 2].imshow(errors_coarse, cmap="viridis", norm=norm_errors, interpolation="none")
    im12 = axes[1, 2].imshow(errors, cmap="viridis", norm=norm_errors, interpolation="none")
    fig.colorbar(im12, cax=fig.add_axes([0.74, 0.08, 0.19, 0.03]), orientation="horizontal", ticks=np.arange(0, 2))
    plt.show()


def baseline_coverage_map(data, plt, fine_coverage):
    draw(plt, *coverage_arrays(data, fine_coverage))


def medians_and_ratio(sides, baselines):
    """The sides' median times over RUNS rounds in turns, and the median over
    the rounds of the fastest of `baselines` over the extension's time."""
    times = times_in_turns(sides, RUNS, number=None)
    fastest = [min(round_times) for round_times in zip(*(times[name] for name in baselines))]
    ratio = statistics.median(base / ours for base, ours in zip(fastest, times["tovarin"]))
    return median_times(times), ratio


def report(case, ours, base, ratio, target, detail=""):
    """One line; below the target it is marked BELOW TARGET."""
    miss = "" if ratio >= target else "  BELOW TARGET"
    print(f"{case}: tovarin {ours * 1e3:.3f} ms, baseline {base * 1e3:.3f} ms{detail}, ratio {ratio:.1f} "
          f"(target >= {target:g}){miss}")


def memory_floor(desired, fine_size):
    """The desired fine map read once and two fine maps of float64 written,
    into buffers kept from call to call (one copied from it, one filled):
    what any count that writes the coverage and shortfall maps moves through
    memory at the least."""
    block = desired[:fine_size, :fine_size]
    coverage, errors = np.empty(block.shape), np.empty(block.shape)

    def move():
        np.copyto(coverage, block)
        errors.fill(0.0)

    return move


def coverage_cases():
    recorder = RecordingPyplot()
    tp.plt = recorder
    for size, towers in COVERAGE_CASES:
        np.random.seed(0)
        row = tp.generate_P(1, size).iloc[0]
        p = {"size": int(row["size"]), "num_towers": 10, "desired_coverage": np.array(row["desired_coverage"]),
             "desired_coverage_coarse": np.array(row["desired_coverage_coarse"])}
        grid = np.zeros(size * size, dtype=int)
        grid[np.random.default_rng(1).choice(size * size, towers, replace=False)] = 1
        result = Result(p, {"tower_placements": grid.reshape(size, size)})
        tp.plot_coverage_map(result)
        ours_images = dict(recorder.images)
        for fine_coverage in (windowed_fine_coverage, cumulative_fine_coverage):
            baseline_coverage_map(result, recorder, fine_coverage)
            if set(ours_images) != set(recorder.images) or not all(
                    np.array_equal(ours_images[k], recorder.images[k]) for k in ours_images):
                print(f"coverage size {size}: the extension and the {fine_coverage.__name__} baseline drew "
                      "different images")
                sys.exit(1)
        arrays = coverage_arrays(result, cumulative_fine_coverage)
        D, C, coverage, _, coverage_coarse, _ = arrays
        ends = (min(C.min(), coverage_coarse.min(), D.min(), coverage.min()),
                max(C.max(), coverage_coarse.max(), D.max(), coverage.max()))
        medians, ratio = medians_and_ratio({
            "tovarin": lambda: tp.plot_coverage_map(result),
            "windowed": lambda: baseline_coverage_map(result, recorder, windowed_fine_coverage),
            "cumulative": lambda: baseline_coverage_map(result, recorder, cumulative_fine_coverage),
            "drawing": lambda: draw_figure(recorder, *arrays, extremes=lambda: ends),
            "memory": memory_floor(D, size * 10),
        }, ("windowed", "cumulative"))
        base = min(medians["windowed"], medians["cumulative"])
        most = base / (medians["drawing"] + medians["memory"])
        detail = (f" (windowed {medians['windowed'] * 1e3:.3f}, cumulative sum {medians['cumulative'] * 1e3:.3f}; "
                  f"drawing alone {medians['drawing'] * 1e3:.3f}, memory floor {medians['memory'] * 1e3:.3f}, "
                  f"at most {most:.1f}x)")
        report(f"tower coverage, size {size}, {towers} towers", medians["tovarin"], base, ratio, COVERAGE_TARGET, detail)


def path_cases():
    for n, target in PATH_CASES:
        np.random.seed(0)
        adj = create_random_graph(n, 0.5)
        if not np.array_equal(get_distance_table(adj), shortest_path(adj, unweighted=True)):
            print(f"shortest paths n={n}: the extension and scipy gave different tables")
            sys.exit(1)
        medians, ratio = medians_and_ratio({"tovarin": lambda: get_distance_table(adj),
                                         "scipy": lambda: shortest_path(adj, unweighted=True)}, ("scipy",))
        report(f"unit shortest paths, n = {n}", medians["tovarin"], medians["scipy"], ratio, target)


def main():
    matplotlib.use = lambda *args, **kwargs: None
    coverage_cases()
    path_cases()


if __name__ == "__main__":
    main()
