"""categorical and convert_to_pandas against plain numpy/pandas code doing the
same work, measured in the same run.

The other side is what a numpy or pandas user writes: for categorical, the
one-hot checks with np.isin and a row sum, then np.argmax; for
convert_to_pandas, pd.DataFrame of the columns (an array's rows as cells) or
of the records (arrays as lists).

The two sides take nine rounds in turns, every call from a collected heap
(timing.after_collection: a list of records leaves 10,000 dicts' worth of
objects to the collector, whose collections would otherwise fall on either
side's calls); the line's ratio is the median of the rounds' ratios,
baseline time / our time (above 1: ours is faster), the times printed the
sides' medians.

Targets: categorical at least 1.5 times the numpy code's speed,
convert_to_pandas at least 0.9. When they were set (machine load about 20 on
8 cores): categorical 5.84 for int8 and 2.95 for float64, convert_to_pandas
1.22 and 1.24."""
import numpy as np
import pandas as pd

from tovarin.utils.PublicTools import categorical, convert_to_pandas

from timing import after_collection, median_ratio, median_times, times_in_turns

ROUNDS = 9


def report(name, baseline, ours, target):
    times = times_in_turns({"baseline": baseline, "ours": ours}, ROUNDS, before=after_collection())
    medians = median_times(times)
    t_base, t_ours = medians["baseline"], medians["ours"]
    ratio = median_ratio(times, "baseline", "ours")
    miss = "" if ratio >= target else "  BELOW TARGET"
    print(f"Benchmark {name}: ratio {ratio:.2f} (target >= {target}; "
          f"baseline {t_base * 1e3:.1f} ms, ours {t_ours * 1e3:.1f} ms){miss}")


def categorical_baseline(x, offset=0):
    if not np.isin(x, [0, 1]).all():
        raise ValueError("All entries in x must be 0 or 1.")
    if not (x.sum(axis=-1) == 1).all():
        raise ValueError("not one-hot")
    return np.argmax(x, -1).astype(np.float64) + offset


def columns_baseline(P):
    return pd.DataFrame({k: [v[i] for i in range(len(v))] if isinstance(v, np.ndarray) else v for k, v in P.items()})


def records_baseline(records):
    return pd.DataFrame([{k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in r.items()} for r in records])


def main():
    rng = np.random.default_rng(0)
    positions = rng.integers(0, 8, size=10**6)
    for dtype in (np.int8, np.float64):
        x = np.eye(8, dtype=dtype)[positions]
        np.testing.assert_array_equal(categorical(x), categorical_baseline(x))
        report(f"categorical {np.dtype(dtype).name} {x.shape}", lambda: categorical_baseline(x),
               lambda: categorical(x), 1.5)

    columns = {"P": rng.random((10**5, 16)), "v": rng.random(10**5), "n": 16}
    report("convert_to_pandas dict of columns", lambda: columns_baseline(columns),
           lambda: convert_to_pandas(columns), 0.9)
    records = [{"a": rng.random(8), "b": rng.random(3), "n": i} for i in range(10**4)]
    report("convert_to_pandas list of records", lambda: records_baseline(records),
           lambda: convert_to_pandas(records), 0.9)


if __name__ == "__main__":
    main()
