"""The end user's facade over a model learned from data, saved and loaded again.

    interface_demo.py save DIR   learns the binary problem of examples/problems.py,
                                 solves three held-out instances through an
                                 Interface, asks the language-model service for a
                                 variant that never picks element 0, solves again
                                 and saves the interface as DIR/demo.tovarin_interface
    interface_demo.py load DIR   loads that file (run it with -I from another folder:
                                 the functions of this script come back from the
                                 file, not from an import) and solves the same
                                 instances with the main model and the variant

Each solution prints as its bits and its objective value. Without a configured
service (TOVARIN_LLM_URL) the adjustment's failure text is shown by its last line
and the variant is skipped."""

import json
import os
import sys

import numpy as np

from tovarin.optimization.User.Interface import Interface

ITEMS = 8
PARAMS = {"nEpochs": 40, "val_freq": 10, "nHiddens": [32], "batchSize": 32, "lr": 0.005}
# Gurobi's own parameters go in solver_params, for these solves only.
SOLVE = {"num_solutions": 3, "time_limit": 10, "solver_params": {"OutputFlag": 0}}


def decision_vars(p, c):
    from tovarin.optimization.Bounds import DecisionVars

    x = DecisionVars()
    x.add_binary_vars("x", 8)
    return x


def objective(p, c, x):
    import numpy as np

    v, bits = np.asarray(p["v"], dtype=float), np.asarray(x["x"], dtype=float)
    return float(v @ bits - 2 * np.sum(bits[0::2] * bits[1::2]))


def show(title, interface, instances, folder=None):
    print(title)
    for n, p in enumerate(instances):
        data = interface.get_solutions(p, saving_folder_path=folder, **SOLVE)
        if isinstance(data, str):
            print(f"  instance {n}: {data.splitlines()[-1]}")
            continue
        for x, value in zip(data.list_of_x, data.objective_values):
            print(f"  instance {n}: {np.asarray(x['x']).astype(int).tolist()} {value:.6f}")


def instances_of(folder):
    with open(os.path.join(folder, "instances.json")) as f:
        return [{"v": np.array(v)} for v in json.load(f)]


def save(folder):
    import torch

    from problems import BinaryItems, binary_instances, tables
    from tovarin.optimization.Model import Model

    np.random.seed(0)
    torch.manual_seed(0)
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    problem = BinaryItems()
    instances = binary_instances(rng, 400 + 100)
    P, X = tables(problem, instances[:400])
    model = Model("demo-key", "binary items")
    model.verbose = 0
    model.compile(decision_vars_func=decision_vars, obj_func=objective, sense=-1, P=P, X=X,
                  params=dict(PARAMS, train_val_split=0.8))
    held_out = [p for p in instances[400:] if problem.optimum(p)["x"][0] == 1][:3]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "instances.json"), "w") as f:
        json.dump([p["v"].tolist() for p in held_out], f)

    interface = Interface("demo-key", model, "demo-user")
    reports = os.path.join(folder, "reports")
    show("main model:", interface, held_out, reports)
    name = interface.adjust_model("Never pick element 0.")
    if name is not None and not name.startswith("temp_model_"):
        print(f"adjust_model: {name.splitlines()[-1]}")
    else:
        print(f"adjust_model: {name}")
        show("temporary model:", interface, held_out, reports)
    interface.reset_model()
    interface.save(os.path.join(folder, "demo"))


def load(folder):
    held_out = instances_of(folder)
    interface = Interface("demo-key")
    interface.load(os.path.join(folder, "demo"))
    show("main model:", interface, held_out)
    if "temp_model_1" not in interface.list_of_temp_models:
        print("no temporary model was saved")
        return
    print(f"load_temp_model: {interface.load_temp_model('temp_model_1')}")
    show("temporary model:", interface, held_out)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("save", "load"):
        print(__doc__, file=sys.stderr)
        return 2
    (save if argv[1] == "save" else load)(os.path.abspath(argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
