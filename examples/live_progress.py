"""Live progress of a Gurobi solve, as the graphical front end sees it.

LiveCallback writes progress.svg and progress.pkl into the package's GUI/Temp
folder at most once a second, and stops the solve when interrupt.txt appears
there. With --stop-after S a second process plays the front end's stop button.
"""
import argparse
import os
import pickle
import stat
import subprocess
import sys
import textwrap

from market_split import get_x, instance, pyomo_model
from tovarin.optimization.GurobiHooks import LiveCallback
from tovarin.optimization.Solver.solver import solve_pyomo_model


class StatusReader(pickle.Unpickler):
    """The reader of progress.pkl: a status needs no globals, so none is allowed."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"progress.pkl may not name {module}.{name}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--time-limit", type=float, default=4)
    parser.add_argument("--stop-after", type=float, default=None, help="create interrupt.txt after this many seconds")
    args = parser.parse_args()

    p = instance(0)
    cb = LiveCallback(args.time_limit, False)
    folder = os.path.dirname(cb.svg_file_path)
    print(f"folder: {folder} (mode {oct(stat.S_IMODE(os.stat(folder).st_mode))})")

    stopper = None
    if args.stop_after is not None:
        code = f"import time; time.sleep({args.stop_after!r}); open({cb.interrupt_flag_path!r}, 'w').close()"
        stopper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)])
    try:
        params = {"time_limit": args.time_limit, "OutputFlag": 0}
        _, solutions, solving_time = solve_pyomo_model(
            p, {}, pyomo_model(p), "gurobi", get_x, params, live_callback=cb
        )
    finally:
        if stopper is not None:
            stopper.wait()

    with open(cb.info_dict_file_path, "rb") as file:
        print(f"status: {StatusReader(file).load()}")
    print(f"samples: {len(cb.times)}, interrupted: {cb.interrupted}")
    print(f"solving time: {solving_time:.1f} s, best objective: {cb.best_obj}, solutions: {len(solutions)}")
    print(f"interrupt.txt present: {os.path.exists(cb.interrupt_flag_path)}")
    print(f"picture: {cb.svg_file_path}")


if __name__ == "__main__":
    main()
