"""Tower-placement figures without a display: the approximation of a tower's
reach, the desired coverage of one new instance, and how eight towers cover
a seeded instance. Each figure is written as PNG and SVG into the folder
given (default build/figures).

The figure functions switch matplotlib to the interactive backend TkAgg and
show the figure; here the switch is recorded and "showing" saves the figure.
"""
import os
import pathlib
import sys

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from tovarin.Demos.TowerPlacement import (generate_P, plot_approximation, plot_approximation2,  # noqa: E402
                                          plot_coverage_map)

TOWERS = [(1, 1), (1, 5), (1, 8), (4, 3), (5, 7), (8, 1), (8, 5), (8, 8)]


class Result:
    """What plot_coverage_map reads of an optimisation result; the table row
    is handed through as it is, maps as nested lists."""

    def __init__(self, p, x):
        self.p, self.x = p, x

    def get_p(self):
        return self.p

    def get_list_of_x(self):
        return [self.x]


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/figures")
    folder.mkdir(parents=True, exist_ok=True)
    backends, names = [], []
    matplotlib.use = lambda backend, *args, **kwargs: backends.append(backend)

    def show(*args, **kwargs):
        figure = plt.gcf()
        for suffix in ("png", "svg"):
            figure.savefig(folder / f"{names[-1]}.{suffix}")
        plt.close(figure)

    plt.show = show

    np.random.seed(0)
    instance = generate_P(1, 10).iloc[0]
    grid = [[1 if (i, j) in TOWERS else 0 for j in range(10)] for i in range(10)]
    figures = [
        ("approximation", plot_approximation),
        ("desired_coverage", plot_approximation2),
        ("coverage_map", lambda: plot_coverage_map(Result(instance, {"tower_placements": grid}))),
    ]
    np.random.seed(1)
    for name, draw in figures:
        names.append(name)
        backends.clear()
        draw()
        print(f"{name}: {folder / name}.png, {folder / name}.svg")
        print(backends)


if __name__ == "__main__":
    main()
