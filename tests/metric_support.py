"""Report metrics for the tests and the benchmark: metric execution written
out in this process exactly as the system describes it (the reference the
isolated runs must equal), scripted language-model answers, and comparisons
that tell 1 from 1.0 and np.float32 from float."""

import copy
import math
import traceback

import numpy as np

M = (
    "The output of the metric function must be two lists of same length. The first list contains the names "
    "(strings) and the second the values (floats)"
)
CALL_LINE = "\n\noutput = metric(p, c, x)"


class OutputRefused(Exception):
    """What the reference's output check raises, with the message it shows."""


def reference_trace(e):
    tb = e.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != "<string>":
        tb = tb.tb_next
    return "".join(traceback.format_exception(type(e), e, tb))


def reference(func_code, p, c, x):
    """One run in this process: returns (pair, logged text or None)."""
    text = func_code + CALL_LINE
    scope = {"output": None, "p": copy.deepcopy(p), "c": copy.deepcopy(c), "x": copy.deepcopy(x)}
    try:
        exec(text, scope)
    except Exception as e:
        trace = reference_trace(e)
        return (["RUNTIME ERROR"], [trace]), trace + "\n\n\n" + text
    output = scope["output"]
    if not (isinstance(output, tuple) and len(output) == 2 and isinstance(output[0], list)):
        raise OutputRefused(M)
    if not isinstance(output[1], list) or not all(isinstance(label, str) for label in output[0]):
        raise OutputRefused(M)
    if len(output[0]) != len(output[1]):
        raise OutputRefused(M)
    for item in output[1]:
        if not isinstance(item, (int, float, np.integer, np.floating, str, list, tuple, dict)):
            raise OutputRefused(M + " " + str((type(item), item)))
    values = output[1]
    for i, item in enumerate(values):
        if isinstance(item, (list, tuple)):
            values[i] = "".join(str(e) + "\n" for e in item)
        elif isinstance(item, dict):
            values[i] = "".join(str(k) + ": " + str(v) + "\n" for k, v in item.items())
    return (output[0], values), None


def plain_type(v):
    """The type a value has once it crossed the process boundary."""
    if type(v) is bool or isinstance(v, (np.integer, np.floating)):
        return type(v)
    for base in (int, float, str):
        if isinstance(v, base):
            return base
    return type(v)


def same(a, b):
    """Equal in value and in type (NaN equal to NaN)."""
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)) and math.isnan(a):
        return math.isnan(b)
    return a == b


def crossed(pair):
    """The reference's pair with its labels and values as base types."""
    labels, values = pair
    return ([str.__str__(s) for s in labels], [plain_type(v)(v) if plain_type(v) is not type(v) else v for v in values])


# ---- the route metric: two answers as the language model writes them ----

ROUTE_ANSWER = '''```python
def metric(p, c, x):
    # Metric name: Route quality
    # Metric description: Length of the tour, its longest leg, the share of that leg and whether the tour keeps the limit.
    # p["dist"]: numpy array (n, n) of float, the distance between two cities
    # c["max_length"]: float, the longest tour allowed
    # x["order"]: numpy array (n,) of int, the cities in the order they are visited
    import numpy as np
    # order: numpy array (n,), the visiting order
    order = x["order"]
    # dist: numpy array (n, n), the distances
    dist = p["dist"]
    # n: int, the number of cities
    n = len(order)
    # total: float, the length walked so far
    total = 0.0
    # longest: float, the longest leg seen so far
    longest = 0.0
    # walk every leg, the last one back to the start
    for i in range(n):
        # a, b: int, the two ends of this leg
        a = order[i]
        b = order[(i + 1) % n]
        # leg: float, the length of this leg
        leg = float(dist[a, b])
        total += leg
        if leg > longest:
            longest = leg
    # share: float, the part of the tour the longest leg takes
    share = longest / total if total > 0 else 0.0
    # within: str, whether the tour keeps the limit
    within = "yes" if total <= c["max_length"] else "no"
    labels = ["Route length", "Longest leg", "Share of longest leg", "Within limit"]
    values = [round(total, 3), round(longest, 3), round(share, 4), within]
    return labels, values
```
'''

# The second answer walks the tour the same way, in another style.
ROUTE_ANSWER_2 = '''def metric(p, c, x):
    # Metric name: Route quality
    # Metric description: Length of the tour, its longest leg, the share of that leg and whether the tour keeps the limit.
    # p["dist"]: numpy array (n, n) of float; c["max_length"]: float; x["order"]: numpy array (n,) of int
    import numpy as np
    # order: list of int, the visiting order closed into a round trip
    order = [int(city) for city in x["order"]]
    order.append(order[0])
    # legs: list of float, one entry per leg
    legs = []
    # k: int, the index of the leg
    k = 0
    while k < len(order) - 1:
        # the distance from one city to the next
        legs.append(float(p["dist"][order[k], order[k + 1]]))
        k += 1
    # total: float, the tour length
    total = sum(legs)
    # longest: float, the longest leg
    longest = max(legs) if legs else 0.0
    # share: float, the part the longest leg takes
    share = longest / total if total > 0 else 0.0
    # within: str, whether the limit holds
    within = "yes" if total <= c["max_length"] else "no"
    # labels: list of str; values: list of float and str
    labels = ["Route length", "Longest leg", "Share of longest leg", "Within limit"]
    values = [round(total, 3), round(longest, 3), round(share, 4), within]
    return labels, values
'''

KNAPSACK_ANSWER = '''def metric(p, c, x):
    # Metric name: Spare capacity
    # Metric description: The capacity left over by the packed items.
    import numpy as np
    weight = float(np.dot(p["weights"], x["take"]))
    labels = ["Spare capacity"]
    values = [c["capacity"] - weight]
    return labels, values
'''


def assembled(answer1, answer2):
    """The metric source built from two answers, as generate_metric builds it."""
    import textwrap

    def nested(answer):
        return textwrap.indent("\n" + answer.replace("```python", "").replace("```", ""), 8 * " ")

    return (
        "\ndef metric(p, c, x):\n    try:\n        "
        + nested(answer1)
        + "\n        return metric(p, c, x)\n    except BaseException:\n        "
        + nested(answer2)
        + "\n        return metric(p, c, x)"
    )


def cities(n, seed=0):
    """A symmetric distance table of n random points and one random tour."""
    rng = np.random.default_rng(seed)
    points = rng.random((n, 2)) * 100.0
    dist = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2))
    return {"dist": dist}, rng
