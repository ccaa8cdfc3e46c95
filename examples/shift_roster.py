"""The shift-roster demo end to end: three staffing instances (seed 0) are
optimised on HiGHS with up to ten candidate rosters each, and the five
employee preferences pick the preferred roster of every instance.

Prints one line per instance and the model's verbosity afterwards. Exits
with status 1 unless every candidate meets its day minimums and working
days, the candidates of an instance are distinct, and each chosen index is
the first of the highest team preference."""

import sys

import numpy as np

from demo_models import roster_builder, roster_is_feasible, roster_vars
from tovarin.Demos import ShiftRoster
from tovarin.optimization.Model import Model


def main():
    np.random.seed(0)
    P = ShiftRoster.generate_P(3)
    model = Model(key="demo-key", model_name="roster", solver="highs")
    model.compile(decision_vars_func=roster_vars, pyomo_func=roster_builder, sense=1)
    dataset = ShiftRoster.create_dataset(model, P)

    failures = []
    for i, data in enumerate(dataset.data):
        p = P.iloc[i]
        candidates = data.get_list_of_x()
        preferences = [ShiftRoster.team_preference(p, x) for x in candidates]
        chosen = data.chosen_idx
        print(f"instance {i}: {len(candidates)} rosters, chosen {chosen}, "
              f"team preference {float(preferences[chosen]):.4f}")
        if not all(roster_is_feasible(p, x["schedule"]) for x in candidates):
            failures.append(f"instance {i}: a roster misses its day minimums or working days")
        if len({np.asarray(x["schedule"]).tobytes() for x in candidates}) != len(candidates):
            failures.append(f"instance {i}: a roster is repeated")
        if chosen != preferences.index(max(preferences)):
            failures.append(f"instance {i}: the chosen roster is not the first of the highest team preference")
    print(f"verbosity after: {model.verbose}")
    if len(dataset.data) != len(P):
        failures.append(f"{len(dataset.data)} results for {len(P)} instances")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
