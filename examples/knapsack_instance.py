"""A small knapsack: eight items, their values and weights, and the capacity.
The best choice is unique: items 0, 1, 2, 5 and 7, worth 41 (the next best
is worth 40)."""

import numpy as np

p = {"values": np.array([12, 7, 11, 8, 9, 6, 14, 5]), "weights": np.array([4, 3, 5, 4, 4, 2, 6, 1])}
c = {"capacity": 15}


def report(p, x):
    """The line both knapsack examples end with."""
    chosen = [i for i, v in enumerate(x["x"]) if v > 0.5]
    return f"objective={int(sum(p['values'][chosen]))} chosen={chosen}"


if __name__ == "__main__":
    # Checks the claim above by trying every choice that fits.
    import itertools

    fitting = [bits for bits in itertools.product((0, 1), repeat=len(p["values"]))
               if int(np.dot(bits, p["weights"])) <= c["capacity"]]
    ranked = sorted(fitting, key=lambda bits: int(np.dot(bits, p["values"])), reverse=True)
    print(report(p, {"x": ranked[0]}), "next best:", int(np.dot(ranked[1], p["values"])))
