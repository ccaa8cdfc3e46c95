import logging
import os
import pathlib
import re
import sys
import textwrap
import types

import numpy as np
import pyomo.environ as pyo
import pytest

import tovarin.optimization.Solver.solver as solver
from conftest import run_python
from solver_doubles import (
    INSTALLED,
    LEAF_FOLDERS,
    SUPPORT,
    FakeFactory,
    add_standins,
    components,
    copy_layout,
    mode,
    no_programs,
    path_of,
    rehash_programs,
    small_model,
    write_standin,
)

LINUX = ["gurobi", "scip", "tovarin", "highs", "couenne", "bonmin", "ipopt"]
DARWIN = ["gurobi", "scip", "tovarin", "highs"]
TIME_LIMIT_REFUSED = "'time_limit' must be a finite int or float greater than 0, but got "


class OsProbe(types.ModuleType):
    """The os module with another family name: patching os.name itself
    would turn pathlib's paths into Windows paths."""

    def __init__(self, name):
        super().__init__("os")
        self.name = name

    def __getattr__(self, attr):
        return getattr(os, attr)


def on_system(monkeypatch, system, machine="x86_64", family="posix", platform_string="linux"):
    monkeypatch.setattr(solver.platform, "system", lambda: system)
    monkeypatch.setattr(solver.platform, "machine", lambda: machine)
    monkeypatch.setattr(solver, "os", OsProbe(family))
    monkeypatch.setattr(sys, "platform", platform_string)


SYSTEMS = {
    "Linux": dict(system="Linux", machine="x86_64", family="posix", platform_string="linux"),
    "Windows": dict(system="Windows", machine="AMD64", family="nt", platform_string="win32"),
    "MAC": dict(system="Darwin", machine="arm64", family="posix", platform_string="darwin"),
}
SCIP_PROGRAM = {"Linux": "Linux/scip/bin/scip", "Windows": "Windows/scip/bin/scip.exe", "MAC": "MAC/scip/scip"}


@pytest.fixture
def layout(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return copy_layout(tmp_path, monkeypatch)


@pytest.fixture
def programs_log(tmp_path, monkeypatch):
    log = tmp_path / "ran.log"
    monkeypatch.setenv("TOVARIN_STANDIN_LOG", str(log))
    return log


def none_read(p, c, model):
    return None, None


# ---------------------------------------------------------------- module load

IMPORTED = {
    "time": "time",
    "os": "os",
    "platform": "platform",
    "stat": "stat",
    "logging": "logging",
    "traceback": "traceback",
    "pyo": "pyomo.environ",
    "gurobipy": "gurobipy",
}


@pytest.mark.parametrize("name, module", IMPORTED.items())
def test_module_binds_its_imports(name, module):
    assert getattr(solver, name) is sys.modules[module]


def test_module_binds_names_from_other_modules():
    import gurobipy
    import pyomo.opt

    import tovarin.utils.utils as utils

    assert solver.Path is pathlib.Path
    assert solver.GRB is gurobipy.GRB
    for name in ("SolverFactory", "SolverStatus", "TerminationCondition"):
        assert getattr(solver, name) is getattr(pyomo.opt, name)
    assert solver.error is utils.error and solver.warning is utils.warning
    for name in ("get_allowed_solvers", "_pick_os_dir_and_suffix", "_ensure_executable", "_set_time_limit",
                 "solve_pyomo_model"):
        assert callable(getattr(solver, name))


def test_catalogue_holds_three_separate_lists():
    table = solver._SOLVERS_BY_OS
    assert list(table) == ["Windows", "Linux", "Darwin"]
    assert table["Windows"] == table["Linux"] == LINUX and table["Darwin"] == DARWIN
    assert len({id(v) for v in table.values()}) == 3


def test_loading_imports_gurobipy_but_not_pyscipopt():
    done = run_python(
        "import sys, tovarin; assert 'pyscipopt' not in sys.modules\n"
        "import tovarin.optimization.Solver.solver\n"
        "print('gurobipy' in sys.modules, 'pyscipopt' in sys.modules)"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True False\n"


# ---------------------------------------------------------------- get_allowed_solvers


@pytest.mark.parametrize("system, expected", [("Windows", LINUX), ("Linux", LINUX), ("Darwin", DARWIN)])
def test_allowed_solvers_per_system(monkeypatch, system, expected):
    monkeypatch.setattr(solver.platform, "system", lambda: system)
    assert solver.get_allowed_solvers() == expected


def test_allowed_solvers_refuses_an_unknown_system(monkeypatch):
    monkeypatch.setattr(solver.platform, "system", lambda: "FreeBSD")
    with pytest.raises(NotImplementedError, match="^Unsupported operating system: FreeBSD$"):
        solver.get_allowed_solvers()


def test_allowed_solvers_is_the_table_itself(monkeypatch):
    monkeypatch.setattr(solver.platform, "system", lambda: "Linux")
    monkeypatch.setitem(solver._SOLVERS_BY_OS, "Linux", list(LINUX))
    first = solver.get_allowed_solvers()
    assert first is solver._SOLVERS_BY_OS["Linux"]
    first.append("mine")
    assert solver.get_allowed_solvers()[-1] == "mine"


def test_allowed_solvers_ignores_the_processor(monkeypatch):
    monkeypatch.setattr(solver.platform, "system", lambda: "Linux")
    monkeypatch.setattr(solver.platform, "machine", lambda: "aarch64")
    assert solver.get_allowed_solvers() is solver._SOLVERS_BY_OS["Linux"]


# ---------------------------------------------------------------- _pick_os_dir_and_suffix


@pytest.mark.parametrize(
    "system, machine, expected",
    [("Windows", "AMD64", ("Windows", ".exe")), ("Darwin", "arm64", ("MAC", "")), ("Linux", "x86_64", ("Linux", ""))],
)
def test_pick_os_dir_and_suffix(monkeypatch, system, machine, expected):
    monkeypatch.setattr(solver.platform, "system", lambda: system)
    monkeypatch.setattr(solver.platform, "machine", lambda: machine)
    assert solver._pick_os_dir_and_suffix() == expected


def test_pick_refuses_an_unknown_system(monkeypatch):
    monkeypatch.setattr(solver.platform, "system", lambda: "Java")
    monkeypatch.setattr(solver.platform, "machine", lambda: "x")
    with pytest.raises(RuntimeError, match="^Unsupported OS: Java$"):
        solver._pick_os_dir_and_suffix()


@pytest.mark.parametrize("machine", ["aarch64", "armv7l", "ARM64"])
def test_linux_arm_ends_the_process(machine):
    code = textwrap.dedent(
        f"""
        import platform
        platform.system = lambda: "Linux"
        platform.machine = lambda: {machine!r}
        from tovarin.optimization.Solver.solver import _pick_os_dir_and_suffix
        _pick_os_dir_and_suffix()
        print("not reached")
        """
    )
    done = run_python(code)
    assert done.returncode == 1
    assert done.stderr == "tovarin is currently not compiled for Linux ARM\n"
    assert "not reached" not in done.stdout


def test_linux_arm_ends_the_process_even_for_highs():
    code = (
        "import platform, pyomo.environ as pyo; platform.machine = lambda: 'aarch64'\n"
        "from tovarin.optimization.Solver.solver import solve_pyomo_model\n"
        "solve_pyomo_model({}, {}, pyo.ConcreteModel(), 'highs', None, {'time_limit': 1}); print('not reached')"
    )
    done = run_python(code)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "tovarin is currently not compiled for Linux ARM\n"


# ---------------------------------------------------------------- _ensure_executable


@pytest.mark.parametrize("before, after", [(0o644, 0o755), (0o600, 0o711), (0o700, 0o700)])
@pytest.mark.parametrize("as_path", [False, True])
def test_ensure_executable_repairs_programs_of_the_layout(layout, before, after, as_path):
    program = write_standin(layout / "Linux" / "coin" / "ipopt", before)
    solver._ensure_executable(program if as_path else str(program))
    assert mode(program) == after


def test_ensure_executable_ignores_a_missing_file(layout):
    assert solver._ensure_executable(layout / "Linux" / "coin" / "ipopt") is None
    assert not (layout / "Linux" / "coin" / "ipopt").exists()


def test_ensure_executable_leaves_files_outside_the_layout(layout, tmp_path):
    outside = write_standin(tmp_path / "mine" / "ipopt", 0o644)
    solver._ensure_executable(outside)
    assert mode(outside) == 0o644


def test_ensure_executable_leaves_a_link_to_a_file_outside(layout, tmp_path):
    outside = write_standin(tmp_path / "mine" / "ipopt", 0o644)
    link = layout / "Linux" / "coin" / "ipopt"
    link.symlink_to(outside)
    solver._ensure_executable(link)
    assert mode(outside) == 0o644 and link.is_symlink()


def test_ensure_executable_leaves_a_folder(layout):
    folder = layout / "Linux" / "coin" / "ipopt"
    folder.mkdir(mode=0o644)
    os.chmod(folder, 0o644)
    solver._ensure_executable(folder)
    assert mode(folder) == 0o644


# ---------------------------------------------------------------- _set_time_limit


def opt_object():
    return types.SimpleNamespace(options={})


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_couenne_limit_sets_options_in_order_and_writes_the_file(in_tmp):
    opt = opt_object()
    solver._set_time_limit(opt, "couenne", 7.5)
    assert list(opt.options.items()) == [("bonmin.time_limit", 7.5), ("max_cpu_time", 7.5)]
    assert (in_tmp / "couenne.opt").read_bytes() == b"time_limit 7.5\nmax_cpu_time 7.5\n"


@pytest.mark.parametrize("limit, text", [(30, b"30"), (30.0, b"30.0"), (1e16, b"1e+16"), (np.float64(2.5), b"2.5")])
def test_couenne_file_holds_the_number_as_python_prints_it(in_tmp, limit, text):
    solver._set_time_limit(opt_object(), "couenne", limit)
    assert (in_tmp / "couenne.opt").read_bytes() == b"time_limit " + text + b"\nmax_cpu_time " + text + b"\n"


def test_couenne_file_goes_to_the_objects_own_folder(in_tmp, tmp_path_factory):
    opt = opt_object()
    opt.options_folder = str(tmp_path_factory.mktemp("run"))
    solver._set_time_limit(opt, "couenne", 30)
    assert os.listdir(in_tmp) == []
    assert (pathlib.Path(opt.options_folder) / "couenne.opt").read_bytes() == b"time_limit 30\nmax_cpu_time 30\n"


def test_a_second_couenne_call_overwrites(in_tmp):
    opt = opt_object()
    solver._set_time_limit(opt, "couenne", 30)
    solver._set_time_limit(opt, "couenne", 7.5)
    assert opt.options == {"bonmin.time_limit": 7.5, "max_cpu_time": 7.5}
    assert (in_tmp / "couenne.opt").read_bytes() == b"time_limit 7.5\nmax_cpu_time 7.5\n"


def test_couenne_file_replaces_a_link_instead_of_writing_through_it(in_tmp, tmp_path_factory):
    outside = tmp_path_factory.mktemp("elsewhere") / "target"
    outside.write_bytes(b"keep me\n")
    (in_tmp / "couenne.opt").symlink_to(outside)
    solver._set_time_limit(opt_object(), "couenne", 30)
    assert outside.read_bytes() == b"keep me\n"
    assert not (in_tmp / "couenne.opt").is_symlink()
    assert (in_tmp / "couenne.opt").read_bytes() == b"time_limit 30\nmax_cpu_time 30\n"


BIG = int("123456789012345")


@pytest.mark.parametrize(
    "name, limit, expected",
    [
        ("bonmin", 30, {"bonmin.time_limit": 30, "max_cpu_time": 30}),
        ("highs", BIG, {"time_limit": BIG}),
        ("scip", 7.5, {"limits/time": 7.5}),
        ("ipopt", 30, {"max_cpu_time": "30"}),
        ("ipopt", 1e16, {"max_cpu_time": "1e+16"}),
        ("gurobi", 30, {}),
        ("scip", 1e308, {"limits/time": 1e20}),
        ("highs", 10**400, {"time_limit": 1e20}),
        ("ipopt", np.int64(30), {"max_cpu_time": "30"}),
        ("highs", np.float32(2.5), {"time_limit": 2.5}),
    ],
    ids=repr,
)
def test_time_limit_options(in_tmp, name, limit, expected):
    opt = opt_object()
    solver._set_time_limit(opt, name, limit)
    assert opt.options == expected
    assert list(opt.options) == list(expected)
    assert all(type(v) in (int, float, str) for v in opt.options.values())
    if limit is BIG:
        assert opt.options["time_limit"] is limit
    assert not (in_tmp / "couenne.opt").exists()


BAD_LIMITS = ["30", "30\nmax_iter 1", True, None, float("nan"), float("inf"), 0, -5, np.int64(0), np.float32("nan")]


@pytest.mark.parametrize("limit", BAD_LIMITS, ids=repr)
@pytest.mark.parametrize("name", ["couenne", "ipopt", "highs", "gurobi"])
def test_bad_time_limits_are_refused_before_anything_is_set(in_tmp, reported, name, limit):
    opt = opt_object()
    with reported(TIME_LIMIT_REFUSED + repr(limit)):
        solver._set_time_limit(opt, name, limit)
    assert opt.options == {} and not os.path.lexists(in_tmp / "couenne.opt")


# ---------------------------------------------------------------- the solver object (fake factory)


@pytest.fixture
def fake(monkeypatch):
    factory = FakeFactory()
    monkeypatch.setattr(solver, "SolverFactory", factory)
    return factory


def solve(name, model=None):
    return solver.solve_pyomo_model({}, {}, model or small_model(), name, none_read, {"time_limit": 5})


def coin_modes(layout, system="Linux"):
    return {n: mode(layout / system / "coin" / n) for n in ("bonmin", "cbc", "couenne", "ipopt")}


def test_linux_ipopt_uses_its_program_and_repairs_the_coin_folder(layout, fake, monkeypatch):
    on_system(monkeypatch, **SYSTEMS["Linux"])
    add_standins(layout)
    solve("ipopt")
    assert fake.calls == [("ipopt", {"executable": str(layout / "Linux" / "coin" / "ipopt")})]
    assert coin_modes(layout) == dict.fromkeys(("bonmin", "cbc", "couenne", "ipopt"), 0o755)
    assert mode(layout / "Linux" / "scip" / "bin" / "scip") == 0o644


def test_linux_scip_uses_its_program_and_repairs_it(layout, fake, monkeypatch):
    on_system(monkeypatch, **SYSTEMS["Linux"])
    add_standins(layout)
    solve("scip")
    program = layout / "Linux" / "scip" / "bin" / "scip"
    assert fake.calls == [("scip", {"executable": str(program)})]
    assert mode(program) == 0o755
    assert coin_modes(layout) == dict.fromkeys(("bonmin", "cbc", "couenne", "ipopt"), 0o644)


def test_a_missing_program_leaves_the_search_to_pyomo(layout, fake, monkeypatch):
    on_system(monkeypatch, **SYSTEMS["Linux"])
    add_standins(layout)
    (layout / "Linux" / "coin" / "couenne").unlink()
    solve("couenne")
    assert fake.calls == [("couenne", {})]


def test_highs_looks_at_no_folder(layout, fake, monkeypatch):
    on_system(monkeypatch, **SYSTEMS["Linux"])
    add_standins(layout)
    solve("highs")
    assert fake.calls == [("highs", {})]
    assert coin_modes(layout) == dict.fromkeys(("bonmin", "cbc", "couenne", "ipopt"), 0o644)
    assert mode(layout / "Linux" / "scip" / "bin" / "scip") == 0o644


def test_windows_scip_program_gets_no_chmod(layout, fake, monkeypatch):
    on_system(monkeypatch, **SYSTEMS["Windows"])
    program = write_standin(layout / "Windows" / "scip" / "bin" / "scip.exe", 0o644)
    coin = write_standin(layout / "Windows" / "coin" / "ipopt.exe", 0o644)
    solve("scip")
    solve("ipopt")
    assert fake.calls == [("scip", {"executable": str(program)}), ("ipopt", {"executable": str(coin)})]
    assert mode(program) == mode(coin) == 0o644


def test_macos_repairs_the_scip_program_but_not_the_coin_folder(layout, fake, monkeypatch):
    on_system(monkeypatch, **SYSTEMS["MAC"])
    program = write_standin(layout / "MAC" / "scip" / "scip", 0o644)
    coin = write_standin(layout / "MAC" / "coin" / "ipopt", 0o644)
    solve("scip")
    solve("ipopt")
    assert fake.calls == [("scip", {"executable": str(program)}), ("ipopt", {"executable": str(coin)})]
    assert mode(program) == 0o755 and mode(coin) == 0o644


def test_an_unavailable_solver_is_reported(layout, fake, monkeypatch, reported, tmp_path):
    on_system(monkeypatch, **SYSTEMS["Linux"])
    fake.available["ipopt"] = False
    model = small_model()
    before = components(model)
    with reported(f"Solver ipopt not available [Linux]. Please contact {SUPPORT}"):
        solve("ipopt", model)
    assert fake.opt.options == {} and fake.solves == []
    assert components(model) == before and not (tmp_path / "couenne.opt").exists()


# ---------------------------------------------------------------- the choice of SCIP


@pytest.fixture
def recorded(monkeypatch, fake):
    """One list of the solver-object calls and _ensure_executable calls, in order."""
    events = []
    real_ensure = solver._ensure_executable

    def factory(name, **kwargs):
        events.append(("factory", name, kwargs))
        return fake(name, **kwargs)

    def ensure(path):
        events.append(("ensure", str(path)))
        return real_ensure(path)

    monkeypatch.setattr(solver, "SolverFactory", factory)
    monkeypatch.setattr(solver, "_ensure_executable", ensure)
    return events


@pytest.mark.parametrize("system", SYSTEMS)
def test_scip_program_in_the_layout_is_taken(layout, recorded, monkeypatch, system):
    on_system(monkeypatch, **SYSTEMS[system])
    program = write_standin(layout / SCIP_PROGRAM[system])
    solve("scip")
    ensured = [] if system == "Windows" else [("ensure", str(program))]
    assert recorded == ensured + [("factory", "scip", {"executable": str(program)})]


@pytest.mark.parametrize("system", SYSTEMS)
def test_scip_on_path_is_taken_when_the_layout_has_none(layout, recorded, fake, monkeypatch, system):
    on_system(monkeypatch, **SYSTEMS[system])
    solve("scip")
    ensured = [] if system == "Windows" else [("ensure", str(layout / SCIP_PROGRAM[system]))]
    assert recorded == ensured + [("factory", "scip", {})]


@pytest.mark.parametrize("system", SYSTEMS)
def test_scip_runs_in_process_without_any_program(layout, recorded, fake, monkeypatch, system):
    on_system(monkeypatch, **SYSTEMS[system])
    fake.available["scip"] = False
    solve("scip")
    ensured = [] if system == "Windows" else [("ensure", str(layout / SCIP_PROGRAM[system]))]
    assert recorded == ensured + [("factory", "scip", {}), ("factory", "scip_direct", {})]
    assert fake.opt.name == "scip_direct" and len(fake.solves) == 1


@pytest.mark.parametrize("system", SYSTEMS)
def test_scip_unavailable_in_process_too_is_reported(layout, recorded, fake, monkeypatch, reported, system):
    on_system(monkeypatch, **SYSTEMS[system])
    fake.available.update(scip=False, scip_direct=False)
    with reported(f"Solver scip not available [{system}]. Please contact {SUPPORT}"):
        solve("scip")
    assert [o.options for o in fake.made] == [{}, {"display/verblevel": 0, "misc/catchctrlc": False}] and fake.solves == []


# Every name the front serves but Gurobi (its own route) is solved by the
# solver it names, never on another solver's branch; the served list is read
# from the front's own refusal of a name it does not serve.
def served_names():
    with pytest.raises(Exception) as refused:
        solver.solve_pyomo_model({}, {}, small_model(), "no such solver", none_read, {"time_limit": 5})
    return re.findall(r"'(\w+)'", str(refused.value.__notes__[0]).split("The solvers are", 1)[1])


def test_each_served_name_is_solved_by_the_solver_it_names(layout, fake, capsys):
    names = served_names()
    assert names[0] == "gurobi" and len(names) > 3
    for name in names[1:]:
        fake.calls.clear()
        solve(name)
        assert fake.calls[0][0] == name, (name, fake.calls)


# ---------------------------------------------------------------- real Pyomo with stand-in programs


# The stand-in writes no solution file, which Pyomo then fails to read.
STANDIN_FAILED = (r"The scip solver failed \(ApplicationError: Solver \(scip\) wrote no solution: exit status 0, "
                  r"nothing on stderr\); no solution is returned\.\n")
IPOPT_NOTHING = ("The ipopt solver failed (ApplicationError: Solver (ipopt) wrote no solution: exit status 0, "
                 "nothing on stderr); no solution is returned.\n")


def ran(log):
    return log.read_text().splitlines() if log.exists() else []


def test_ipopt_program_of_the_layout_runs(layout, programs_log, path_of, shown):
    path_of("empty")
    add_standins(layout, 0o755)
    optimal, solutions, t = solve("ipopt")
    assert (optimal, solutions) == (False, []) and isinstance(t, float)
    assert [line.split()[0] for line in ran(programs_log)] == [str(layout / "Linux" / "coin" / "ipopt")]
    assert shown() == IPOPT_NOTHING


def test_ipopt_program_on_path_runs(layout, programs_log, path_of, shown):
    (bin_folder,) = path_of("bin")
    write_standin(bin_folder / "ipopt")
    rehash_programs()
    optimal, solutions, _ = solve("ipopt")
    assert (optimal, solutions) == (False, [])
    assert [line.split()[0] for line in ran(programs_log)] == [str(bin_folder / "ipopt")]
    assert shown() == IPOPT_NOTHING


def test_ipopt_without_any_program_is_reported(no_programs, reported):
    with reported(f"Solver ipopt not available [Linux]. Please contact {SUPPORT}"):
        solve("ipopt")


def test_scip_program_of_the_layout_runs_instead_of_the_library(layout, programs_log, path_of, shown):
    path_of("empty")
    add_standins(layout, 0o755)
    optimal, solutions, _ = solve("scip")
    assert (optimal, solutions) == (False, [])
    (line,) = ran(programs_log)
    assert line.split()[0] == str(layout / "Linux" / "scip" / "bin" / "scip") and "-AMPL" in line.split()
    assert re.fullmatch(STANDIN_FAILED, shown())


@pytest.mark.parametrize("program", ["scip", "scipampl"])
def test_scip_program_on_path_runs_instead_of_the_library(layout, programs_log, path_of, shown, program):
    (bin_folder,) = path_of("bin")
    write_standin(bin_folder / program)
    rehash_programs()
    assert solve("scip")[:2] == (False, [])
    assert [line.split()[0] for line in ran(programs_log)] == [str(bin_folder / program)]
    assert re.fullmatch(STANDIN_FAILED, shown())


# ---------------------------------------------------------------- real solvers, no program anywhere


@pytest.mark.parametrize("name", ["couenne", "bonmin", "ipopt"])
def test_solvers_without_a_program_are_reported(no_programs, capsys, name):
    model = small_model()
    before = components(model)
    # Pyomo at its usual level would log its own traceback of the missing program.
    logging.getLogger("pyomo").setLevel(logging.WARNING)
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        solve(name, model)
    assert type(caught.value) is Exception and caught.value.args == ("InternalErrorForwarding",)
    out = capsys.readouterr()
    assert out.err == f"Solver {name} not available [Linux]. Please contact {SUPPORT}\n" and out.out == ""
    assert components(model) == before
    assert not os.path.lexists(no_programs / "couenne.opt")


def test_scip_solves_a_nonconvex_minlp_in_process(no_programs):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 4))
    m.y = pyo.Var(bounds=(-3, 3))
    m.c = pyo.Constraint(expr=m.x - m.y <= 5)
    m.o = pyo.Objective(expr=m.x * m.y - 2 * m.x + m.y)
    get_x = lambda p, c, m: ({"x": round(m.x.value), "y": round(m.y.value)}, None)  # noqa: E731
    optimal, solutions, t = solver.solve_pyomo_model({}, {}, m, "scip", get_x, {"time_limit": 10})
    assert (optimal, solutions) == (True, [({"x": 3, "y": -2}, None, -14)])
    assert type(solutions[0][2]) is int and isinstance(t, float)
    assert logging.getLogger("pyomo").level == logging.CRITICAL


# ---------------------------------------------------------------- package data


@pytest.mark.parametrize("leaf", LEAF_FOLDERS)
def test_leaf_solver_folders_are_installed(leaf):
    folder = INSTALLED / leaf
    assert folder.is_dir()
    # The compiled tabu search writes its generated sources into MAC/scip/docs.
    assert [p.name for p in folder.iterdir() if p.name != "docs"] == ["README.txt"]
