"""Doubles for the solver front: a scripted solver factory, a clock, a
persistent Gurobi object, stand-in solver programs and small models."""

import errno
import os
import pathlib
import shutil
import types

import pyomo.environ as pyo
import pytest
from pyomo.common import Executable
from pyomo.opt import SolverStatus, TerminationCondition

import tovarin.optimization.Solver.solver as solver

INSTALLED = pathlib.Path(solver.__file__).parent
SYSTEM_FOLDERS = ("Linux", "MAC", "Windows")
LEAF_FOLDERS = ("Linux/coin", "Linux/scip/bin", "MAC/coin", "MAC/scip", "Windows/coin", "Windows/scip/bin")
PROGRAM_NAMES = ("couenne", "bonmin", "ipopt", "scip", "scipampl")
LIMIT_OPTIONS = ("time_limit", "limits/time", "max_cpu_time")
SUPPORT = "support@tovarin.invalid"

VALUES = [13, 9, 21, 12, 36, 33, 35, 29, 18, 11, 36, 6]
WEIGHTS = [15, 16, 3, 17, 11, 10, 6, 13, 3, 3, 3, 20]


# ---------------------------------------------------------------- models


def knapsack():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(12), domain=pyo.Binary)
    m.c = pyo.Constraint(expr=sum(WEIGHTS[i] * m.x[i] for i in range(12)) <= 60)
    m.o = pyo.Objective(expr=sum(VALUES[i] * m.x[i] for i in range(12)), sense=pyo.maximize)
    return m


def small_model():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
    m.y = pyo.Var(bounds=(0, 1))
    m.c = pyo.Constraint(expr=m.x + m.y <= 3)
    m.o = pyo.Objective(expr=m.x + m.y, sense=pyo.maximize)
    return m


def components(model):
    """Names and kinds of a model's components, to show nothing was added."""
    return [(c.name, c.ctype.__name__) for c in model.component_objects()]


def get_x_values(p, c, model):
    """Every variable of the model by name, rounded."""
    return {v.name: round(pyo.value(v)) for v in model.component_data_objects(pyo.Var) if not v.name.startswith("___")}, None


def get_x_knapsack(p, c, model, opt=None):
    if opt is None:
        return {"x": tuple(round(pyo.value(model.x[i])) for i in range(12))}, None
    to_gurobi = opt._pyomo_var_to_solver_var_map
    return {"x": tuple(round(to_gurobi[opt._pyomo_model.x[i]].Xn) for i in range(12))}, None


# ---------------------------------------------------------------- fake clock and factory


class FakeClock:
    def __init__(self, now=100.0):
        self.now = now

    def perf_counter(self):
        return self.now


def results(status=SolverStatus.ok, termination=TerminationCondition.optimal):
    return types.SimpleNamespace(solver=types.SimpleNamespace(status=status, termination_condition=termination))


def solution(status=SolverStatus.ok, termination=TerminationCondition.optimal, **values):
    """A scripted solve: loads the values (by component name) and reports."""

    def step(model):
        for name, value in values.items():
            model.find_component(name).set_value(value, skip_validation=True)
        return results(status, termination)

    return step


def raising(exc):
    def step(model):
        raise exc

    return step


class FakeOpt:
    def __init__(self, factory, name, kwargs):
        self.factory, self.name, self.kwargs = factory, name, kwargs
        self.options = {}
        self.solves = []

    def available(self, exception_flag=False):
        return self.factory.available.get(self.name, True)

    def _limit(self):
        for key in LIMIT_OPTIONS:
            if key in self.options:
                return float(self.options[key])
        return 0.0

    def solve(self, model, tee=False):
        # Couenne's option file lies where its program would run.
        folder = pathlib.Path(getattr(self, "options_folder", "."))
        opts = folder / "couenne.opt"
        self.solves.append(
            {"options": dict(self.options), "couenne.opt": opts.read_bytes() if opts.is_file() else None,
             "folder": folder}
        )
        self.factory.solves.append(self.solves[-1])
        duration = self.factory.duration
        if self.factory.clock is not None:
            self.factory.clock.now += self._limit() if duration is None else duration
        steps = self.factory.steps
        step = steps.pop(0) if steps else self.factory.default
        return step(model)


class FakeFactory:
    """Records (name, kwargs) of every call; its solver objects run the
    scripted steps in order, then the default step."""

    def __init__(self, steps=(), default=None, clock=None, duration=None, available=None, setup=0.0):
        self.calls = []
        self.made = []
        self.solves = []
        self.steps = list(steps)
        self.default = default or solution()
        self.clock = clock
        self.duration = duration
        self.available = dict(available or {})
        self.setup = setup

    def __call__(self, name, **kwargs):
        self.calls.append((name, kwargs))
        if self.clock is not None:
            self.clock.now += self.setup
        opt = FakeOpt(self, name, kwargs)
        self.made.append(opt)
        return opt

    @property
    def opt(self):
        return self.made[-1]

    def limits(self):
        """The time limit each solve was given, whichever option holds it."""
        out = []
        for solve in self.solves:
            found = [solve["options"][k] for k in LIMIT_OPTIONS if k in solve["options"]]
            out.append(found[0] if found else None)
        return out


# ---------------------------------------------------------------- fake persistent Gurobi


class FakeParams:
    def __init__(self, model):
        object.__setattr__(self, "_model", model)

    def __setattr__(self, name, value):
        self._model.calls.append(("Params." + name, value))
        if name == "SolutionNumber":
            self._model.number = value


class FakeGurobiModel:
    def __init__(self, status=2, pool=(42.0,), callbacks=3):
        self.Status = status
        self.pool = list(pool)
        self.number = 0
        self.calls = []
        self.callbacks = callbacks
        self.Params = FakeParams(self)

    @property
    def SolCount(self):
        return len(self.pool)

    @property
    def ObjVal(self):
        self.calls.append(("ObjVal",))
        return self.pool[0]

    @property
    def PoolObjVal(self):
        self.calls.append(("PoolObjVal", self.number))
        return self.pool[self.number]

    def getAttr(self, attr):
        self.calls.append(("getAttr", attr))
        return self.pool[self.number]

    def setParam(self, name, value):
        self.calls.append(("setParam", name, value))
        if name == "SolutionNumber":
            self.number = value

    def terminate(self):
        self.calls.append(("terminate",))

    def optimize(self, cb=None):
        self.calls.append(("optimize", cb))
        for where in range(self.callbacks):
            cb(self, where)


class FakePersistent:
    def __init__(self, gurobi_model, results_=None, is_available=True):
        self.options = {}
        self._solver_model = gurobi_model
        self._results = results_ or results()
        self.is_available = is_available
        self.calls = []

    def available(self, exception_flag=True):
        return self.is_available

    def set_instance(self, model):
        self.calls.append(("set_instance", model))
        self._pyomo_model = model

    def solve(self, tee=False):
        self.calls.append(("solve", tee))
        return self._results

    def get_model_attr(self, name):
        return getattr(self._solver_model, name)

    def close(self):
        self.calls.append(("close",))


# ---------------------------------------------------------------- solver folders and stand-in programs

STANDIN = """#!/bin/sh
case "$1" in -v|-version|--version) echo "{title} 9.9.9"; exit 0;; esac
echo "$0 $*" >> "$TOVARIN_STANDIN_LOG"
exit 0
"""


# A Couenne stand-in that holds its solve open: it says where it runs, what
# option file it finds there and which problem file it was given, then waits
# until its gate is opened. The gate is opened read-write first, so that the
# test can always release it once the report has come; the stand-in holds
# the write end of its "alive" pipe for as long as it runs.
BLOCKING_COUENNE = """#!/bin/sh
case "$1" in -v|-version|--version) echo "Couenne 9.9.9"; exit 0;; esac
exec 3<>"$TOVARIN_STANDIN_GATE"
exec 4>"$TOVARIN_STANDIN_ALIVE"
printf '%s|%s|%s\\n' "$PWD" "$(tr '\\n' ' ' < couenne.opt)" "$1" > "$TOVARIN_STANDIN_REPORT"
read go <&3
exit 0
"""

CHILD_SOLVE = """
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
print(solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": {limit}}})[:2])
"""


class HeldSolve:
    """A child interpreter solving with the blocking Couenne stand-in in
    `work`, with `temporary` as its temporary folder, started under the
    command `prefix` when one is given; report() waits for the stand-in to
    run and gives its folder and the option text it found (and keeps the
    problem file it was given as `problem`), release() lets it end,
    program_ended() waits until the stand-in has ended, however it ends."""

    def __init__(self, folder, work, limit, name, temporary, prefix=()):
        import subprocess
        import sys

        self.report_path, self.gate_path = folder / f"{name}.report", folder / f"{name}.gate"
        self.alive_path = folder / f"{name}.alive"
        os.mkfifo(self.report_path)
        os.mkfifo(self.gate_path)
        os.mkfifo(self.alive_path)
        # Open before the child starts: the stand-in's report never waits.
        self.report_fd = os.open(self.report_path, os.O_RDONLY | os.O_NONBLOCK)
        self.alive_fd = os.open(self.alive_path, os.O_RDONLY | os.O_NONBLOCK)
        self.problem = None
        programs = folder / "bin"
        if not (programs / "couenne").exists():
            write_standin(programs / "couenne")
            (programs / "couenne").write_text(BLOCKING_COUENNE)
        env = dict(os.environ, PATH=f"{programs}{os.pathsep}{os.environ['PATH']}", TMPDIR=str(temporary),
                   TOVARIN_STANDIN_REPORT=str(self.report_path), TOVARIN_STANDIN_GATE=str(self.gate_path),
                   TOVARIN_STANDIN_ALIVE=str(self.alive_path))
        self.child = subprocess.Popen([*prefix, sys.executable, "-c", CHILD_SOLVE.format(limit=limit)], cwd=work,
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def report(self):
        import select

        from conftest import HANG_SECONDS

        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.report_fd, self.child.stdout], [], [], HANG_SECONDS)
            assert self.report_fd in ready, f"no report from the stand-in: {self.child.communicate()}"
            line += os.read(self.report_fd, 4096)
        where, text, problem = line.decode().rstrip("\n").split("|")
        self.problem = pathlib.Path(problem)
        return pathlib.Path(where), text

    def program_ended(self):
        """Waits until the stand-in, which has reported, no longer runs."""
        import select

        from conftest import HANG_SECONDS

        while True:
            ready, _, _ = select.select([self.alive_fd], [], [], HANG_SECONDS)
            assert ready, "the stand-in program still runs"
            if os.read(self.alive_fd, 4096) == b"":
                return True

    def release(self):
        try:
            gate = os.open(self.gate_path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            # No reader: the stand-in has ended, or never got as far.
            assert e.errno == errno.ENXIO
            return
        os.write(gate, b"go\n")
        os.close(gate)

    def close(self):
        os.close(self.report_fd)
        os.close(self.alive_fd)
        if self.child.poll() is None:
            self.child.kill()
        self.child.communicate()


def copy_layout(tmp_path, monkeypatch):
    """The installed solver folders copied into tmp_path, with the module
    pointed at them; returns the copy's folder."""
    here = tmp_path / "package"
    here.mkdir()
    for name in SYSTEM_FOLDERS:
        shutil.copytree(INSTALLED / name, here / name)
    monkeypatch.setattr(solver, "__file__", str(here / "solver.so"))
    return here


def write_standin(path, mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    name = path.name.split(".")[0]
    path.write_text(STANDIN.format(title=name.capitalize()))
    os.chmod(path, mode)
    return path


def add_standins(here, mode=0o644):
    """Stand-in programs in the Linux folders of the copied layout."""
    for name in ("bonmin", "cbc", "couenne", "ipopt"):
        write_standin(here / "Linux" / "coin" / name, mode)
    write_standin(here / "Linux" / "scip" / "bin" / "scip", mode)


def rehash_programs():
    for name in PROGRAM_NAMES:
        Executable(name).rehash()


@pytest.fixture
def path_of(tmp_path):
    """Sets PATH to the given folders (made afresh) for the test; Pyomo's
    program lookups are refreshed on the way in and out."""
    saved = os.environ["PATH"]

    def use(*names):
        folders = [tmp_path / n for n in names]
        for f in folders:
            f.mkdir(exist_ok=True)
        os.environ["PATH"] = os.pathsep.join(map(str, folders))
        rehash_programs()
        return folders

    yield use
    os.environ["PATH"] = saved
    rehash_programs()


@pytest.fixture
def no_programs(tmp_path, monkeypatch, path_of):
    """No solver program anywhere: the solver folders hold only their
    README.txt, PATH is one empty folder, and the working folder is new and
    empty; returns the working folder."""
    copy_layout(tmp_path, monkeypatch)
    path_of("empty")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


def mode(path):
    return os.lstat(path).st_mode & 0o7777
