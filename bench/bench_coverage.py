"""Tower coverage and unit-length shortest paths: the extension against the
same work done with numpy and with scipy.

Coverage: plot_coverage_map on a seeded instance, with matplotlib.use a no-op
and the module's plt replaced by a recorder that keeps the six images, so
that the coverage work is what is timed. The baseline does the same steps
with numpy (broadcast squared distances, a 2-D cumulative sum for the coarse
windows) against the same recorder. Shortest paths: get_distance_table
against scipy.sparse.csgraph.shortest_path(unweighted=True).
"""
import sys
import types

import matplotlib
import matplotlib.colors as mcolors
import numpy as np
from scipy.sparse.csgraph import shortest_path

import tovarin.Demos.TowerPlacement as tp
from tovarin.Demos.DistanceTable import create_random_graph, get_distance_table

from timing import best_of

COVERAGE_CASES = [(10, 20, 4.0), (20, 40, 10.0), (40, 100, 40.0)]
PATH_CASES = [(10, 5.0), (30, 5.0), (100, 5.0), (300, 5.0)]
EXTENSION_RUNS, BASELINE_RUNS = 7, 5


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


def baseline_coverage_map(data, plt):
    p = data.get_p()
    x = data.get_list_of_x()[0]
    D = np.asarray(p["desired_coverage"])
    size = p["size"]
    fine_size = size * 10
    T = np.asarray(x["tower_placements"])[:size, :size]
    rows, columns = np.nonzero(T == 1)
    tx, ty = rows * 10 + 5, columns * 10 + 5
    cells = np.arange(fine_size)
    squared = (cells[:, None, None] - tx) ** 2 + (cells[None, :, None] - ty) ** 2
    coverage = (squared <= 1600).sum(axis=2).astype(np.float64)
    errors = (coverage < D[:fine_size, :fine_size]).astype(np.float64)
    C = np.asarray(p["desired_coverage_coarse"])
    sums = np.zeros((size + 1, size + 1))
    sums[1:, 1:] = T.cumsum(axis=0).cumsum(axis=1)
    lo, hi = np.maximum(0, np.arange(size) - 4), np.minimum(size, np.arange(size) + 5)
    coverage_coarse = sums[hi][:, hi] - sums[lo][:, hi] - sums[hi][:, lo] + sums[lo][:, lo]
    errors_coarse = (coverage_coarse < C[:size, :size]).astype(np.float64)

    fig, axes = plt.subplots(2, 3, figsize=(15, 9))
    vmin = min(C.min(), coverage_coarse.min(), D.min(), coverage.min())
    vmax = max(C.max(), coverage_coarse.max(), D.max(), coverage.max())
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


def report(case, ours, base, target):
    ratio = base / ours
    miss = "" if ratio >= target else "  BELOW TARGET"
    print(f"{case}: tovarin {ours * 1e3:.3f} ms, baseline {base * 1e3:.3f} ms, ratio {ratio:.1f} "
          f"(target >= {target:g}){miss}")


def coverage_cases():
    recorder = RecordingPyplot()
    tp.plt = recorder
    for size, towers, target in COVERAGE_CASES:
        np.random.seed(0)
        row = tp.generate_P(1, size).iloc[0]
        p = {"size": int(row["size"]), "num_towers": 10, "desired_coverage": np.array(row["desired_coverage"]),
             "desired_coverage_coarse": np.array(row["desired_coverage_coarse"])}
        grid = np.zeros(size * size, dtype=int)
        grid[np.random.default_rng(1).choice(size * size, towers, replace=False)] = 1
        result = Result(p, {"tower_placements": grid.reshape(size, size)})
        tp.plot_coverage_map(result)
        ours_images = dict(recorder.images)
        baseline_coverage_map(result, recorder)
        if set(ours_images) != set(recorder.images) or not all(
                np.array_equal(ours_images[k], recorder.images[k]) for k in ours_images):
            print(f"coverage size {size}: the extension and the baseline drew different images")
            sys.exit(1)
        ours = best_of(lambda: tp.plot_coverage_map(result), EXTENSION_RUNS, number=None)
        base = best_of(lambda: baseline_coverage_map(result, recorder), BASELINE_RUNS, number=None)
        report(f"tower coverage, size {size}, {towers} towers", ours, base, target)


def path_cases():
    for n, target in PATH_CASES:
        np.random.seed(0)
        adj = create_random_graph(n, 0.5)
        if not np.array_equal(get_distance_table(adj), shortest_path(adj, unweighted=True)):
            print(f"shortest paths n={n}: the extension and scipy gave different tables")
            sys.exit(1)
        ours = best_of(lambda: get_distance_table(adj), EXTENSION_RUNS, number=None)
        base = best_of(lambda: shortest_path(adj, unweighted=True), BASELINE_RUNS, number=None)
        report(f"unit shortest paths, n = {n}", ours, base, target)


def main():
    matplotlib.use = lambda *args, **kwargs: None
    coverage_cases()
    path_cases()


if __name__ == "__main__":
    main()
