"""The linearizer text written out in plain Python, cell by cell over
iterrows(): the reference the tests compare with and the benchmark's baseline."""

import numpy as np
import orjson


def part_text(lin):
    """The text as the cell-by-cell construction over iterrows() makes it."""
    rows = []
    for _, row in lin.D.iterrows():
        cells = {}
        for col in lin.columns:
            v = row[col]
            if isinstance(v, np.ndarray):
                cells[col] = {"type": "ndarray", "shape": list(v.shape), "data": v.ravel().tolist()}
            else:
                cells[col] = {"type": "scalar", "data": v}
        rows.append(cells)
    return orjson.dumps({"columns": lin.columns, "rows": rows}, option=orjson.OPT_SERIALIZE_NUMPY).decode()
