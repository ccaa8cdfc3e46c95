import errno
import itertools
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pyomo.environ as pyo
import pytest
from pyomo.core.expr.visitor import identify_variables
from pyomo.opt import SolverFactory, SolverStatus, TerminationCondition

import tovarin.optimization.Solver.solver as solver
from conftest import run_python
from hostile_metrics import child_pids
from libc_doubles import libc_doubles  # noqa: F401  (fixture)
from solver_doubles import (
    CHILD_SOLVE,
    INSTALLED,
    HeldSolve,
    FakeClock,
    FakeFactory,
    components,
    get_x_knapsack,
    knapsack,
    path_of,  # noqa: F401  (fixture)
    raising,
    solution,
    write_standin,
)

FAILED = "The {} solver failed ({}); the solutions found before are kept.\n"
NOTHING = "The {} solver found no solution ({}).\n"
NOTHING_READ = "The {} solver found {}, but get_x gave no solution dict for any of them (None or an empty dict).\n"
READ_FAILED = "get_x failed on a solution of the {} solver:\n"
UNBOUNDED = ("No-good cuts need finite bounds on every integer variable, but '{}' is unbounded; returning the "
             "solutions found so far.\n")
TIME_LIMIT_REFUSED = "'time_limit' must be a finite int or float greater than 0, but got "


class NoFeasibleSolutionError(Exception):
    pass


def int_model(upper=9):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, upper))
    m.y = pyo.Var(bounds=(0, 1))
    m.o = pyo.Objective(expr=m.x + m.y, sense=pyo.maximize)
    return m


def read_x(p, c, model):
    return {"x": round(pyo.value(model.x))}, None


def cut_names(model):
    return [c.name for c in model.component_objects(pyo.Constraint) if c.name.startswith("_nogood")]


def added(model):
    return [name for name, _ in components(model) if name.startswith(("_nogood", "___"))]


@pytest.fixture
def clock(monkeypatch):
    fake_clock = FakeClock()
    monkeypatch.setattr(solver, "time", fake_clock)
    return fake_clock


@pytest.fixture
def scripted(monkeypatch, clock, tmp_path):
    """Installs a fake factory with the given steps, in tmp_path."""
    monkeypatch.chdir(tmp_path)

    def install(*steps, **kwargs):
        kwargs.setdefault("default", solution(x=1, y=0))
        factory = FakeFactory(steps, clock=clock, **kwargs)
        monkeypatch.setattr(solver, "SolverFactory", factory)
        return factory

    return install


def run(model, params, name="highs", get_x=read_x):
    return solver.solve_pyomo_model({}, {}, model, name, get_x, params)


def counting(n):
    """Solves that load x = 1, 2, ..., n."""
    return [solution(x=k, y=0) for k in range(1, n + 1)]


# ---------------------------------------------------------------- schedule


def test_limits_halve_down_to_their_floor(scripted):
    fake = scripted(*counting(4))
    optimal, solutions, t = run(int_model(), {"time_limit": 60, "PoolSolutions": 4})
    assert fake.limits() == [30.0, 15.0, 7.5, 7.5]
    assert [type(v) for v in fake.limits()] == [float] * 4
    assert optimal is True and [s[0]["x"] for s in solutions] == [1, 2, 3, 4]
    assert t == 60.0


def test_a_solve_that_would_pass_the_budget_is_not_started(scripted):
    fake = scripted(*counting(4), duration=40)
    _, solutions, t = run(int_model(), {"time_limit": 60, "PoolSolutions": 4})
    assert fake.limits() == [30.0, 15.0] and len(solutions) == 2 and t == 80


def test_one_solve_is_refused_after_a_quarter_of_the_time(scripted, shown):
    fake = scripted(setup=16)
    assert run(int_model(), {"time_limit": 60}) == (False, [], 16.0)
    assert fake.solves == [] and fake.opt.options == {"output_flag": False, "threads": 1, "time_limit": 60}
    assert shown() == NOTHING.format("highs", "no time was left for a solve")


def test_one_solve_gets_the_whole_limit(scripted):
    fake = scripted(setup=15)
    model = int_model()
    _, solutions, _ = run(model, {"time_limit": 60})
    assert fake.limits() == [60] and len(solutions) == 1 and added(model) == []


@pytest.mark.parametrize("pool", ["3", 3.9])
def test_pool_size_through_int(scripted, pool):
    fake = scripted(*counting(5))
    _, solutions, _ = run(int_model(), {"time_limit": 60, "PoolSolutions": pool})
    assert len(fake.solves) == 3 and len(solutions) == 3


# ---------------------------------------------------------------- outcomes


@pytest.mark.parametrize("termination", [TerminationCondition.infeasible, TerminationCondition.infeasibleOrUnbounded,
                                         TerminationCondition.unbounded])
def test_an_infeasible_or_unbounded_first_solve_says_so(scripted, shown, termination):
    fake = scripted(solution(SolverStatus.warning, termination, x=-5, y=0))
    assert run(int_model(), {"time_limit": 60, "PoolSolutions": 3})[:2] == (False, [])
    assert len(fake.solves) == 1
    assert shown() == NOTHING.format("highs", f"termination condition: {termination}")


def test_a_later_infeasible_solve_keeps_the_solutions_quietly(scripted, shown):
    scripted(solution(x=1, y=0), solution(SolverStatus.warning, TerminationCondition.infeasible))
    _, solutions, _ = run(int_model(), {"time_limit": 60, "PoolSolutions": 3})
    assert [s[0] for s in solutions] == [{"x": 1}] and shown() == ""


def unloaded(model):
    """A solve that ran out of time before it found anything: no values."""
    for var in model.component_data_objects(pyo.Var):
        var.set_value(None)
    return solution(SolverStatus.aborted, TerminationCondition.maxTimeLimit)(model)


def test_time_out_without_a_solution_says_so(scripted, shown):
    scripted(unloaded)
    assert run(int_model(), {"time_limit": 60, "PoolSolutions": 3})[:2] == (False, [])
    assert shown() == NOTHING.format("highs", "termination condition: maxTimeLimit")


def chained_no_feasible(model):
    try:
        raise NoFeasibleSolutionError("nothing found")
    except NoFeasibleSolutionError as e:
        raise RuntimeError("solve failed") from e


@pytest.mark.parametrize("step", [raising(NoFeasibleSolutionError("nothing")), chained_no_feasible],
                         ids=["direct", "chained"])
def test_no_feasible_solution_ends_with_one_line(scripted, shown, step):
    scripted(step)
    model = int_model()
    assert run(model, {"time_limit": 60, "PoolSolutions": 3})[:2] == (False, [])
    assert shown() == NOTHING.format("highs", "termination condition: noSolution") and added(model) == []


def test_another_solve_failure_is_named_once_and_keeps_the_solutions(scripted, shown):
    fake = scripted(solution(x=1, y=0), raising(RuntimeError("boom\nsecond line")))
    optimal, solutions, _ = run(int_model(), {"time_limit": 60, "PoolSolutions": 4})
    assert optimal is True and solutions == [({"x": 1}, None, 1)]
    assert len(fake.solves) == 2 and shown() == FAILED.format("highs", "RuntimeError: boom")


class IncompatibleModelError(Exception):
    pass


@pytest.mark.parametrize("refusal", [IncompatibleModelError("no cubes here"),
                                     NotImplementedError("unrecognized expression type: cube")], ids=repr)
def test_a_refusal_of_the_model_is_reported_with_the_solvers_that_can(scripted, reported, refusal):
    scripted(solution(x=1, y=0), raising(refusal), available={"couenne": False, "bonmin": False, "ipopt": False})
    with reported(f"The highs solver cannot take this model ({refusal}); of the installed solvers, gurobi (within "
                  "its licence's limits) and scip can."):
        run(int_model(), {"time_limit": 60, "PoolSolutions": 3})


@pytest.mark.parametrize("nothing", [None, {}], ids=["None", "empty"])
def test_no_x_means_the_same_solve_again(scripted, nothing):
    fake = scripted(*counting(3))
    reads = iter([(nothing, None), ({"x": 2}, "full"), ({"x": 3}, None)])
    model = int_model()
    _, solutions, _ = run(model, {"time_limit": 60, "PoolSolutions": 3}, get_x=lambda p, c, m: next(reads))
    assert fake.limits() == [30.0, 30.0, 15.0]
    assert solutions == [({"x": 2}, "full", 2), ({"x": 3}, None, 3)]
    assert cut_names(model) == ["_nogood_0", "_nogood_1"]


@pytest.mark.parametrize("nothing", [None, {}], ids=["None", "empty"])
def test_nothing_read_adds_no_cut_and_says_so(scripted, shown, nothing):
    scripted()
    model = int_model()
    assert run(model, {"time_limit": 60, "PoolSolutions": 2}, get_x=lambda p, c, m: (nothing, None))[:2] == (False, [])
    assert added(model) == [] and shown() == NOTHING_READ.format("highs", "2 solutions")


def broken_read(p, c, model):
    raise ValueError("read failed")


@pytest.mark.parametrize("name", ["highs", "couenne"])
def test_a_failing_read_is_shown_with_its_traceback(scripted, capsys, tmp_path, name):
    fake = scripted()
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        run(int_model(), {"time_limit": 60, "PoolSolutions": 3}, name, broken_read)
    assert caught.value.args == ("InternalErrorForwarding",) and len(fake.solves) == 1
    err = capsys.readouterr().err
    assert err.startswith(READ_FAILED.format(name) + "Traceback (most recent call last):\n")
    assert 'raise ValueError("read failed")' in err and err.endswith("ValueError: read failed\n")
    assert os.listdir(tmp_path) == [] and not os.path.lexists(fake.solves[0]["folder"] / "couenne.opt")


@pytest.mark.parametrize("result, why", [(({"x": 1}, None, "extra"), "too many values to unpack (expected 2)"),
                                         (None, "cannot unpack non-iterable NoneType object")], ids=["three", "None"])
def test_a_read_that_is_no_pair_is_named(scripted, reported, result, why):
    scripted()
    with reported("get_x must return the pair (x, x_complete), but its result on a solution of the highs solver "
                  f"gives: {why}"):
        run(int_model(), {"time_limit": 60, "PoolSolutions": 3}, get_x=lambda p, c, m: result)


def test_an_already_reported_read_failure_is_not_shown_again(scripted, capsys):
    scripted()

    def reported_read(p, c, m):
        raise Exception("InternalErrorForwarding")

    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        run(int_model(), {"time_limit": 60}, get_x=reported_read)
    assert caught.value.args == ("InternalErrorForwarding",) and capsys.readouterr().err == ""


def test_a_model_without_active_objective_gives_feasible_points_valued_0(scripted, shown):
    fake = scripted(*counting(3))
    model = int_model()
    model.o.deactivate()
    optimal, solutions, _ = run(model, {"time_limit": 60, "PoolSolutions": 3})
    assert optimal is True and solutions == [({"x": k}, None, 0) for k in (1, 2, 3)]
    assert all(type(s[2]) is int for s in solutions)
    assert len(fake.solves) == 3 and cut_names(model) == ["_nogood_0", "_nogood_1", "_nogood_2"] and shown() == ""


def test_a_model_without_objective_and_without_a_point_says_so(scripted, shown):
    scripted(unloaded)
    model = int_model()
    model.o.deactivate()
    assert run(model, {"time_limit": 60, "PoolSolutions": 3})[:2] == (False, [])
    assert shown() == NOTHING.format("highs", "termination condition: maxTimeLimit")


def test_optimal_stays_once_reached(scripted):
    scripted(solution(x=1, y=0), solution(SolverStatus.aborted, TerminationCondition.maxTimeLimit, x=2, y=0))
    optimal, solutions, _ = run(int_model(), {"time_limit": 60, "PoolSolutions": 2})
    assert optimal is True and [s[2] for s in solutions] == [1, 2]


def test_optimal_needs_an_optimal_solve(scripted):
    scripted(default=solution(SolverStatus.aborted, TerminationCondition.maxTimeLimit, x=1, y=0))
    optimal, solutions, _ = run(int_model(), {"time_limit": 60})
    assert optimal is False and len(solutions) == 1


@pytest.mark.parametrize("y, expected", [(0.000004, 17), (0.2, 17.2)])
def test_objective_snap(scripted, y, expected):
    scripted(solution(x=17, y=y))
    _, solutions, _ = run(int_model(20), {"time_limit": 60})
    assert solutions[0][2] == pytest.approx(expected) and type(solutions[0][2]) is type(expected)


# ---------------------------------------------------------------- Ctrl-C and "couenne.opt"


def interrupted_read(p, c, model):
    raise KeyboardInterrupt("from get_x")


USER_FILE = b"my opts\n"


@pytest.fixture
def user_options(tmp_path):
    path = tmp_path / "couenne.opt"
    path.write_bytes(USER_FILE)
    os.chmod(path, 0o640)
    return path


def unchanged(path):
    return path.read_bytes() == USER_FILE and (os.lstat(path).st_mode & 0o7777) == 0o640 and not path.is_symlink()


def interrupting(where, scripted):
    original = KeyboardInterrupt("original")
    if where == "solve":
        return scripted(raising(original)), read_x, original

    def read(p, c, model):
        raise original

    return scripted(), read, original


@pytest.mark.parametrize("where", ["solve", "get_x"])
@pytest.mark.parametrize("name", ["highs", "couenne"])
def test_ctrl_c_leaves_the_call(scripted, tmp_path, where, name):
    fake, read, original = interrupting(where, scripted)
    with pytest.raises(KeyboardInterrupt) as caught:
        run(int_model(), {"time_limit": 60, "PoolSolutions": 3}, name, read)
    assert caught.value is not original and caught.value.args == ()
    assert len(fake.solves) == 1 and os.listdir(tmp_path) == []
    assert not os.path.lexists(getattr(fake.opt, "options_folder", tmp_path / "none"))


def run_folder_of(fake, tmp_path):
    """The one private folder every solve of the call ran in, never the working folder."""
    (folder,) = {s["folder"] for s in fake.solves}
    assert folder.is_absolute() and folder != tmp_path and not os.path.lexists(folder)
    return folder


def test_couenne_sees_each_limit_in_its_own_folder(scripted, tmp_path):
    fake = scripted(*counting(3))
    run(int_model(), {"time_limit": 60, "PoolSolutions": 3}, "couenne")
    texts = [b"time_limit %s\nmax_cpu_time %s\n" % (t, t) for t in (b"30.0", b"15.0", b"10.0")]
    assert [s["couenne.opt"] for s in fake.solves] == texts
    run_folder_of(fake, tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("where", ["solve", "get_x"])
def test_ctrl_c_leaves_the_users_file_alone(scripted, user_options, where):
    _, read, _ = interrupting(where, scripted)
    with pytest.raises(KeyboardInterrupt):
        run(int_model(), {"time_limit": 60, "PoolSolutions": 3}, "couenne", read)
    assert unchanged(user_options)


@pytest.mark.parametrize("ending", ["normal", "failed solve", "exit request"])
def test_the_users_file_is_never_read_nor_written(scripted, user_options, tmp_path, shown, ending):
    steps = {"normal": counting(2), "failed solve": [raising(RuntimeError("boom"))],
             "exit request": [raising(SystemExit(3))]}[ending]
    fake = scripted(*steps)
    if ending == "exit request":
        with pytest.raises(SystemExit):
            run(int_model(), {"time_limit": 60, "PoolSolutions": 2}, "couenne")
    else:
        run(int_model(), {"time_limit": 60, "PoolSolutions": 2}, "couenne")
    assert fake.solves[0]["couenne.opt"] == b"time_limit 30.0\nmax_cpu_time 30.0\n"
    run_folder_of(fake, tmp_path)
    assert unchanged(user_options) and os.listdir(tmp_path) == ["couenne.opt"]


@pytest.mark.parametrize("kind", ["link", "folder"])
def test_whatever_is_called_couenne_opt_in_the_working_folder_stays(scripted, tmp_path, tmp_path_factory, kind):
    outside = tmp_path_factory.mktemp("elsewhere") / "shared.opt"
    outside.write_bytes(b"not yours\n")
    named = tmp_path / "couenne.opt"
    named.symlink_to(outside) if kind == "link" else named.mkdir()
    fake = scripted(*counting(2))
    run(int_model(), {"time_limit": 60, "PoolSolutions": 2}, "couenne")
    assert fake.solves[1]["couenne.opt"] == b"time_limit 15.0\nmax_cpu_time 15.0\n"
    assert outside.read_bytes() == b"not yours\n"
    if kind == "link":
        assert named.is_symlink() and os.readlink(named) == str(outside)
    else:
        assert os.listdir(named) == []


def test_the_program_runs_in_the_private_folder(scripted, monkeypatch):
    """Pyomo's program runner starts Couenne in the folder its command names."""
    fake = scripted(*counting(1))
    make_opt = solver.SolverFactory

    def with_command_line(name, **kwargs):
        opt = make_opt(name, **kwargs)
        opt.create_command_line = lambda executable, problem_files: {"cmd": [executable, *problem_files]}
        return opt

    monkeypatch.setattr(solver, "SolverFactory", with_command_line)
    run(int_model(), {"time_limit": 60}, "couenne")
    command = fake.opt.create_command_line("couenne", ["problem.nl"])
    assert command == {"cmd": ["couenne", "problem.nl"], "cwd": str(fake.solves[0]["folder"])}


def test_a_missing_time_limit_is_named(scripted, tmp_path, reported):
    fake = scripted()
    with reported(TIME_LIMIT_REFUSED + "no 'time_limit' in 'solver_params'"):
        run(int_model(), {"PoolSolutions": 2}, "couenne")
    assert fake.made == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("limit", ["30", "30\nmax_iter 1", True, float("nan"), 0, -5, np.float64("inf")], ids=repr)
@pytest.mark.parametrize("name", ["couenne", "ipopt"])
def test_bad_time_limits_are_refused_before_any_solve(scripted, tmp_path, reported, user_options, name, limit):
    fake = scripted()
    model = int_model()
    before = components(model)
    with reported(TIME_LIMIT_REFUSED + repr(limit)):
        run(model, {"time_limit": limit, "PoolSolutions": 2}, name)
    assert fake.made == [] and unchanged(user_options) and components(model) == before


@pytest.mark.parametrize("limit, written", [(np.int64(30), b"30"), (np.float32(7.5), b"7.5"), (1e308, b"1e+20")],
                         ids=repr)
def test_numpy_and_huge_limits(scripted, limit, written):
    fake = scripted(*counting(1))
    run(int_model(), {"time_limit": limit}, "couenne")
    assert fake.solves[0]["couenne.opt"] == b"time_limit %s\nmax_cpu_time %s\n" % (written, written)


# ---------------------------------------------------------------- a real program that is stopped mid-solve


@pytest.fixture
def held(tmp_path):
    """Starts HeldSolve children in tmp_path / "work", which holds the user's
    couenne.opt, all with tmp_path / "tmp" as their temporary folder (each
    under a command prefix when one is given); every child and stand-in is
    released and reaped at the end."""
    work = tmp_path / "work"
    work.mkdir()
    (work / "couenne.opt").write_bytes(USER_FILE)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    started = []

    def start(limit, name, prefix=()):
        run = HeldSolve(tmp_path, work, limit, name, temporary, prefix)
        started.append(run)
        return run

    start.work = work
    start.temporary = temporary
    yield start
    for run in started:
        run.release()
        run.close()


def only_the_users_file(work):
    return os.listdir(work) == ["couenne.opt"] and (work / "couenne.opt").read_bytes() == USER_FILE


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_solve_stopped_by_a_signal_leaves_the_users_file(held, signal_number):
    run = held(30, "only")
    folder, options = run.report()
    assert folder != held.work and options == "time_limit 30 max_cpu_time 30 "
    run.child.send_signal(signal_number)
    assert run.child.wait() == -signal_number
    assert only_the_users_file(held.work)


def test_two_processes_in_one_folder_keep_their_own_limits(held):
    first, second = held(30, "first"), held(45, "second")
    (first_folder, first_options), (second_folder, second_options) = first.report(), second.report()
    assert first_options == "time_limit 30 max_cpu_time 30 "
    assert second_options == "time_limit 45 max_cpu_time 45 "
    assert len({first_folder, second_folder, held.work}) == 3
    # Neither solve took the other's folder for one left behind.
    assert first_folder.is_dir() and second_folder.is_dir()
    for run in (first, second):
        run.release()
        out, err = run.child.communicate()
        assert out == "(False, [])\n" and "The couenne solver failed" in err
    assert only_the_users_file(held.work)
    assert not os.path.lexists(first_folder) and not os.path.lexists(second_folder)


def test_the_program_and_its_files_stay_in_the_private_folder(held):
    run = held(30, "only")
    folder, _ = run.report()
    assert folder.parent == held.temporary and folder.name.startswith(f"tovarin-solve-{run.child.pid}-")
    assert run.problem.parent == folder and run.problem.suffix == ".nl" and run.problem.is_file()
    run.release()
    assert run.child.wait() == 0 and run.program_ended()
    assert os.listdir(held.temporary) == [] and only_the_users_file(held.work)


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_killed_solve_leaves_nothing_running_and_the_next_solve_clears_its_folder(held, signal_number):
    for round_number in range(8):
        run = held(30, f"killed-{round_number}")
        folder, _ = run.report()
        # What an earlier killed solve left behind is gone by now.
        assert os.listdir(held.temporary) == [folder.name]
        run.child.send_signal(signal_number)
        assert run.child.wait() == -signal_number
        assert run.program_ended() and run.problem.is_file()
    last = held(30, "next")
    last.report()
    last.release()
    assert last.child.wait() == 0 and last.program_ended()
    assert os.listdir(held.temporary) == [] and only_the_users_file(held.work)


def start_ticks(pid):
    """When the process started, as the kernel counts it (field 22 of its stat)."""
    return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])


def test_a_solve_removes_only_the_folders_whose_owner_has_ended(scripted, tmp_path_factory, monkeypatch):
    import subprocess
    import sys
    import tempfile

    temporary = tmp_path_factory.mktemp("temporary")
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    ended = subprocess.Popen([sys.executable, "-c", "input()"], stdin=subprocess.PIPE)
    ended_start = start_ticks(ended.pid)
    ended.communicate(b"\n")
    me, my_start = os.getpid(), start_ticks(os.getpid())
    gone = {f"tovarin-solve-{ended.pid}-{ended_start}-ended", f"tovarin-solve-{me}-{my_start + 1}-idreused"}
    kept = {f"tovarin-solve-{me}-{my_start}-running", f"tovarin-solve-{me}-x-startunknown",
            f"tovarin-solved-{ended.pid}-{ended_start}-othername", f"tovarin-solve-{ended.pid}-malformed",
            f"tovarin-solve-0-{ended_start}-nopid"}
    for name in gone | kept:
        (temporary / name).mkdir()
        (temporary / name / "problem.pyomo.nl").write_text("")
    outside = tmp_path_factory.mktemp("outside")
    (outside / "yours").write_text("")
    links = {f"tovarin-solve-{ended.pid}-{ended_start}-link", f"tovarin-solve-{ended.pid}-{ended_start}-file"}
    (temporary / f"tovarin-solve-{ended.pid}-{ended_start}-link").symlink_to(outside)
    (temporary / f"tovarin-solve-{ended.pid}-{ended_start}-file").write_text("")
    scripted(*counting(1))
    assert len(run(int_model(), {"time_limit": 60}, "couenne")[1]) == 1
    assert set(os.listdir(temporary)) == kept | links and os.listdir(outside) == ["yours"]


def ended_owner():
    """The "<pid>-<start ticks>" of a process that has ended."""
    ended = subprocess.Popen([sys.executable, "-c", "input()"], stdin=subprocess.PIPE)
    started = start_ticks(ended.pid)
    ended.communicate(b"\n")
    return f"{ended.pid}-{started}"


def boot_id():
    return pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip().replace("-", "")


def pid_namespace():
    return os.stat("/proc/self/ns/pid").st_ino


def here():
    """The "<boot>-<pid namespace>" of a run folder's name made on this host
    in this pid namespace (that of the tests and of their child interpreters)."""
    return f"{boot_id()}-{pid_namespace()}"


def another_host():
    """The "<boot>-<pid namespace>" of another host's process whose pid
    namespace is numbered as this one's."""
    other_boot = format(int(boot_id(), 16) ^ 1, "032x")
    return f"{other_boot}-{pid_namespace()}"


def another_namespace():
    return f"{boot_id()}-{pid_namespace() + 1}"


@pytest.fixture
def nested():
    """Makes folders one inside the other: nested(top, depth, leaf) makes
    `depth` of them in `top`, going by descriptors (a path that deep is longer
    than any path the system takes), and a file `leaf` in the deepest, and
    returns the descriptor of the deepest, which the caller closes. What is
    left of them at the end is taken apart a level at a time: a recursive
    removal (pytest's own, of old temporary folders) would fail on it."""
    tops = []

    def make(top, depth, leaf):
        tops.append(top)
        here = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(depth):
            os.mkdir("d", dir_fd=here)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=here)
            os.close(here)
            here = below
        os.close(os.open(leaf, os.O_WRONLY | os.O_CREAT, dir_fd=here))
        return here

    yield make
    fresh = (f"unnested-{number}" for number in itertools.count())
    for top in tops:
        # Every folder below the top's folders is lifted into the top, also
        # those that a removal stopped halfway had moved about.
        waiting = [entry.path for entry in os.scandir(top) if entry.is_dir(follow_symlinks=False)] \
            if top.is_dir() else []
        while waiting:
            for entry in list(os.scandir(waiting.pop())):
                if entry.is_dir(follow_symlinks=False):
                    lifted = top / next(fresh)
                    os.rename(entry.path, lifted)
                    waiting.append(lifted)


def test_a_stale_folder_of_any_depth_is_removed_by_the_next_solves(scripted, tmp_path_factory, monkeypatch,
                                                                   nested):
    temporary, outside = tmp_path_factory.mktemp("temporary"), tmp_path_factory.mktemp("outside")
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    (outside / "yours").write_text("")
    stale = temporary / f"tovarin-solve-{ended_owner()}-deep"
    stale.mkdir()
    deepest = nested(stale, 5000, "problem.pyomo.nl")
    try:
        # A link at the bottom goes as a link: what it points at stays.
        os.symlink(outside, "link", dir_fd=deepest)
    finally:
        os.close(deepest)
    scripted()
    # A sweep takes a share of its solve's limit: a folder too deep for one
    # goes over the next ones, each on from where the last one stopped.
    for _ in range(5000):
        assert len(run(int_model(), {"time_limit": 60}, "couenne")[1]) == 1
        if not os.listdir(temporary):
            break
    assert os.listdir(temporary) == [] and os.listdir(outside) == ["yours"]


# A child interpreter that solves with the scripted Couenne, each solve
# bounded by `limit` seconds, until its temporary folder is empty: it prints
# the number of solutions of each solve, then "gone". The solves' clock is
# the real one, or with `frozen` one that never moves (only the sweep's own
# deadline runs then).
DEEP_LEFTOVER_SOLVES = """
import os, sys, tempfile
sys.path.insert(0, {tests!r})
import pyomo.environ as pyo
import tovarin.optimization.Solver.solver as solver
from solver_doubles import FakeClock, FakeFactory, solution
if {frozen}:
    solver.time = FakeClock()
temporary = tempfile.gettempdir()
solver.SolverFactory = FakeFactory(default=solution(x=1, y=0))
# Each sweep removes some levels at least, whatever the machine's speed.
for _ in range({depth}):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 9))
    m.y = pyo.Var(bounds=(0, 1))
    m.o = pyo.Objective(expr=m.x + m.y, sense=pyo.maximize)
    print(len(solver.solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None),
                                       {{"time_limit": {limit}}})[1]), flush=True)
    if not os.listdir(temporary):
        print("gone")
        break
"""


def solves_with_a_deep_leftover(temporary, nested, depth, limit, frozen):
    """Leaves a folder `depth` levels deep, of an owner that has ended, in
    `temporary`, and runs DEEP_LEFTOVER_SOLVES there: the solutions of each
    solve, as printed."""
    stale = temporary / f"tovarin-solve-{ended_owner()}-{here()}-deep"
    stale.mkdir(parents=True)
    os.close(nested(stale, depth, "problem.pyomo.nl"))
    code = DEEP_LEFTOVER_SOLVES.format(tests=str(pathlib.Path(__file__).parent), depth=depth, limit=limit,
                                       frozen=frozen)
    done = run_python(code, env={**os.environ, "TMPDIR": str(temporary)})
    assert done.returncode == 0 and done.stderr == "", done.stderr
    *solves, last = done.stdout.splitlines()
    assert last == "gone" and os.listdir(temporary) == [], done.stdout
    return solves


def test_a_deep_leftover_never_takes_the_time_of_the_solve(tmp_path, nested):
    """On the real clock, the sweep stops at its deadline and every solve
    finds its solution, until the folder is gone. The limit leaves room for
    a machine many times slower than a developer's: how a sweep without a
    bound ate the solve's time shows with the clock held still below. In
    fresh child processes, each with a folder of its own."""
    for round_number in range(2):
        solves = solves_with_a_deep_leftover(tmp_path / f"tmp-{round_number}", nested, 10000, 40, False)
        assert set(solves) == {"1"}


def test_a_leftover_removed_in_part_is_finished_by_the_next_sweeps(tmp_path, nested):
    """With no time for the sweep, each one still removes some of the
    leftover and leaves the rest under its name: the next sweeps go on from
    there, with no long descent to where the last one stopped, until it is
    gone."""
    solves = solves_with_a_deep_leftover(tmp_path, nested, 2000, 0.0001, True)
    assert set(solves) == {"1"} and len(solves) > 1


# However short the limit, and the sweep's share of it, a solve's own folder
# goes whole.
@pytest.mark.parametrize("limit", [60, 0.0001])
def test_a_run_folder_filled_to_any_depth_is_removed_at_the_end_of_its_solve(scripted, tmp_path_factory,
                                                                            monkeypatch, nested, limit):
    temporary = tmp_path_factory.mktemp("temporary")
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))

    def fill_deep(model):
        # As a program that leaves a deep tree of files behind would.
        (folder,) = os.listdir(temporary)
        os.close(nested(temporary / folder, 5000, "solution.sol"))
        return solution(x=1, y=0)(model)

    scripted(fill_deep)
    assert len(run(int_model(), {"time_limit": limit}, "couenne")[1]) == 1
    assert os.listdir(temporary) == []


# A child interpreter that solves with the scripted Couenne (no program), so
# that a solve succeeds whatever the libc doubles it runs with.
SCRIPTED_CHILD_SOLVES = """
import sys
sys.path.insert(0, {tests!r})
import pyomo.environ as pyo
import tovarin.optimization.Solver.solver as solver
from solver_doubles import FakeClock, FakeFactory, solution
clock = FakeClock()
solver.time = clock
solver.SolverFactory = FakeFactory(default=solution(x=1, y=0), clock=clock)
for _ in range({solves}):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 9))
    m.y = pyo.Var(bounds=(0, 1))
    m.o = pyo.Objective(expr=m.x + m.y, sense=pyo.maximize)
    print(len(solver.solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None),
                                       {{"time_limit": 60}})[1]))
"""


def scripted_child_solves(temporary, libc_doubles, solves, **doubles):
    """Runs `solves` scripted solves in a child interpreter with `temporary`
    as its temporary folder and the libc doubles set as `doubles` says."""
    code = SCRIPTED_CHILD_SOLVES.format(tests=str(pathlib.Path(__file__).parent), solves=solves)
    env = {**os.environ, "TMPDIR": str(temporary), "LD_PRELOAD": str(libc_doubles), **doubles}
    return run_python(code, env=env)


def test_a_folder_that_cannot_be_removed_stays_with_one_line_and_the_solves_go_on(tmp_path, libc_doubles):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    stale = temporary / f"tovarin-solve-{ended_owner()}-stuck"
    (stale / "stuck").mkdir(parents=True)
    (stale / "stuck" / "problem.pyomo.nl").write_text("")
    (stale / "gone.sol").write_text("")
    done = scripted_child_solves(temporary, libc_doubles, 2, TOVARIN_UNLINK_REFUSED="stuck")
    assert done.returncode == 0 and done.stdout == "1\n1\n", done.stderr
    assert done.stderr == (f"The run folder '{stale}' of a solver program could not be removed ('stuck': "
                           f"{os.strerror(errno.EPERM)}); it stays.\n")
    # Removed up to what could not be; the solves' own folders are gone.
    assert os.listdir(temporary) == [stale.name] and os.listdir(stale) == ["stuck"]


@pytest.mark.parametrize("error", ["ENOLCK", "EBADF"])
def test_where_the_temporary_folder_keeps_no_locks_solves_run_unheld(tmp_path, libc_doubles, error):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    stale = temporary / f"tovarin-solve-{ended_owner()}-{here()}-ended"
    running = temporary / f"tovarin-solve-{os.getpid()}-{start_ticks(os.getpid())}-{here()}-running"
    for folder in (stale, running):
        folder.mkdir()
        (folder / "problem.pyomo.nl").write_text("")
    done = scripted_child_solves(temporary, libc_doubles, 2, TOVARIN_FLOCK_ERRNO=str(getattr(errno, error)))
    assert done.returncode == 0 and done.stdout == "1\n1\n", done.stderr
    # One line for the whole process; the owner checks alone decide what the
    # sweep removes.
    assert done.stderr == (f"The temporary folder '{temporary}' keeps no locks ({os.strerror(getattr(errno, error))}), "
                           "so the run folders of solver programs there are not held.\n")
    assert os.listdir(temporary) == [running.name]


def test_where_nothing_locks_only_the_folders_of_owners_checked_here_go(tmp_path, libc_doubles):
    """Without holds, /proc decides: it tells of an owner only on this host
    and in this pid namespace. An owner elsewhere (another host sharing the
    folder, a container) or one an earlier version named without saying
    where it ran may be running: its folder stays."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    ended = ended_owner()
    me = f"{os.getpid()}-{start_ticks(os.getpid())}"
    gone = {f"tovarin-solve-{ended}-{here()}-ended"}
    kept = {f"tovarin-solve-{me}-{here()}-running", f"tovarin-solve-{ended}-{another_host()}-otherhost",
            f"tovarin-solve-{ended}-{another_namespace()}-othernamespace", f"tovarin-solve-{ended}-earlier",
            f"tovarin-solve-{ended}-x-{pid_namespace()}-bootunknown", f"tovarin-solve-{ended}-{boot_id()}-x-nsunknown"}
    for name in gone | kept:
        (temporary / name).mkdir()
        (temporary / name / "problem.pyomo.nl").write_text("")
    done = scripted_child_solves(temporary, libc_doubles, 2, TOVARIN_FLOCK_ERRNO=str(errno.ENOLCK))
    assert done.returncode == 0 and done.stdout == "1\n1\n", done.stderr
    assert set(os.listdir(temporary)) == kept


def test_where_locks_work_the_hold_alone_keeps_a_folder_of_an_owner_elsewhere(scripted, tmp_path_factory,
                                                                               monkeypatch):
    """A pid from elsewhere names no process here, or another one: only the
    owner's hold tells that it runs. A folder no one holds goes, whatever
    process has its owner's pid here; the held one stays."""
    import fcntl

    temporary = tmp_path_factory.mktemp("temporary")
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    me = f"{os.getpid()}-{start_ticks(os.getpid())}"
    gone = {f"tovarin-solve-{me}-{another_host()}-unheld", f"tovarin-solve-{me}-{another_namespace()}-unheld",
            f"tovarin-solve-{ended_owner()}-{here()}-ended"}
    held = {f"tovarin-solve-{ended_owner()}-{another_host()}-held",
            f"tovarin-solve-{ended_owner()}-{another_namespace()}-held"}
    kept = held | {f"tovarin-solve-{me}-{here()}-running"}
    for name in gone | kept:
        (temporary / name).mkdir()
        (temporary / name / "problem.pyomo.nl").write_text("")
    holds = [os.open(temporary / name, os.O_RDONLY | os.O_DIRECTORY) for name in held]
    try:
        for fd in holds:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        scripted(*counting(1))
        assert len(run(int_model(), {"time_limit": 60}, "couenne")[1]) == 1
    finally:
        for fd in holds:
            os.close(fd)
    assert set(os.listdir(temporary)) == kept


def test_where_nothing_locks_and_the_pid_namespace_is_unknown_the_owner_check_decides_with_one_line(
        tmp_path, libc_doubles):
    """A process that cannot tell where its pids belong cannot tell an owner
    elsewhere from one here: the sweep goes by the owner check, as before
    names told where their owner ran, and says so once."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    ended = ended_owner()
    me = f"{os.getpid()}-{start_ticks(os.getpid())}"
    gone = {f"tovarin-solve-{ended}-{here()}-ended", f"tovarin-solve-{ended}-{another_host()}-otherhost",
            f"tovarin-solve-{ended}-earlier"}
    kept = {f"tovarin-solve-{me}-{here()}-running", f"tovarin-solve-{me}-running"}
    for name in gone | kept:
        (temporary / name).mkdir()
    done = scripted_child_solves(temporary, libc_doubles, 2, TOVARIN_FLOCK_ERRNO=str(errno.ENOLCK),
                                 TOVARIN_HIDDEN_PATH="/proc/self/ns/pid")
    assert done.returncode == 0 and done.stdout == "1\n1\n", done.stderr
    assert done.stderr.splitlines() == [
        f"The boot and pid namespace of this process cannot be read, so a run folder of a solver program in "
        f"'{temporary}', which keeps no locks, is removed once its owner's pid looks ended here, even an owner's "
        "on another host.",
        f"The temporary folder '{temporary}' keeps no locks ({os.strerror(errno.ENOLCK)}), so the run folders of "
        "solver programs there are not held."]
    assert set(os.listdir(temporary)) == kept


@pytest.mark.parametrize("stale", [False, True], ids=["own folder", "stale folder"])
def test_a_hold_interrupted_by_signals_is_taken_again(tmp_path, libc_doubles, stale):
    """The first holds fail with EINTR: the solve's own folder, or the stale
    folder that the sweep takes first, is held all the same, and nothing is
    said."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    if stale:
        (temporary / f"tovarin-solve-{ended_owner()}-{here()}-ended").mkdir()
    done = scripted_child_solves(temporary, libc_doubles, 2, TOVARIN_FLOCK_ERRNO=str(errno.EINTR),
                                 TOVARIN_FLOCK_FAILURES="3")
    assert done.returncode == 0 and done.stdout == "1\n1\n" and done.stderr == "", done.stderr
    assert os.listdir(temporary) == []


@pytest.mark.parametrize("error", ["ENOMEM", "EIO", "EPERM", "EINTR"])
def test_a_hold_that_keeps_failing_leaves_the_solves_unheld_with_one_line(tmp_path, libc_doubles, error):
    """Every hold fails (signal after signal, for EINTR): the solves go on in
    unheld folders, said once, and a stale folder that could not be taken
    stays."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    stale = temporary / f"tovarin-solve-{ended_owner()}-{here()}-ended"
    stale.mkdir()
    number = getattr(errno, error)
    done = scripted_child_solves(temporary, libc_doubles, 2, TOVARIN_FLOCK_ERRNO=str(number))
    assert done.returncode == 0 and done.stdout == "1\n1\n", done.stderr
    assert done.stderr == (f"A run folder of a solver program in '{temporary}' could not be held "
                           f"({os.strerror(number)}), so it goes unheld.\n")
    assert os.listdir(temporary) == [stale.name]


@pytest.fixture
def other_pid_namespace():
    """The command prefix that runs a program as pid 1 of a pid namespace of
    its own (with its own /proc), ended with the prefix's own process."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None:
        pytest.skip("a pid namespace of its own needs root and the unshare program")
    prefix = [unshare, "--pid", "--fork", "--mount-proc", "--kill-child"]
    if subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip("this machine gives no pid namespace of its own")
    return prefix


def test_a_solve_in_another_pid_namespace_keeps_its_folder_while_it_runs(held, scripted, monkeypatch,
                                                                         other_pid_namespace):
    """Its folder is named after pid 1, which in this namespace is another
    process: a sweep from here takes its owner for ended, and only the
    owner's hold keeps the folder. A killed owner lets go, and the next solve
    clears its folder."""
    monkeypatch.setattr(tempfile, "tempdir", str(held.temporary))
    for round_number in range(6):
        elsewhere = held(30, f"elsewhere-{round_number}", other_pid_namespace)
        folder, _ = elsewhere.report()
        assert folder.name.startswith("tovarin-solve-1-")
        # What the owner killed in the round before left is gone by now.
        assert os.listdir(held.temporary) == [folder.name]
        scripted(*counting(1))
        assert len(run(int_model(), {"time_limit": 60}, "couenne")[1]) == 1
        assert os.listdir(held.temporary) == [folder.name] and elsewhere.problem.is_file()
        if round_number % 2:
            # The owner, as this namespace numbers it: unshare's one child.
            # unshare reaps it, and then ends, only once it has ended
            # entirely (every thread): its hold is gone by then.
            (owner,) = child_pids(elsewhere.child.pid)
            os.kill(owner, signal.SIGKILL)
            elsewhere.child.wait()
            assert elsewhere.program_ended()
        else:
            elsewhere.release()
            out, err = elsewhere.child.communicate()
            assert out == "(False, [])\n" and "The couenne solver failed" in err
            assert elsewhere.program_ended() and not os.path.lexists(folder)
    scripted(*counting(1))
    run(int_model(), {"time_limit": 60}, "couenne")
    assert os.listdir(held.temporary) == []


# A child interpreter whose libraries would leave a mark from every child
# process that runs Python between fork and exec: the at-fork handlers run
# only there.
AT_FORK_MARK = """
import os
marks = os.open({marks!r}, os.O_WRONLY | os.O_APPEND)
os.register_at_fork(after_in_child=lambda: os.write(marks, b"an at-fork handler ran\\n"))
"""


def test_a_solver_program_starts_without_python_between_fork_and_exec(tmp_path):
    programs, log, marks = tmp_path / "bin", tmp_path / "standin.log", tmp_path / "marks"
    write_standin(programs / "couenne")
    marks.write_text("")
    env = dict(os.environ, PATH=f"{programs}{os.pathsep}{os.environ['PATH']}", TOVARIN_STANDIN_LOG=str(log))
    done = run_python(AT_FORK_MARK.format(marks=str(marks)) + CHILD_SOLVE.format(limit=30), env=env, cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == "(False, [])\n", done.stderr
    # The program ran, once, on the problem file.
    (ran,) = log.read_text().splitlines()
    assert ran.split()[:1] == [str(programs / "couenne")] and ".nl" in ran
    assert marks.read_text() == ""


TIED_START = INSTALLED / "tied_start"


def tied_start(parent, *command, **kwargs):
    """Runs `command` through tied_start with `parent` as the parent it
    checks; returns the completed run and what it reported."""
    reader, writer = os.pipe()
    try:
        done = subprocess.run([str(TIED_START), str(parent), str(writer), "-", *command], pass_fds=(writer,),
                              capture_output=True, text=True, **kwargs)
        os.close(writer)
        writer = None
        os.set_blocking(reader, False)
        return done, os.read(reader, 64)
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)


def folders_in(tmp_path, *names):
    made = {name: tmp_path / name for name in names}
    for folder in made.values():
        folder.mkdir()
    return made


@pytest.mark.parametrize("path, program, errno_name", [
    ("{bin}", "missing-program", "ENOENT"),
    ("{bin}", "{bin}/missing-program", "ENOENT"),
    ("{bin}", "{bin}/not-executable", "EACCES"),
    # The first failure other than a missing file counts, as subprocess has it.
    ("{empty}:{bin}:{other}", "not-executable", "EACCES"),
])
def test_tied_start_reports_a_program_it_cannot_run(tmp_path, path, program, errno_name):
    folders = {name: str(folder) for name, folder in folders_in(tmp_path, "bin", "empty", "other").items()}
    write_standin(tmp_path / "bin" / "not-executable", mode=0o644)
    done, report = tied_start(os.getpid(), program.format(**folders), env={"PATH": path.format(**folders)})
    assert done.returncode == 127 and report == struct.pack("i", getattr(errno, errno_name))


def test_tied_start_runs_the_first_program_it_can_on_path_and_reports_nothing(tmp_path):
    folders = folders_in(tmp_path, "empty", "not-executable", "bin")
    write_standin(folders["not-executable"] / "scip", mode=0o644)
    write_standin(folders["bin"] / "scip")
    log = tmp_path / "standin.log"
    env = {"PATH": ":".join(str(folder) for folder in folders.values()), "TOVARIN_STANDIN_LOG": str(log)}
    done, report = tied_start(os.getpid(), "scip", "problem.nl", "-AMPL", env=env)
    # It ran (its pid reported), ended by itself, and exited with status 0.
    started, pid, ending, status = struct.unpack("iiii", report)
    assert (done.returncode, started, ending, status) == (0, 0, 0, 0) and pid > 0
    assert log.read_text() == f"{folders['bin'] / 'scip'} problem.nl -AMPL\n"


def test_tied_start_runs_nothing_once_its_parent_has_gone(tmp_path):
    log = tmp_path / "standin.log"
    write_standin(tmp_path / "scip")
    # No process has pid 0: the parent it is told of is not its parent.
    done, report = tied_start(0, str(tmp_path / "scip"), env={"TOVARIN_STANDIN_LOG": str(log)})
    assert (done.returncode, report) == (4, b"") and not log.exists()


# ---------------------------------------------------------------- cut components


def test_cuts_are_numbered_in_order(scripted):
    scripted(*counting(3))
    model = int_model()
    run(model, {"time_limit": 60, "PoolSolutions": 3})
    assert added(model) == ["_nogood_0", "___d_0", "___z_0", "_nogood_1", "___d_1", "___z_1", "_nogood_2",
                            "___d_2", "___z_2"]
    assert list(model.___d_0) == [0] and model.___d_0[0].domain is pyo.NonNegativeReals
    assert list(model.___z_0) == [0] and model.___z_0[0].domain is pyo.Binary


def test_a_users_nogood_constraint_shifts_the_numbers(scripted):
    scripted(*counting(2))
    model = int_model()
    model._nogood_user = pyo.Constraint(expr=model.x <= 9)
    run(model, {"time_limit": 60, "PoolSolutions": 2})
    assert cut_names(model) == ["_nogood_user", "_nogood_1", "_nogood_2"]


def test_a_model_without_integers_gives_one_solution(scripted, shown):
    fake = scripted(default=solution(y=0.5))
    model = pyo.ConcreteModel()
    model.y = pyo.Var(bounds=(0, 1))
    model.o = pyo.Objective(expr=model.y)
    _, solutions, _ = run(model, {"time_limit": 60, "PoolSolutions": 3}, get_x=lambda p, c, m: ({"y": 0.5}, None))
    assert solutions == [({"y": 0.5}, None, 0.5)] and len(fake.solves) == 1
    assert added(model) == [] and shown() == ""


def test_an_unbounded_integer_ends_with_a_warning(scripted, shown):
    fake = scripted(*counting(3))
    model = int_model()
    model.n = pyo.Var(domain=pyo.NonNegativeIntegers)
    model.n.set_value(0)
    _, solutions, _ = run(model, {"time_limit": 60, "PoolSolutions": 3})
    assert len(solutions) == 1 and len(fake.solves) == 1
    assert shown() == UNBOUNDED.format("n") and added(model) == []


def test_fixed_integers_stay_out_of_the_cut_and_pinned_ones_in(scripted):
    scripted(solution(b=1, f=2, pinned=0))
    model = pyo.ConcreteModel()
    model.b = pyo.Var(domain=pyo.Binary)
    model.f = pyo.Var(domain=pyo.Integers, bounds=(0, 5))
    model.f.fix(2)
    model.pinned = pyo.Var(domain=pyo.Integers, bounds=(0, 0))
    model.o = pyo.Objective(expr=model.b + model.f + model.pinned)
    run(model, {"time_limit": 60, "PoolSolutions": 2}, get_x=lambda p, c, m: ({"b": 1}, None))
    (cut,) = model._nogood_0.values()
    assert {v.name for v in identify_variables(cut.body)} == {"b", "pinned"}
    assert list(model.___d_0) == [0, 1] and not hasattr(model, "___z_0")
    # 1 - b + pinned >= 1 forbids b = 1, pinned = 0.
    assert pyo.value(cut.lower) == 1 or pyo.value(cut.upper) is None


# ---------------------------------------------------------------- sound cuts on real solvers

SOLVERS = ["highs", "scip"]


@pytest.fixture
def real(path_of):
    """Real solvers; no developer's program may stand in for the SCIP library."""
    path_of("empty")


def real_run(model, name, pool, get_x, time_limit=10):
    return solver.solve_pyomo_model({}, {}, model, name, get_x, {"time_limit": time_limit, "PoolSolutions": pool})


def infeasible_with(model, fixed):
    """Whether the model admits no solution once the given values are fixed."""
    for var, value in fixed.items():
        model.find_component(var).fix(value)
    try:
        result = SolverFactory("highs").solve(model, load_solutions=False)
        return result.solver.termination_condition == TerminationCondition.infeasible
    finally:
        for var in fixed:
            model.find_component(var).unfix()


@pytest.mark.parametrize("name", SOLVERS)
def test_knapsack_gives_its_five_best(real, name):
    model = knapsack()
    optimal, solutions, _ = real_run(model, name, 5, get_x_knapsack)
    assert optimal is True and [s[2] for s in solutions] == [219, 208, 203, 202, 201]
    assert len({s[0]["x"] for s in solutions}) == 5
    for x, _, _ in solutions:
        assert infeasible_with(model, {f"x[{i}]": v for i, v in enumerate(x["x"])})


def general_model():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
    m.y = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
    m.c = pyo.Constraint(expr=m.x + m.y <= 4)
    m.o = pyo.Objective(expr=3 * m.x + 2 * m.y, sense=pyo.maximize)
    return m


def mixed_model():
    m = pyo.ConcreteModel()
    m.b = pyo.Var(domain=pyo.Binary)
    m.x = pyo.Var(domain=pyo.Integers, bounds=(-2, 3))
    m.c = pyo.Constraint(expr=2 * m.b + m.x <= 3)
    m.o = pyo.Objective(expr=5 * m.b + 2 * m.x, sense=pyo.maximize)
    return m


def read_all(names):
    return lambda p, c, m: ({n: round(pyo.value(m.find_component(n))) for n in names}, None)


def best_values(names, ranges, feasible, value, count):
    found = []
    for values in itertools.product(*ranges):
        point = dict(zip(names, values))
        if feasible(point):
            found.append(value(point))
    return sorted(found, reverse=True)[:count]


CASES = {
    "general": (general_model, ["x", "y"], [range(4), range(4)], lambda p: p["x"] + p["y"] <= 4,
                lambda p: 3 * p["x"] + 2 * p["y"]),
    "mixed": (mixed_model, ["b", "x"], [range(2), range(-2, 4)], lambda p: 2 * p["b"] + p["x"] <= 3,
              lambda p: 5 * p["b"] + 2 * p["x"]),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", SOLVERS)
def test_integer_cuts_give_the_best_distinct_assignments(real, name, case):
    build, names, ranges, feasible, value = CASES[case]
    model = build()
    _, solutions, _ = real_run(model, name, 4, read_all(names))
    points = [s[0] for s in solutions]
    assert len({tuple(p.values()) for p in points}) == 4
    assert [s[2] for s in solutions] == best_values(names, ranges, feasible, value, 4)
    assert all(s[2] == value(s[0]) for s in solutions)
    for point in points:
        assert infeasible_with(model, point)


@pytest.mark.parametrize("name", SOLVERS)
def test_a_second_call_brings_only_new_assignments(real, name):
    model = general_model()
    first = real_run(model, name, 3, read_all(["x", "y"]))[1]
    second = real_run(model, name, 3, read_all(["x", "y"]))[1]
    seen = {tuple(s[0].values()) for s in first}
    assert len(second) == 3 and not seen & {tuple(s[0].values()) for s in second}
    assert [s[2] for s in first + second] == best_values(*CASES["general"][1:], 6)
    assert cut_names(model) == [f"_nogood_{k}" for k in range(6)]


@pytest.mark.parametrize("bounds", [(0, 2), (-1, 1), (2, 5)])
@pytest.mark.parametrize("name", SOLVERS)
def test_the_deviation_of_a_general_integer_is_exact(real, name, bounds):
    low, high = bounds
    for target in range(low, high + 1):
        model = pyo.ConcreteModel()
        model.v = pyo.Var(domain=pyo.Integers, bounds=bounds)
        model.o = pyo.Objective(expr=model.v)
        model.pin = pyo.Constraint(expr=model.v == target)
        _, solutions, _ = real_run(model, name, 2, read_all(["v"]))
        assert solutions == [({"v": target}, None, target)]
        model.pin.deactivate()
        model.o.deactivate()
        # Without the row that asks for a change, d shows how far it can reach.
        rows = list(model._nogood_0.values())
        assert len(rows) == 3
        rows[-1].deactivate()
        model.deviation = pyo.Objective(expr=model.___d_0[0], sense=pyo.maximize)
        for v in range(low, high + 1):
            model.v.fix(v)
            SolverFactory("highs").solve(model)
            assert pyo.value(model.___d_0[0]) == pytest.approx(abs(v - target), abs=1e-6)


@pytest.mark.parametrize("name, reason", [("highs", "termination condition: infeasible"),
                                          ("scip", "termination condition: infeasible")])
def test_an_infeasible_model_says_so(real, shown, name, reason):
    model = knapsack()
    model.impossible = pyo.Constraint(expr=model.x[0] + model.x[1] >= 3)
    optimal, solutions, t = real_run(model, name, 3, get_x_knapsack)
    assert (optimal, solutions) == (False, []) and isinstance(t, float)
    assert shown() == NOTHING.format(name, reason)


@pytest.mark.parametrize("name, reason", [("highs", "termination condition: infeasibleOrUnbounded"),
                                          ("scip", "termination condition: unbounded")])
def test_an_unbounded_model_says_so(real, shown, name, reason):
    model = pyo.ConcreteModel()
    model.n = pyo.Var(domain=pyo.Integers)
    model.o = pyo.Objective(expr=model.n)
    assert real_run(model, name, 2, read_all(["n"]))[:2] == (False, [])
    assert shown() == NOTHING.format(name, reason)


# ---------------------------------------------------------------- a nonconvex MINLP


def minlp():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 4))
    m.y = pyo.Var(bounds=(-3, 3))
    m.c = pyo.Constraint(expr=m.x - m.y <= 5)
    m.o = pyo.Objective(expr=m.x * m.y - 1.9 * m.x + m.y)
    return m


def test_scip_walks_a_nonconvex_minlp(real):
    _, solutions, _ = real_run(minlp(), "scip", 5, lambda p, c, m: ({"x": round(pyo.value(m.x))}, None))
    assert [s[0]["x"] for s in solutions] == [3, 2, 4, 1, 0]
    values = [s[2] for s in solutions]
    assert values[:4] == pytest.approx([-13.7, -12.8, -12.6, -7.9], abs=1e-6)
    assert values[4] == -3 and type(values[4]) is int


def test_highs_refuses_products_with_integers(real, reported):
    with reported("The highs solver cannot take products of variables in a model with integer variables; of the "
                  "installed solvers, gurobi (within its licence's limits) and scip can."):
        real_run(minlp(), "highs", 5, lambda p, c, m: ({"x": 0}, None))


def binary_quadratic():
    m = pyo.ConcreteModel()
    m.b = pyo.Var(range(3), domain=pyo.Binary)
    m.o = pyo.Objective(expr=m.b[0] * m.b[1] - m.b[2] + m.b[1] * m.b[2], sense=pyo.maximize)
    return m


@pytest.mark.parametrize("extra, what", [
    (lambda m: None, "products of variables in a model with integer variables"),
    (lambda m: setattr(m, "q", pyo.Constraint(expr=m.b[0] * m.b[1] <= 1)), "quadratic constraints"),
    (lambda m: setattr(m, "e", pyo.Constraint(expr=pyo.exp(m.b[0]) <= 3)), "nonlinear expressions"),
], ids=["objective", "constraint", "nonlinear"])
def test_highs_says_what_it_cannot_take(real, reported, extra, what):
    model = binary_quadratic()
    extra(model)
    can = "scip" if what == "nonlinear expressions" else "gurobi (within its licence's limits) and scip"
    with reported(f"The highs solver cannot take {what}; of the installed solvers, {can} can."):
        real_run(model, "highs", 2, read_all(["b[0]"]))


def test_highs_takes_a_convex_quadratic_over_continuous_variables(real, shown):
    model = pyo.ConcreteModel()
    model.y = pyo.Var(bounds=(-3, 3))
    model.o = pyo.Objective(expr=(model.y - 1) ** 2)
    optimal, solutions, _ = real_run(model, "highs", 1, lambda p, c, m: ({"y": pyo.value(m.y)}, None))
    assert optimal is True and solutions[0][0]["y"] == pytest.approx(1) and shown() == ""
