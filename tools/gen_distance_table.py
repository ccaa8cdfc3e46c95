"""Writes src/core/city_distances.hpp, the fixed 30-city distance table, or
checks the committed one (--check).

Rows 0 and 17 and the distance between places 1 and 9 are fixed. They place
every other city on a sphere of radius 6371 km up to its mirror image across
the great circle through cities 0 and 17; city 12 lies on one side and every
other city on the other. All remaining entries are the great-circle
distances between the places found that way.

Repository tooling: not part of the package. Needs only the standard library.
"""
import argparse
import itertools
import math
import pathlib
import sys

RADIUS = 6371.0
COUNT = 30
HEADER = pathlib.Path(__file__).resolve().parent.parent / "src" / "core" / "city_distances.hpp"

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
D_1_9 = 13.41552741709898
MINIMUM = (D_1_9, {(1, 9), (9, 1)})
MAXIMUM = (539.2656174025498, {(6, 17), (17, 6)})
MIRRORED = 12
TOLERANCE_KM = 1e-9


def places():
    """Unit vectors of the 30 places: 0 at (1, 0, 0), 17 on the equator."""
    theta = ROW_0[17] / RADIUS
    points = []
    for k in range(COUNT):
        if k in (0, 17):
            points.append((1.0, 0.0, 0.0) if k == 0 else (math.cos(theta), math.sin(theta), 0.0))
            continue
        a, b = ROW_0[k] / RADIUS, ROW_17[k] / RADIUS
        x = math.cos(a)
        y = (math.cos(b) - math.cos(a) * math.cos(theta)) / math.sin(theta)
        z = math.sqrt(max(0.0, 1.0 - x * x - y * y))
        points.append((x, y, -z if k == MIRRORED else z))
    return points


def great_circle(u, v):
    cross = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
    return RADIUS * math.atan2(math.sqrt(sum(c * c for c in cross)), sum(p * q for p, q in zip(u, v)))


def reconstruct():
    """The table of great-circle distances, before the fixed values go in."""
    points = places()
    return [[great_circle(points[i], points[j]) for j in range(COUNT)] for i in range(COUNT)]


def build():
    table = reconstruct()
    for k in range(COUNT):
        table[0][k] = table[k][0] = ROW_0[k]
        table[17][k] = table[k][17] = ROW_17[k]
    table[1][9] = table[9][1] = D_1_9
    for k in range(COUNT):
        table[k][k] = 0.0
    # The reconstruction is symmetric only up to rounding: keep the upper
    # triangle's value on both sides.
    for i in range(COUNT):
        for j in range(i + 1, COUNT):
            table[j][i] = table[i][j]
    return table


def verify(table):
    """Every invariant of the table; returns the lines to report, raises on a miss."""
    def require(condition, text):
        if not condition:
            raise SystemExit(f"gen_distance_table: {text}")

    require(len(table) == COUNT and all(len(row) == COUNT for row in table), "the table is not 30 x 30")
    require(all(table[i][j] == table[j][i] for i in range(COUNT) for j in range(COUNT)), "not exactly symmetric")
    require(all(table[k][k] == 0.0 for k in range(COUNT)), "diagonal not 0.0")
    require(table[0] == ROW_0 and table[17] == ROW_17, "rows 0 and 17 differ from the fixed ones")
    off = {(i, j): table[i][j] for i in range(COUNT) for j in range(COUNT) if i != j}
    distinct = {v for row in table for v in row}
    require(len(distinct) == 436, f"{len(distinct)} distinct values instead of 436")
    for (value, cells), name in ((MINIMUM, "minimum"), (MAXIMUM, "maximum")):
        where = {cell for cell, v in off.items() if v == value}
        require(where == cells, f"the {name} {value!r} stands at {sorted(where)} instead of {sorted(cells)}")
    require(all(MINIMUM[0] <= v <= MAXIMUM[0] and v > 0 for v in off.values()), "a distance out of range")
    broken = [(i, j, k) for i, j, k in itertools.product(range(COUNT), repeat=3)
              if not table[i][j] <= table[i][k] + table[k][j]]
    require(not broken, f"triangle inequality broken at {broken[:5]}")
    fresh = reconstruct()
    worst_fixed = max(abs(fresh[i][j] - table[i][j]) for i in (0, 17) for j in range(COUNT))
    require(worst_fixed <= TOLERANCE_KM, f"rows 0 and 17 rebuilt {worst_fixed} km off")
    return [
        "exact symmetry and a zero diagonal",
        "rows 0 and 17 and the cells (1, 9), (9, 1) hold the fixed values exactly",
        "436 distinct values",
        f"minimum {MINIMUM[0]!r} only at (1, 9)/(9, 1), maximum {MAXIMUM[0]!r} only at (6, 17)/(17, 6)",
        "triangle inequality exact over all 27000 triples",
        f"rows 0 and 17 rebuilt within {worst_fixed:.2e} km",
    ]


def render(table):
    lines = [
        "// Generated by tools/gen_distance_table.py: do not edit by hand.",
        "// Great-circle distances in km between 30 places on a sphere of radius 6371 km.",
        "#pragma once",
        "",
        "namespace tovarin::core {",
        "",
        "inline constexpr int kCityCount = 30;",
        "",
        "inline constexpr double kCityDistances[kCityCount][kCityCount] = {",
    ]
    for row in table:
        values = [repr(v) for v in row]
        lines.append("    {" + ", ".join(values[:10]) + ",")
        lines.append("     " + ", ".join(values[10:20]) + ",")
        lines.append("     " + ", ".join(values[20:]) + "},")
    lines += ["};", "", "}  // namespace tovarin::core", ""]
    return "\n".join(lines)


def read_header(path):
    text = path.read_text()
    body = text[text.index("= {") + 3:text.rindex("};")]
    numbers = [float(token) for token in body.replace("{", " ").replace("}", " ").replace(",", " ").split()]
    if len(numbers) != COUNT * COUNT:
        raise SystemExit(f"gen_distance_table: {path} holds {len(numbers)} values instead of 900")
    return [numbers[i * COUNT:(i + 1) * COUNT] for i in range(COUNT)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="verify the committed header instead of writing it")
    parser.add_argument("--output", type=pathlib.Path, default=HEADER, help="the header to write or check")
    args = parser.parse_args(argv)
    if args.check:
        table = read_header(args.output)
        report = verify(table)
        fresh = build()
        worst = max(abs(fresh[i][j] - table[i][j]) for i in range(COUNT) for j in range(COUNT))
        if worst > TOLERANCE_KM:
            raise SystemExit(f"gen_distance_table: an entry is {worst} km away from the reconstruction")
        report.append(f"every entry within {worst:.2e} km of a fresh reconstruction")
        print(f"{args.output}: OK")
    else:
        table = build()
        report = verify(table)
        args.output.write_text(render(table))
        print(f"wrote {args.output}")
    for line in report:
        print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
