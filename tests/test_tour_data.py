"""The fixed 30-city distance table."""
import importlib
import itertools
import math
import pathlib
import subprocess
import sys

import numpy as np

import tovarin.Demos.TourData as td
from tovarin.Demos.TourData import c

from conftest import HANG_SECONDS

ROOT = pathlib.Path(__file__).resolve().parent.parent
RADIUS = 6371.0
ROW_0 = [
    0.0, 148.10030187914757, 104.38086702554902, 113.41711998088753, 126.06272266561443,
    123.68862026997974, 277.71901044534127, 54.787484711661016, 27.561590122373396, 146.27463333695084,
    175.01500583672188, 61.220808280323034, 19.01689320934357, 72.82965637957453, 56.75846069399143,
    178.70020660276657, 195.21818858178227, 281.4472980841557, 225.46794665656293, 216.81285709091043,
    103.23320191929653, 256.12293100762196, 162.47942755731444, 72.35798782109218, 39.089438397620015,
    127.02788832100877, 152.26471267802316, 92.2339626269877, 140.51669218918943, 276.953060805316,
]
ROW_17 = [
    281.4472980841557, 420.0281917675635, 381.90723009938614, 369.58545357341654, 347.24424688354384,
    162.08667761833138, 539.2656174025498, 327.0318422619054, 290.70126218839533, 414.0808754955292,
    456.4211210632446, 322.31262029812484, 283.12570185458037, 353.5398883198767, 338.064408087188,
    201.99963246921058, 220.6229063051367, 0.0, 58.516224849486775, 452.37836512480294,
    325.0437197405882, 519.5666275857182, 213.25384438354988, 212.5624427734505, 242.35945436926576,
    167.54979176966864, 389.682049195796, 253.4983786392922, 359.2091138385826, 509.50672700173567,
]
MINIMUM, MAXIMUM = 13.41552741709898, 539.2656174025498

d = c["distance"]


def test_keys_shape_and_type():
    assert list(c) == ["distance"]
    assert type(d) is np.ndarray and d.shape == (30, 30) and d.dtype == np.float64
    assert type(d[0, 1]) is np.float64


def test_fixed_rows():
    assert d[0].tolist() == ROW_0 and d[17].tolist() == ROW_17
    assert d[:, 0].tolist() == ROW_0 and d[:, 17].tolist() == ROW_17
    assert d[0, 17] == d[17, 0] == 281.4472980841557


def test_structure():
    assert (np.diagonal(d) == 0.0).all() and (d == d.T).all()
    assert len(set(d.ravel().tolist())) == 436
    off = ~np.eye(30, dtype=bool)
    assert (d[off] > 0).all()
    assert sorted(zip(*np.nonzero(d == d[off].min()))) == [(1, 9), (9, 1)] and d[1, 9] == MINIMUM
    assert sorted(zip(*np.nonzero(d == d.max()))) == [(6, 17), (17, 6)] and d.max() == MAXIMUM
    assert list(np.argsort(d[0])[1:4]) == [12, 8, 24]
    assert np.argmax(d[17]) == 6


def test_closure():
    rows = d.tolist()
    assert all(rows[i][j] <= rows[i][k] + rows[k][j] for i, j, k in itertools.product(range(30), repeat=3))
    closed = d.copy()
    for k in range(30):
        closed = np.minimum(closed, closed[:, [k]] + closed[[k], :])
    assert np.array_equal(closed, d)


def test_great_circle_geometry():
    # Rows 0 and 17 place every city up to its mirror image; the distance to
    # city 1 tells the side.
    theta = ROW_0[17] / RADIUS
    points = {0: np.array([1.0, 0.0, 0.0]), 17: np.array([math.cos(theta), math.sin(theta), 0.0])}
    for k in set(range(30)) - set(points):
        a, b = ROW_0[k] / RADIUS, ROW_17[k] / RADIUS
        x = math.cos(a)
        y = (math.cos(b) - x * math.cos(theta)) / math.sin(theta)
        points[k] = np.array([x, y, math.sqrt(max(0.0, 1 - x * x - y * y))])

    def arc(u, v):
        return RADIUS * math.atan2(np.linalg.norm(np.cross(u, v)), float(np.dot(u, v)))

    for k in set(range(30)) - {0, 1, 17}:
        mirrored = points[k] * np.array([1, 1, -1])
        if abs(arc(points[1], mirrored) - d[1, k]) < abs(arc(points[1], points[k]) - d[1, k]):
            points[k] = mirrored
    worst = max(abs(arc(points[i], points[j]) - d[i, j]) for i in range(30) for j in range(30))
    assert worst <= 1e-9


def test_one_table_per_process():
    again = importlib.import_module("tovarin.Demos.TourData")
    assert again is td and again.c is c and again.c["distance"] is d


def test_generator_check_passes():
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_distance_table.py"), "--check"],
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "triangle inequality" in done.stdout
