"""Tabu search in compiled code: a plain Python objective is rewritten into a
numba kernel, searched, recompiled after a change, and answered by the pure
search when numba cannot type it.

The first search of each model compiles its kernel, which takes seconds;
later runs load numba's cache."""

import sys

import numpy as np

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

DOCS = "tovarin.optimization.Solver.MAC.scip.docs."

SELECTION = '''
from tovarin.optimization.Bounds import DecisionVars
def selection(p, c):
    d = DecisionVars()
    d.add_binary_vars("sel", {size})
    return d
'''

# +1 per selected node, -penalty per selected pair that is not an edge.
CLIQUE = '''
def clique_value(p, c, x):
    sel = x["sel"]
    graph = p["graph"]
    value = 0.0
    n = sel.shape[0]
    for i in range(n):
        if sel[i] > 0.5:
            value += 1.0
            for j in range(i + 1, n):
                if sel[j] > 0.5 and graph[i, j] < 0.5:
                    value -= c["penalty"]
    return value
'''

SCALE = '''
import numpy as np
def scaled(p, c, x):
    return {factor} * np.sum(x["sel"])
'''

# numba cannot type a dict inside the problem: this one falls back.
BIASED = '''
import numpy as np
def biased(p, c, x):
    return np.sum(x["sel"]) + p["cfg"]["bias"]
'''


def clique_graph():
    graph = np.zeros((10, 10))
    for group in ([0, 2, 4, 6, 8], [1, 3, 5, 7]):
        for i in group:
            for j in group:
                graph[i, j] = 1.0 if i != j else 0.0
    for i in (1, 3):
        graph[9, i] = graph[i, 9] = 1.0
    return graph


def clique():
    objective = Python_Objective_Function(CLIQUE, SELECTION.format(size=10), True)
    model = TabuSearch("demo-key", "demo_clique", objective, True)
    p, c = {"graph": clique_graph()}, {"penalty": 10.0}
    results = model.search(p, c, 1.0, num_solutions=2)
    print("route:", "compiled" if DOCS + "demo_clique" in sys.modules else "pure")
    print("results:", len(results))
    print("best:", results[0][2])
    print("value matches evaluate:", all(r[2] == objective.evaluate(p, c, r[0]) for r in results))
    print("dtype:", results[0][0]["sel"].dtype)


def recompile():
    p, c = {"items": 10}, {}
    dvars = SELECTION.format(size='p["items"]')
    model = TabuSearch("demo-key", "demo_scale", Python_Objective_Function(SCALE.format(factor="1.0"), dvars, True), True)
    before = model.search(p, c, 0.2)[0][2]
    model.python_objective_function = Python_Objective_Function(SCALE.format(factor="2.0"), dvars, True)
    model.compile_from_objective(p, c)
    after = model.search(p, c, 0.2)[0][2]
    print(f"recompiled: {before} -> {after}")


def fallback():
    p, c = {"cfg": {"bias": 0.5}}, {}
    objective = Python_Objective_Function(BIASED, SELECTION.format(size=4), True)
    results = TabuSearch("demo-key", "demo_fallback", objective, True).search(p, c, 0.2)
    print("fallback results:", len(results))


if __name__ == "__main__":
    print("Searching three models with the compiled tabu search: numba compiles each model's kernel on its first "
          "search, about 20 seconds each (a kernel already in numba's cache loads at once).", flush=True)
    clique()
    recompile()
    fallback()
