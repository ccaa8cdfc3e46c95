"""The progress callbacks on real Gurobi solves of the market-split instance."""
import os
import stat
import threading
import time

import pytest
from gurobipy import GRB

from tovarin.optimization.GurobiHooks import AnalyzerCallback, LiveCallback
from tovarin.optimization.Model import Model
from tovarin.optimization.Solver.solver import solve_pyomo_model

from progress_doubles import hooks_folder, market_split, read_status  # noqa: F401

P = market_split.instance(0)


def first_column(p, c, model, opt=None):
    return {"found": True}, None


def live_solve(time_limit):
    cb = LiveCallback(time_limit, False)
    params = {"time_limit": time_limit, "OutputFlag": 0}
    result = solve_pyomo_model(P, {}, market_split.pyomo_model(P), "gurobi", first_column, params, live_callback=cb)
    return cb, result


def test_a_live_solve_publishes_its_progress(hooks_folder):
    cb, (optimal, solutions, solving_time) = live_solve(4)
    assert not optimal and solutions
    assert sorted(os.listdir(hooks_folder)) == ["progress.pkl", "progress.svg"]
    status = read_status(hooks_folder / "progress.pkl")
    assert type(status["current_time"]) is int and status["current_time"] >= 2
    # The last save may precede the last improvement by up to a second.
    assert status["feasible_found"] == "True" and status["best_obj"] in {str(v) for v in cb.obj_values}
    cb.save()
    assert read_status(hooks_folder / "progress.pkl")["best_obj"] == str(cb.best_obj)
    assert cb.times == sorted(cb.times) and all(0 <= t <= 4 for t in cb.times)
    assert cb.obj_values == sorted(cb.obj_values, reverse=True)
    assert cb.interrupted is False
    assert stat.S_IMODE(os.stat(hooks_folder).st_mode) == 0o700


def test_the_stop_file_ends_a_long_solve(hooks_folder):
    # The front end's stop request comes once the solve has published its
    # first progress: a file made before the callback exists is stale and
    # would be deleted.
    stop_file = hooks_folder / "interrupt.txt"
    solving = threading.Event()

    def stop_when_progress_shows():
        while not (hooks_folder / "progress.pkl").exists() and not solving.wait(0.05):
            pass
        stop_file.touch()

    stopper = threading.Thread(target=stop_when_progress_shows)
    stopper.start()
    try:
        cb, (_, _, solving_time) = live_solve(30)
    finally:
        solving.set()
        stopper.join()
    assert cb.interrupted is True and solving_time < 30
    assert stop_file.exists()


def test_the_logger_on_gurobipy_keeps_the_final_objective():
    m = market_split.gurobi_model(P)
    m.Params.TimeLimit = 4
    cb = AnalyzerCallback()
    m.optimize(cb)
    before = time.perf_counter() - cb.start_time
    cb.finish(m)
    after = time.perf_counter() - cb.start_time
    seconds = [entry[0] for entry in cb.log]
    assert seconds == list(range(1, len(seconds) + 1))
    assert len(seconds) in (int(before) + 1, int(after) + 1)
    values = [value for _, value, feasible in cb.log if feasible]
    assert values == sorted(values, reverse=True)
    assert cb.log[-1] == (len(seconds), m.ObjVal, True)


class Recording:
    """Hands LiveCallback a model whose cbGet answers are recorded."""

    def __init__(self, live):
        self.live, self.answers = live, []

    def __call__(self, model, where):
        recording = self

        class Model:
            def cbGet(self, what):
                answer = model.cbGet(what)
                recording.answers.append(answer)
                return answer

            def terminate(self):
                model.terminate()

        self.live(Model(), where)


def test_a_maximisation_before_its_first_incumbent_has_no_solution(hooks_folder):
    m = market_split.gurobi_model(P, feasibility=True)
    m.Params.TimeLimit = 1.5
    live = LiveCallback(2, True)
    recording = Recording(live)
    m.optimize(recording)
    assert m.SolCount == 0 and recording.answers
    assert set(recording.answers) == {-GRB.INFINITY}
    assert live.feasible_found is False and live.times == [] and live.best_obj is None
    live.save()
    status = read_status(hooks_folder / "progress.pkl")
    assert (status["feasible_found"], status["best_obj"]) == ("False", "None")


def test_the_user_front_shows_live_progress(hooks_folder):
    model = Model("key", "market split", solver="gurobi")
    model.compile(decision_vars_func=market_split.declared_vars, pyomo_func=market_split.pyomo_model)
    result = model.optimize(P, time_limit=3, live_progress=True)
    assert sorted(os.listdir(hooks_folder)) == ["progress.pkl", "progress.svg"]
    (x,) = result.get_list_of_x()
    assert list(x) == ["x"] and x["x"].shape == (40,)
