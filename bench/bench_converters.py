"""Converters against the same library calls made directly in Python.

For each format and direction: the module's time, the baseline's time from
the same run, and their ratio. The other side is what a user writes with the
same libraries (json, pickle, yaml, pandas with openpyxl): one call to read
or write the file, the arrays turned into lists where the format needs it.
The module never writes into the target itself: it writes a new file beside
it, which then replaces the target, so that a failure leaves the old file
whole; the writers' baseline does the same (tempfile.mkstemp, then
os.replace), as a user who must not lose the old file writes. The readers
open the file without blocking and check that it is a regular file (a FIFO
would wait for a writer for ever); the baseline's plain open does not.

A call of a few milliseconds swings with the disk and the machine's other
work, so each side runs at least five times and as often as fills about two
seconds, after one warm-up call each, the two in turns. A call shorter than
20 ms runs in batches of the same number of calls on both sides, a batch
lasting about 20 ms, and a batch's mean time counts as one run. The line's
ratio is the median of the runs' ratios, the times printed the sides'
medians.

Targets: writers at most 1.25 x the baseline, readers at most 1.10 x: the
module adds its checks and the safe replacement to the same library call.
When they were set (machine load about 20 on 8 cores): writers 0.53
(pickle) to 1.08 (json), readers 0.97 to 1.06."""

import json
import math
import os
import pickle
import tempfile

import numpy as np
import pandas as pd
import yaml

import tovarin.optimization.Converters as C

from timing import median_ratio, median_times, timed, times_in_turns

RUNS = 5
MAX_RUNS = 200
BUDGET = 2.0  # seconds of runs per side and call, at most MAX_RUNS runs
BATCH = 0.02  # seconds of calls a run lasts at least, where one call is shorter
TARGETS = {"write": 1.25, "read": 1.10}

rng = np.random.default_rng(0)
PAYLOADS = {
    "json": {"n": 7, "v": rng.random(200_000), "M": rng.random((300, 300))},
    "pickle": {"n": 7, "v": rng.random(200_000), "M": rng.random((300, 300))},
    "yaml": {"n": 7, "v": rng.random(5_000), "M": rng.random((50, 50))},
    "csv": {"M": rng.random((500, 200))},
    "excel": {"v": rng.random(5_000), "M": rng.random((100, 100))},
}


def listed(x):
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in x.items()}


def table(key, value):
    return pd.DataFrame(value) if isinstance(value, np.ndarray) else pd.DataFrame([value], columns=[key])


def json_write(x, path):
    with open(path, "w") as f:
        json.dump(listed(x), f, indent=2)


def pickle_write(x, path):
    with open(path, "wb") as f:
        pickle.dump(x, f)


def yaml_write(x, path):
    with open(path, "w") as f:
        yaml.dump(listed(x), f)


def csv_write(x, path):
    ((key, value),) = x.items()
    table(key, value).to_csv(path, index=False)


def excel_write(x, path):
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        for key, value in x.items():
            table(key, value).to_excel(writer, sheet_name=str(key)[:31], index=False, header=False)


def json_read(path):
    with open(path, "r") as f:
        obj = json.load(f)
    return {k: np.array(v) if isinstance(v, list) else np.array([v]) for k, v in obj.items()}


def pickle_read(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def yaml_read(path):
    with open(path, "r") as f:
        obj = yaml.safe_load(f)
    return {k: np.array(v) if isinstance(v, list) else v for k, v in obj.items()}


def csv_read(path):
    return {"M": pd.read_csv(path).to_numpy()}


def excel_read(path):
    p = {}
    for name, frame in pd.read_excel(path, sheet_name=None, header=None).items():
        a = frame.to_numpy()
        p[name] = a.item() if a.size == 1 else a.flatten() if a.shape[0] == 1 else a
    return p


def through_temporary(write):
    """The baseline writer, writing a new file beside the target that then
    replaces it, as the module does."""

    def replacing(x, path):
        folder, name = os.path.split(path)
        fd, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp" + os.path.splitext(name)[1],
                                         dir=folder)
        os.close(fd)
        write(x, temporary)
        os.replace(temporary, path)

    return replacing


# format: suffix, module writer, baseline writer, module reader, baseline reader
CASES = {
    "json": (".json", C.x_to_json, through_temporary(json_write), C.json_to_p, json_read),
    "pickle": (".pkl", C.x_to_pickle, through_temporary(pickle_write), C.pickle_to_p, pickle_read),
    "yaml": (".yaml", C.x_to_yaml, through_temporary(yaml_write), C.yaml_to_p, yaml_read),
    "csv": (".csv", C.x_to_csv, through_temporary(csv_write), lambda path: C.csv_to_p("M", path), csv_read),
    "excel": (".xlsx", C.x_to_excel, through_temporary(excel_write), C.excel_to_p, excel_read),
}


def compare(module_call, baseline_call):
    """One warm-up each, then runs taken in turns, a run being one call or a
    batch of calls lasting about BATCH seconds: the sides' median times and
    the median of the rounds' ratios."""
    warm_up = timed(module_call)[0] + timed(baseline_call)[0]
    number = max(1, math.ceil(2 * BATCH / warm_up))
    runs = max(RUNS, min(MAX_RUNS, int(2 * BUDGET / (warm_up * number))))
    times = times_in_turns({"module": module_call, "baseline": baseline_call}, runs, number=number)
    medians = median_times(times)
    return medians["module"], medians["baseline"], median_ratio(times, "module", "baseline")


def main():
    with tempfile.TemporaryDirectory() as folder:
        for fmt, (suffix, write, write_base, read, read_base) in CASES.items():
            x = PAYLOADS[fmt]
            mine, theirs = (os.path.join(folder, name + suffix) for name in ("module", "baseline"))
            timings = {
                "write": compare(lambda: write(x, mine), lambda: write_base(x, theirs)),
                "read": compare(lambda: read(mine), lambda: read_base(theirs)),
            }
            for direction, (module_time, baseline_time, ratio) in timings.items():
                miss = "" if ratio <= TARGETS[direction] else "  BELOW TARGET"
                print(
                    f"{fmt:<7}{direction:<6} module {module_time * 1e3:9.2f} ms   "
                    f"baseline {baseline_time * 1e3:9.2f} ms   ratio {ratio:5.2f} (target <= {TARGETS[direction]:.2f})"
                    f"{miss}"
                )


if __name__ == "__main__":
    main()
