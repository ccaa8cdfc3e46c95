"""Linearizer speed: get_linearized_D and to_string on a uniform and a ragged
table of 10,000 rows, against a pure-Python and a numpy-vectorised baseline
measured in the same run.

The numpy baseline is what a user who knows numpy writes: one assignment per
column and cell shape for the matrices, and for the text one tolist per
column and shape with orjson.dumps (its time alone is printed beside). The
pure-Python baseline follows the steps cell by cell, as they are written
down. All three must give the same matrices and the same text. The three
sides take turns, three rounds; the best counts.

Targets: at least 10 times the pure-Python speed and at least the numpy
speed, for each call and table. When this header was written (machine load
about 20 on 8 cores): 14 to 217 times the pure Python, 4.0 to 5.7 times the
numpy.
"""

import sys
from collections import defaultdict
from pathlib import Path

import numpy as np
import orjson
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from plain_linearizer_text import part_text  # noqa: E402

from tovarin.optimization.Bounds import Linearizer  # noqa: E402

from timing import best_in_turns, best_of  # noqa: E402

R = 10_000
RUNS = 3
OPTION = orjson.OPT_SERIALIZE_NUMPY


def make_table(ragged):
    rng = np.random.default_rng(0)
    n = rng.integers(0, 100, R)
    w = rng.standard_normal(R)
    if ragged:
        v = [rng.standard_normal(rng.integers(1, 21)) for _ in range(R)]
        M = [rng.integers(-50, 50, (rng.integers(1, 5), rng.integers(1, 6))) for _ in range(R)]
    else:
        v = list(rng.standard_normal((R, 20)))
        M = list(rng.integers(-50, 50, (R, 4, 5)))
    return pd.DataFrame({"n": n, "w": w, "v": v, "M": M})


# ---- (a) pure Python: the steps as written ----


def python_linearized(lin):
    D, L = lin.D, lin.total_length
    D_lin = np.zeros((len(D), L), dtype=float)
    D_mask = np.zeros((len(D), L), dtype=int)
    for i, (_, row) in enumerate(D.iterrows()):
        for col in lin.columns:
            arr = np.asarray(row[col])
            start, length, m = lin.starts[col], lin.lengths[col], lin.max_shapes[col]
            seg = np.zeros(length, dtype=float)
            seg_mask = np.zeros(length, dtype=int)
            if m == ():
                seg[0] = arr
                seg_mask[0] = 1
            else:
                for index in np.ndindex(arr.shape):
                    pos = 0
                    for axis, c in enumerate(index):
                        pos = pos * m[axis] + c
                    seg[pos] = arr[index]
                    seg_mask[pos] = 1
            D_lin[i, start : start + length] = seg
            D_mask[i, start : start + length] = seg_mask
    return D_lin, D_mask


# ---- (b) numpy-vectorised ----


def numpy_linearized(lin):
    D, L = lin.D, lin.total_length
    D_lin = np.zeros((len(D), L), dtype=float)
    D_mask = np.zeros((len(D), L), dtype=int)
    for col in lin.columns:
        cells = D[col].to_numpy()
        start, m = lin.starts[col], lin.max_shapes[col]
        if m == ():
            D_lin[:, start] = cells.astype(float)
            D_mask[:, start] = 1
            continue
        groups = defaultdict(list)
        for i, cell in enumerate(cells):
            groups[cell.shape].append(i)
        for shape, rows in groups.items():
            block = np.stack([cells[i] for i in rows]).astype(float).reshape(len(rows), -1)
            pos = start + np.ravel_multi_index(np.indices(shape).reshape(len(shape), -1), m)
            where = np.ix_(rows, pos)
            D_lin[where] = block
            D_mask[where] = 1
    return D_lin, D_mask


def numpy_text_object(lin):
    D = lin.D
    values = D.to_numpy()
    columns_cells = []
    for j, col in enumerate(lin.columns):
        if lin.max_shapes[col] == ():
            columns_cells.append([{"type": "scalar", "data": v} for v in values[:, j].tolist()])
            continue
        cells = D[col].to_numpy()
        shapes = {cell.shape for cell in cells}
        if len(shapes) == 1:
            shape = list(shapes.pop())
            data = np.stack(cells).reshape(len(cells), -1).tolist()
            columns_cells.append([{"type": "ndarray", "shape": shape, "data": d} for d in data])
        else:
            columns_cells.append(
                [{"type": "ndarray", "shape": list(c.shape), "data": c.ravel().tolist()} for c in cells]
            )
    rows = [dict(zip(lin.columns, cells)) for cells in zip(*columns_cells)]
    return {"columns": lin.columns, "rows": rows}


def numpy_text(lin):
    return orjson.dumps(numpy_text_object(lin), option=OPTION).decode()


def same_matrices(a, b):
    return all(np.array_equal(x, y) and x.dtype == y.dtype for x, y in zip(a, b))


def report(label, lin, system, python, numpy_way, equal, extra=""):
    ours = system()
    assert equal(ours, python()), f"{label}: pure-Python baseline differs"
    assert equal(ours, numpy_way()), f"{label}: numpy baseline differs"
    best = best_in_turns({"tovarin": system, "python": python, "numpy": numpy_way}, RUNS)
    t_sys, t_py, t_np = best["tovarin"], best["python"], best["numpy"]
    missed = t_py / t_sys < 10 or t_np / t_sys < 1
    print(
        f"{label} R={len(lin.D)} L={lin.total_length}: {t_sys * 1e3:.1f} ms"
        f" | python {t_py * 1e3:.0f} ms ({t_py / t_sys:.1f}x, target >=10x)"
        f" | numpy {t_np * 1e3:.1f} ms ({t_np / t_sys:.1f}x, target >=1x){extra}"
        + ("  BELOW TARGET" if missed else "")
    )


def main():
    for kind in ("uniform", "ragged"):
        lin = Linearizer()
        lin.compile(make_table(kind == "ragged"))
        report(
            f"get_linearized_D {kind}",
            lin,
            lin.get_linearized_D,
            lambda: python_linearized(lin),
            lambda: numpy_linearized(lin),
            same_matrices,
        )
        prepared = numpy_text_object(lin)
        t_dumps = best_of(lambda: orjson.dumps(prepared, option=OPTION), RUNS)
        report(
            f"to_string {kind}",
            lin,
            lin.to_string,
            lambda: part_text(lin),
            lambda: numpy_text(lin),
            lambda a, b: a == b,
            extra=f" | orjson.dumps alone {t_dumps * 1e3:.1f} ms",
        )


if __name__ == "__main__":
    main()
