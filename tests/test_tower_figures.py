"""Tower-placement figures: the coverage they show (read back from the drawn
images), their structure, and the backend switches around them."""
import copy
import types

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest

import tovarin.Demos.TowerPlacement as tp
from tovarin.Demos.TowerPlacement import generate_P, plot_approximation, plot_approximation2, plot_coverage_map

from demo_doubles import RecordingResult
from plain_casebook import windowed_coverage

PANELS = ["Desired Coverage Coarse", "Actual Coverage Coarse", "Insufficient Coverage Coarse",
          "Desired Coverage Fine", "Actual Coverage Fine", "Insufficient Coverage Fine"]
KEYS = ["C", "coverage_coarse", "errors_coarse", "D", "coverage", "errors"]


@pytest.fixture
def figures(monkeypatch, tmp_path):
    """matplotlib.use records its backends; pyplot.show saves the current
    figure as PNG and SVG and keeps it."""
    backends, shots = [], []
    monkeypatch.setattr(matplotlib, "use", lambda backend, *args, **kwargs: backends.append(backend))

    def show(*args, **kwargs):
        figure = plt.gcf()
        stem = tmp_path / f"figure{len(shots)}"
        figure.savefig(stem.with_suffix(".png"))
        figure.savefig(stem.with_suffix(".svg"))
        shots.append(types.SimpleNamespace(figure=figure, png=stem.with_suffix(".png"), svg=stem.with_suffix(".svg")))

    monkeypatch.setattr(plt, "show", show)
    plt.close("all")
    yield types.SimpleNamespace(backends=backends, shots=shots)
    plt.close("all")


def images(figure):
    """The six drawn maps of a coverage figure, by name."""
    return {key: np.asarray(ax.images[0].get_array()) for key, ax in zip(KEYS, figure.axes[:6])}


def instance(size=10, seed=0):
    """A table row, maps as nested lists."""
    np.random.seed(seed)
    return generate_P(1, size).iloc[0]


def grid_with(size, *cells, value=1):
    T = [[0] * size for _ in range(size)]
    for i, j in cells:
        T[i][j] = value
    return T


def drawn(figures, p, T):
    plot_coverage_map(RecordingResult(p, [{"tower_placements": T}]))
    return images(figures.shots[-1].figure)


def plain_coverage(p, x):
    """The coverage maps computed by the plain loops."""
    D = np.asarray(p["desired_coverage"])
    size = p["size"]
    fine_size = size * 10
    T = x["tower_placements"]
    tower_positions = [(i * 10 + 5, j * 10 + 5) for i in range(size) for j in range(size) if T[i][j] == 1]
    coverage = np.zeros((fine_size, fine_size))
    errors = np.zeros((fine_size, fine_size))
    for i in range(fine_size):
        for j in range(fine_size):
            for tx, ty in tower_positions:
                if np.sqrt((i - tx) ** 2 + (j - ty) ** 2) <= 40:
                    coverage[i][j] += 1
            if coverage[i][j] < D[i][j]:
                errors[i][j] = 1
    C = np.asarray(p["desired_coverage_coarse"])
    coverage_coarse = np.zeros((size, size))
    errors_coarse = np.zeros((size, size))
    for i in range(size):
        for j in range(size):
            tower_sum = 0
            for k in range(max(0, i - 4), min(size, i + 4 + 1)):
                for l in range(max(0, j - 4), min(size, j + 4 + 1)):
                    tower_sum += T[k][l]
            coverage_coarse[i][j] = tower_sum
            if coverage_coarse[i][j] < C[i][j]:
                errors_coarse[i][j] = 1
    return dict(C=C, coverage_coarse=coverage_coarse, errors_coarse=errors_coarse, D=D, coverage=coverage,
                errors=errors)


def test_no_tower(figures):
    p = instance()
    maps = drawn(figures, p, grid_with(10))
    assert not maps["coverage"].any() and not maps["coverage_coarse"].any()
    assert np.array_equal(maps["errors"], maps["D"] > 0)
    assert np.array_equal(maps["errors_coarse"], maps["C"] > 0)
    assert np.array_equal(maps["D"], np.array(p["desired_coverage"]))


def test_one_tower_in_the_corner(figures):
    maps = drawn(figures, instance(), grid_with(10, (0, 0)))
    assert maps["coverage"][45, 5] == 1 and maps["coverage"][46, 5] == 0
    assert maps["coverage"].sum() == 1722
    i, j = np.indices((10, 10))
    assert np.array_equal(maps["coverage_coarse"], ((i <= 4) & (j <= 4)).astype(float))


def test_one_tower_inside(figures):
    maps = drawn(figures, instance(), grid_with(10, (4, 4)))
    assert maps["coverage"].sum() == 5025 and set(np.unique(maps["coverage"])) == {0.0, 1.0}
    i, j = np.indices((10, 10))
    assert np.array_equal(maps["coverage_coarse"], ((i <= 8) & (j <= 8)).astype(float))


def test_full_grid(figures):
    maps = drawn(figures, instance(), [[1] * 10 for _ in range(10)])
    assert maps["coverage"].max() == 52
    assert maps["coverage_coarse"].min() == 25 and maps["coverage_coarse"].max() == 81


def test_a_half_adds_to_the_windows_only(figures):
    maps = drawn(figures, instance(), grid_with(10, (2, 2), value=0.5))
    assert not maps["coverage"].any()
    i, j = np.indices((10, 10))
    assert np.array_equal(maps["coverage_coarse"], np.where((i <= 6) & (j <= 6), 0.5, 0.0))


def test_shortfall_is_strict(figures):
    T = grid_with(10, (4, 4), (2, 7), (8, 1))
    first = drawn(figures, instance(), T)
    p = {"size": 10, "desired_coverage": first["coverage"].tolist(),
         "desired_coverage_coarse": first["coverage_coarse"].tolist()}
    equal = drawn(figures, p, T)
    assert not equal["errors"].any() and not equal["errors_coarse"].any()
    p["desired_coverage"][30][70] += 1
    p["desired_coverage_coarse"][9][0] += 1
    raised = drawn(figures, p, T)
    assert list(zip(*np.nonzero(raised["errors"]))) == [(30, 70)]
    assert list(zip(*np.nonzero(raised["errors_coarse"]))) == [(9, 0)]


def test_cells_beyond_the_size_are_ignored(figures):
    p = instance()
    T = grid_with(11, (3, 5), (10, 10))
    assert all(np.array_equal(a, b) for a, b in
               zip(drawn(figures, p, T).values(), drawn(figures, p, grid_with(10, (3, 5))).values()))


def test_grids_and_maps_of_every_form_draw_the_same(figures):
    p = instance()
    cells = [(0, 0), (4, 4), (9, 2), (6, 8)]
    T = grid_with(10, *cells)
    forms = [T, np.array(T, dtype=bool), np.array(T, dtype=float), np.array(T, dtype=np.int32),
             np.array(T, dtype=np.uint8), np.array(T, dtype=np.float32), np.pad(np.array(T), ((0, 2), (0, 3)))]
    arrays = {"size": int(p["size"]), "desired_coverage": np.array(p["desired_coverage"]),
              "desired_coverage_coarse": np.array(p["desired_coverage_coarse"])}
    drawings = [drawn(figures, m, t) for m in (p, arrays) for t in forms]
    for other in drawings[1:]:
        assert all(np.array_equal(a, b) for a, b in zip(drawings[0].values(), other.values()))
    pngs = {shot.png.read_bytes() for shot in figures.shots}
    assert len(pngs) == 1


def test_random_grids_equal_the_plain_loops(figures):
    rng = np.random.default_rng(11)
    for size in (1, 2, 3, 3, 2):
        np.random.seed(int(rng.integers(1000)))
        p = generate_P(1, size).iloc[0]
        choices = [0, 1, 0.5, True]
        T = [[choices[rng.integers(4)] for _ in range(size)] for _ in range(size)]
        expected = plain_coverage(p, {"tower_placements": T})
        maps = drawn(figures, p, T)
        for key in KEYS:
            assert np.array_equal(maps[key], expected[key]), key


@pytest.mark.parametrize("size, cells", [
    (20, [(i, j) for i in range(20) for j in range(20) if i in (0, 19) or j in (0, 19)]),
    (20, [(i, j) for i in range(20) for j in range(20)]),
    (33, [(0, 0), (0, 32), (32, 0), (32, 32), (9, 10), (10, 9), (19, 20), (20, 19), (29, 30), (30, 29)]),
    (33, []),
])
def test_large_maps_equal_the_towers_windows(figures, size, cells):
    p = instance(size)
    T = grid_with(size, *cells)
    maps = drawn(figures, p, T)
    coverage = windowed_coverage(T, size)
    assert np.array_equal(maps["coverage"], coverage)
    assert np.array_equal(maps["errors"], (coverage < maps["D"]).astype(np.float64))


@pytest.mark.parametrize("change, exc, text", [
    (lambda p, x: x.update(tower_placements=[[0] * 10 for _ in range(9)]), IndexError,
     "index 9 is out of bounds for axis 0 with size 9"),
    (lambda p, x: p.update(desired_coverage=[["1"] * 100 for _ in range(100)]), TypeError,
     "'desired_coverage' must hold numbers, but got dtype <U1"),
    (lambda p, x: p.update(desired_coverage_coarse=np.zeros((10, 10), dtype=complex)), TypeError,
     "'desired_coverage_coarse' must hold numbers, but got dtype complex128"),
    (lambda p, x: p.update(desired_coverage=np.zeros((100, 99))), IndexError,
     "index 99 is out of bounds for axis 0 with size 99"),
    (None, IndexError, "list index out of range"),
])
def test_bad_data_fails_and_restores_the_backend(figures, change, exc, text):
    p = instance().to_dict()
    x = {"tower_placements": grid_with(10, (1, 1))}
    if change is not None:
        change(p, x)
    kept = copy.deepcopy((p, x))
    result = RecordingResult(p, [x] if change is not None else [])
    with pytest.raises(exc) as caught:
        plot_coverage_map(result)
    assert str(caught.value) == text
    assert figures.backends == ["TkAgg", "Agg"]
    assert repr((p, x)) == repr(kept) and figures.shots == []


def test_coverage_figure_structure(figures):
    result = RecordingResult(instance(), [{"tower_placements": grid_with(10, (4, 4), (7, 7))}])
    plot_coverage_map(result)
    assert result.calls == ["get_p", "get_list_of_x"]
    figure = figures.shots[0].figure
    assert len(figure.axes) == 8
    assert [ax.get_title() for ax in figure.axes[:6]] == PANELS
    assert tuple(figure.get_size_inches()) == (15, 9)
    maps = images(figure)
    assert min(m.min() for m in maps.values()) == 0 and max(m.max() for m in maps.values()) == 3
    for ax in figure.axes[:6]:
        image = ax.images[0]
        assert image.get_cmap().name == "viridis" and image.get_interpolation() == "none"
        assert isinstance(image.norm, matplotlib.colors.BoundaryNorm) and image.norm.Ncmap == 256
    for ax in (figure.axes[k] for k in (0, 1, 3, 4)):
        assert list(ax.images[0].norm.boundaries) == [-0.5, 0.5, 1.5, 2.5, 3.5]
    for ax in (figure.axes[k] for k in (2, 5)):
        assert list(ax.images[0].norm.boundaries) == [-0.5, 0.5, 1.5]
    coverage_bar, error_bar = figure.axes[6], figure.axes[7]
    assert list(coverage_bar.get_xticks()) == [0, 1, 2, 3]
    assert list(error_bar.get_xticks()) == [0, 1]
    assert coverage_bar.get_position().bounds == pytest.approx((0.1, 0.08, 0.5, 0.03))
    assert error_bar.get_position().bounds == pytest.approx((0.74, 0.08, 0.19, 0.03))


class Recorder:
    """Stands in for pyplot, the figure, the axes and their images: records
    every call with its positional values and keyword names in order."""

    def __init__(self, name, log):
        self._name, self._log = name, log

    def __getattr__(self, attribute):
        if attribute == "cm":
            return types.SimpleNamespace(viridis=types.SimpleNamespace(N=256))
        return Recorder(f"{self._name}.{attribute}", self._log)

    def __getitem__(self, index):
        return Recorder(f"{self._name}{list(index)}", self._log)

    def __call__(self, *args, **kwargs):
        def show(value):
            if isinstance(value, Recorder):
                return value._name
            if isinstance(value, np.ndarray):
                return f"array{value.shape}"
            return value.tolist() if hasattr(value, "tolist") else value

        self._log.append((self._name, [show(a) for a in args], list(kwargs)))
        if self._name == "plt.subplots":
            return Recorder("fig", self._log), Recorder("axes", self._log)
        return Recorder(f"<{self._name}>", self._log)


def test_call_sequence(figures, monkeypatch):
    log = []
    monkeypatch.setattr(tp, "plt", Recorder("plt", log))
    p = {"size": 2, "desired_coverage": np.ones((20, 20)), "desired_coverage_coarse": np.full((2, 2), 2.0)}
    plot_coverage_map(RecordingResult(p, [{"tower_placements": grid_with(2, (0, 0))}]))
    keywords = ["cmap", "norm", "interpolation"]
    assert log == [
        ("plt.subplots", [2, 3], ["figsize"]),
        ("axes[0, 0].imshow", ["array(2, 2)"], keywords),
        ("axes[0, 0].set_title", ["Desired Coverage Coarse"], []),
        ("axes[0, 1].imshow", ["array(2, 2)"], keywords),
        ("axes[0, 1].set_title", ["Actual Coverage Coarse"], []),
        ("axes[1, 0].imshow", ["array(20, 20)"], keywords),
        ("axes[1, 0].set_title", ["Desired Coverage Fine"], []),
        ("axes[1, 1].imshow", ["array(20, 20)"], keywords),
        ("axes[1, 1].set_title", ["Actual Coverage Fine"], []),
        ("plt.subplots_adjust", [], ["top", "bottom", "left", "right", "hspace", "wspace"]),
        ("fig.add_axes", [[0.1, 0.08, 0.5, 0.03]], []),
        ("fig.colorbar", ["<axes[0, 0].imshow>"], ["cax", "orientation", "ticks"]),
        ("axes[0, 2].imshow", ["array(2, 2)"], keywords),
        ("axes[0, 2].set_title", ["Insufficient Coverage Coarse"], []),
        ("axes[1, 2].imshow", ["array(20, 20)"], keywords),
        ("axes[1, 2].set_title", ["Insufficient Coverage Fine"], []),
        ("fig.add_axes", [[0.74, 0.08, 0.19, 0.03]], []),
        ("fig.colorbar", ["<axes[1, 2].imshow>"], ["cax", "orientation", "ticks"]),
        ("plt.show", [], []),
    ]
    assert figures.backends == ["TkAgg", "Agg"]


def test_approximation_figure(figures):
    assert plot_approximation() is None
    figure = figures.shots[0].figure
    assert len(figure.axes) == 2 and tuple(figure.get_size_inches()) == (10, 5)
    assert [ax.get_title() for ax in figure.axes] == ["Approximate Coverage", "Real Coverage"]
    square, disc = (np.asarray(ax.images[0].get_array()) for ax in figure.axes)
    assert square.shape == disc.shape == (200, 200) and square.dtype == disc.dtype == np.float64
    assert square.sum() == 4900 and (square[65:135, 65:135] == 1).all()
    assert disc.sum() == 5025 and disc[100, 140] == 1 and disc[100, 141] == 0
    for ax in figure.axes:
        assert ax.images[0].get_cmap().name == "viridis" and ax.images[0].get_interpolation() == "none"
        assert not isinstance(ax.images[0].norm, matplotlib.colors.BoundaryNorm)


def test_desired_coverage_figure(figures, monkeypatch):
    calls = []
    monkeypatch.setattr(tp, "generate_P", lambda *args, **kwargs: calls.append((args, kwargs)) or generate_P(*args))
    np.random.seed(8)
    assert plot_approximation2() is None
    assert calls == [((1, 20), {})]
    np.random.seed(8)
    p = generate_P(1, 20).iloc[0]
    figure = figures.shots[0].figure
    assert tuple(figure.get_size_inches()) == (12, 6)
    # Each colour bar's axes follow the panel they belong to.
    fine, fine_bar, coarse, coarse_bar = figure.axes
    assert [fine.get_title(), coarse.get_title()] == ["Desired Coverage (Fine)", "Desired Coverage (Coarse)"]
    assert np.array_equal(fine.images[0].get_array(), np.array(p["desired_coverage"]))
    assert np.array_equal(coarse.images[0].get_array(), np.array(p["desired_coverage_coarse"]))
    low = min(np.min(p["desired_coverage"]), np.min(p["desired_coverage_coarse"]))
    high = max(np.max(p["desired_coverage"]), np.max(p["desired_coverage_coarse"]))
    for ax in (fine, coarse):
        assert list(ax.images[0].norm.boundaries) == list(np.arange(low - 0.5, high + 1.5, 1))
    for bar in (fine_bar, coarse_bar):
        assert list(bar.get_yticks()) == list(np.arange(low, high + 1))


@pytest.mark.parametrize("draw", [
    plot_approximation,
    plot_approximation2,
    lambda: plot_coverage_map(RecordingResult(instance(), [{"tower_placements": grid_with(10, (5, 5))}])),
])
def test_each_figure_shown_once_and_left_open(figures, draw):
    assert draw() is None
    assert figures.backends == ["TkAgg", "Agg"]
    [shot] = figures.shots
    assert shot.png.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert b"<svg" in shot.svg.read_bytes()
    assert plt.get_fignums() == [shot.figure.number]


@pytest.mark.parametrize("name", ["plot_approximation", "plot_approximation2", "plot_coverage_map"])
def test_headless_backend_failure_propagates(monkeypatch, name):
    # What a process without a display meets: the real switch to TkAgg fails.
    result = RecordingResult(instance(), [{"tower_placements": grid_with(10, (5, 5))}])
    draw = {"plot_approximation": plot_approximation, "plot_approximation2": plot_approximation2,
            "plot_coverage_map": lambda: plot_coverage_map(result)}[name]
    real_use, backends = matplotlib.use, []

    def use(backend, *args, **kwargs):
        backends.append(backend)
        return real_use(backend, *args, **kwargs)

    monkeypatch.setattr(matplotlib, "use", use)
    plt.close("all")
    backend_before = matplotlib.get_backend()
    np.random.seed(1)
    first = np.random.random()
    np.random.seed(1)
    try:
        with pytest.raises(ImportError, match="Cannot load backend 'TkAgg'"):
            draw()
    finally:
        after = np.random.random()
    assert backends == ["TkAgg"] and plt.get_fignums() == [] and result.calls == []
    assert after == first
    assert matplotlib.get_backend() == backend_before


class ScaleRecorder:
    """Stands in for pyplot, matplotlib.colors, the figure and its axes: keeps
    the boundaries of each colour norm and the ticks of each colour bar."""
    cm = types.SimpleNamespace(viridis=types.SimpleNamespace(N=256))

    def __init__(self):
        self.bounds, self.ticks = [], []

    def BoundaryNorm(self, bounds, colours):
        self.bounds.append(bounds)

    def subplots(self, *args, **kwargs):
        return self, self

    def __getitem__(self, index):
        return self

    def colorbar(self, image, cax, orientation, ticks):
        self.ticks.append(ticks)

    def imshow(self, *args, **kwargs):
        pass

    def set_title(self, *args):
        pass

    def subplots_adjust(self, **kwargs):
        pass

    def add_axes(self, rect):
        pass

    def show(self):
        pass


def stand_in_for_matplotlib(monkeypatch):
    recorder = ScaleRecorder()
    monkeypatch.setattr(matplotlib, "use", lambda backend: None)
    monkeypatch.setattr(tp, "plt", recorder)
    monkeypatch.setattr(tp, "mcolors", recorder)
    return recorder


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def colour_scale_of(monkeypatch, p, T):
    """The coverage norm's boundaries and the coverage colour bar's ticks that
    plot_coverage_map draws, or the exception it raises."""
    recorder = stand_in_for_matplotlib(monkeypatch)
    try:
        plot_coverage_map(RecordingResult(p, [{"tower_placements": T}]))
    except Exception as error:  # noqa: BLE001 - compared with what numpy's steps raise
        return type(error), str(error)
    return recorder.bounds[0], recorder.ticks[0]


def numpy_colour_scale(p, T):
    """The same, from the maps' min and max as numpy gives them."""
    maps = plain_coverage(p, {"tower_placements": T})
    ends = [(m.min(), m.max()) for m in (maps["C"], maps["coverage_coarse"], maps["D"], maps["coverage"])]
    vmin, vmax = min(e[0] for e in ends), max(e[1] for e in ends)
    try:
        return np.arange(vmin - 0.5, vmax + 1.5, 1), np.arange(vmin, vmax + 1)
    except Exception as error:  # noqa: BLE001
        return type(error), str(error)


def desired_with(size, changes=(), fill=2.0, shape=None, dtype=np.float64):
    D = np.full(shape or (size * 10, size * 10), fill)
    for (i, j), value in changes:
        D[i, j] = value
    return D.astype(dtype)


# Every tower of the grid placed: every fine cell is covered at least once and
# every coarse window holds them all, so that the desired maps' own extremes
# (C is 5 unless a case sets it) decide the ends of the colour scale.
@pytest.mark.parametrize("size, D, C", [
    (2, desired_with(2, fill=1.0, changes=[((4, 7), 0.0), ((19, 19), 3.0)]), None),
    (2, desired_with(2, fill=0.0, changes=[((3, 17), -0.0)]), None),
    (2, desired_with(2, fill=-0.0), None),
    (2, desired_with(2, fill=-0.0, changes=[((0, 12), 0.0)]), None),
    (2, desired_with(2, fill=1.0, changes=[((19, 19), -0.0)]), None),
    (10, desired_with(10, fill=1.0, changes=[((99, 99), -0.0), ((0, 98), 7.0)]), None),
    (1, desired_with(1, fill=1.0, changes=[((9, 9), -0.0)]), None),
    (2, desired_with(2, changes=[((7, 18), np.nan)]), None),
    (2, desired_with(2, changes=[((19, 16), np.nan), ((2, 2), -1.5)]), None),
    (2, desired_with(2, changes=[((0, 0), np.inf)]), None),
    (2, desired_with(2, changes=[((5, 5), -np.inf)]), None),
    (2, desired_with(2, changes=[((20, 20), 9.0)], shape=(21, 21)), None),
    (2, desired_with(2, changes=[((3, 22), -4.0)], shape=(20, 23)), None),
    (2, desired_with(2, changes=[((3, 3), 0.0)], dtype=np.int64), None),
    (2, desired_with(2, changes=[((3, 3), -0.0)], dtype=np.float32), None),
    (2, np.asfortranarray(desired_with(2, changes=[((3, 4), -3.0)])), None),
    (2, desired_with(2, changes=[((3, 4), 6.0)], dtype=">f8"), None),
    (2, desired_with(2, changes=[((3, 4), 0.0)]), np.full((2, 2), -0.0)),
    (2, desired_with(2), np.array([[5.0, np.nan], [5.0, 5.0]])),
    (2, desired_with(2), np.array([[5.0, 1.0], [-0.0, 0.0]])),
    (2, desired_with(2), np.array([[5, 6], [7, 8]])),
], ids=["whole numbers", "a -0.0 among zeros", "-0.0 only", "a 0.0 among -0.0", "-0.0 in the last lanes", "-0.0 at a large map's end",
        "-0.0 in a narrow map", "NaN", "NaN in the last lanes", "infinity", "minus infinity", "largest past the block",
        "least past the block", "integer map", "float32 map", "Fortran order", "big-endian", "coarse -0.0 only",
        "coarse NaN", "coarse zeros of both signs", "integer coarse map"])
def test_colour_scale_ends_as_numpy_gives_them(monkeypatch, size, D, C):
    p = {"size": size, "desired_coverage": D, "desired_coverage_coarse": np.full((size, size), 5.0) if C is None else C}
    T = [[1] * size for _ in range(size)]
    drawn_scale, expected = colour_scale_of(monkeypatch, p, T), numpy_colour_scale(p, T)
    if isinstance(expected[0], type):
        assert drawn_scale == expected
    else:
        assert all(same_bits(a, b) for a, b in zip(drawn_scale, expected)), (drawn_scale, expected)


def plain_window_sums(T, size):
    """coverage_coarse as the literal loops add it up, from an int 0."""
    sums = np.zeros((size, size))
    for i in range(size):
        for j in range(size):
            total = 0
            for k in range(max(0, i - 4), min(size, i + 5)):
                for l in range(max(0, j - 4), min(size, j + 5)):
                    total += T[k][l]
            sums[i][j] = total
    return sums


@pytest.mark.parametrize("values", [
    [0, 1], [0.5, 1], [0.1, 0.2, 0.7, 1], [-3, 2, 1], [-0.0, 0.0, 1], [2.0**40, -(2.0**40), 1, 0],
    [2.0**41, 1, 0], [2.0**52 + 1, -1.0, 1], [np.nan, 1, 0], [np.inf, 1, 0], [-np.inf, np.inf, 1],
], ids=["zeros and ones", "halves", "tenths", "negative", "zeros of both signs", "largest exact whole numbers",
        "past them", "past 2**52", "NaN", "infinity", "both infinities"])
def test_coarse_windows_add_up_as_the_loops(monkeypatch, values):
    rng = np.random.default_rng(len(values))
    size = 12
    T = rng.choice(np.array(values, dtype=float), size=(size, size)).tolist()
    p = {"size": size, "desired_coverage": np.ones((120, 120)), "desired_coverage_coarse": np.ones((size, size))}
    recorder = stand_in_for_matplotlib(monkeypatch)
    images = {}
    recorder.imshow = lambda image, **kwargs: images.setdefault(len(images), image)
    # A scale of fixed length, whatever the sums: huge or NaN ends have none.
    numpy_of_fixed_scale = types.SimpleNamespace(asarray=np.asarray, empty=np.empty, arange=lambda *args: np.arange(3))
    monkeypatch.setattr(tp, "np", numpy_of_fixed_scale)
    plot_coverage_map(RecordingResult(p, [{"tower_placements": T}]))
    expected = plain_window_sums(T, size)
    assert same_bits(images[1], expected) and np.array_equal(np.signbit(images[1]), np.signbit(expected))


def test_maps_of_earlier_figures_stay_as_drawn(figures):
    # Maps of 130 x 130 cells and more come on buffers kept from figure to
    # figure: one still held, whole or by a view, is never handed out again.
    size = 14
    p = instance(size)
    first = drawn(figures, p, grid_with(size, (0, 0), (13, 13)))
    coverage_view = first["coverage"][3:50, 7:90]
    errors_view = first["errors"][::2, ::3]
    expected = windowed_coverage(grid_with(size, (0, 0), (13, 13)), size)
    del first
    plt.close("all")
    for cells in [(5, 5)], [(i, j) for i in range(size) for j in range(size)], []:
        maps = drawn(figures, p, grid_with(size, *cells))
        assert np.array_equal(maps["coverage"], windowed_coverage(grid_with(size, *cells), size))
        plt.close("all")
    assert np.array_equal(coverage_view, expected[3:50, 7:90])
    assert np.array_equal(errors_view, (expected < np.asarray(p["desired_coverage"]))[::2, ::3])
