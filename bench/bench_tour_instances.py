"""Time-window and multi-agent tour instances: the extension against the
same steps written plainly in Python (one scalar np.random.choice per pair of
cities), 4,950 distance draws per instance of 100 cities.

Both sides are seeded alike and must give equal tables before anything is
timed (else MISMATCH, exit 1). The sides alternate, five runs each; the best
wall time of each counts. Target: at least 50 times faster."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from plain_tour_instances import literal_agents, literal_windows  # noqa: E402

from tovarin.Demos import MultiAgentTour, TourTimeWindows  # noqa: E402

from timing import best_in_turns  # noqa: E402

RUNS, TARGET, SEED = 5, 50.0, 7


def equal_tables(a, b):
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return False
    for column in a.columns:
        for u, v in zip(a[column], b[column]):
            if not np.array_equal(np.asarray(u), np.asarray(v)):
                return False
    return True


def seeded(call):
    np.random.seed(SEED)
    return call()


def main():
    cases = [
        ("time windows n=20 c=100", lambda: literal_windows(20, 100, 10),
         lambda: TourTimeWindows.generate_P(20, 100, 10)),
        ("multi-agent n=20 c=100", lambda: literal_agents(20, 100, 4), lambda: MultiAgentTour.generate_P(20, 100, 4)),
    ]
    for name, literal, module in cases:
        if not equal_tables(seeded(literal), seeded(module)):
            print(f"{name}: MISMATCH")
            return 1
    for name, literal, module in cases:
        best = best_in_turns({"literal": literal, "module": module}, RUNS, before=lambda: np.random.seed(SEED))
        slow, fast = best["literal"], best["module"]
        ratio = slow / fast
        miss = "" if ratio >= TARGET else "  BELOW TARGET"
        print(f"{name}: literal {slow:.2f} s | module {fast:.3f} s | ratio {ratio:.0f} (target >= {TARGET:.0f}){miss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
