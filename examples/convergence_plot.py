"""Convergence plots: Gurobi and HiGHS on the market-split instance, each run at
several time limits, drawn in every mode into PNG files.

Usage: python examples/convergence_plot.py [folder]   (default: build/plots)
"""
import os
import sys

import matplotlib.pyplot as plt

from market_split import declared_vars, instance, pyomo_model, total_slack
from tovarin.optimization.Model import Model
from tovarin.utils.Plot import generate_convergence_data, plot_convergence


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "plots")
    os.makedirs(folder, exist_ok=True)
    p = instance(0)

    models = []
    for name, solver in [("Gurobi", "gurobi"), ("HiGHS", None)]:
        model = Model("demo-key", name, solver=solver)
        model.compile(decision_vars_func=declared_vars, pyomo_func=pyomo_model)
        models.append(model)
    names = [model.model_name for model in models]

    data = generate_convergence_data(models, False, total_slack, p, [0.5, 1, 2])
    figures = {mode: plot_convergence(data, names, show=False, mode=mode) for mode in ["raw", "log_raw", "log_gap", "both"]}
    empty = {"solving_times_per_model": [[], []], "obj_values_per_model": [[], []], "maximize": False}
    figures["none"] = plot_convergence(empty, names, show=False)
    for mode, (fig, _) in figures.items():
        path = os.path.join(folder, f"convergence_{mode}.png")
        fig.savefig(path)
        plt.close(fig)
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
