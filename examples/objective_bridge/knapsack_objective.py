"""A knapsack written as plain Python: which items to take, and what a choice
is worth. A choice over the capacity is worth minus infinity."""

from tovarin.optimization.Bounds import DecisionVars


def decision_vars(p, c):
    x = DecisionVars()
    x.add_binary_vars("take", len(p["values"]))
    return x


def objective(p, c, x):
    take = x["take"]
    if take @ p["weights"] > c["capacity"]:
        return float("-inf")
    return float(take @ p["values"])
