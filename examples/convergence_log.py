"""The convergence logger on a gurobipy solve: the best objective once a second.

AnalyzerCallback samples during the solve; finish() adds the final objective and
turns the record into one entry per whole second.
"""
from market_split import gurobi_model, instance
from tovarin.optimization.GurobiHooks import AnalyzerCallback


def main():
    m = gurobi_model(instance(0))
    m.Params.TimeLimit = 4
    cb = AnalyzerCallback()
    m.optimize(cb)
    cb.finish(m)
    for second, value, feasible in cb.log:
        print(second, value, feasible)
    print(f"last equals ObjVal: {cb.log[-1][1] == m.ObjVal}")


if __name__ == "__main__":
    main()
