import contextlib
import http.server
import os
import pathlib
import signal
import ssl
import subprocess
import sys
import tempfile
import time

import pytest

from loopback_servers import PROXY_VARIABLES, Handler, LanguageHandler, LanguageService, Loopback, make_ca, serving

# Figures draw off-screen, in this process and in the child interpreters it starts.
os.environ["MPLBACKEND"] = "Agg"

# A run started in the background of a shell without job control (a script's
# `make test &`) inherits Ctrl-C ignored, and so would every child a test
# starts: a test that presses Ctrl-C would then wait on a child that never
# hears it. Ctrl-C is handled here as in an interpreter started from a
# terminal; a child gets the default disposition across exec and installs
# the same handler.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Compiled search kernels are cached in the build folder, never in the
# package's own tree or the user's cache, one folder for each test worker so
# that parallel workers never share a cache file; set before anything imports
# numba.
os.environ["NUMBA_CACHE_DIR"] = str(pathlib.Path(__file__).resolve().parent.parent / "build" / "numba-cache" /
                                    os.environ.get("PYTEST_XDIST_WORKER", "main"))


# The test files that take longest, longest first (seconds of work each, on
# 2.0 GHz cores: 174 down to 13). Each worker takes a whole file at a time
# (`make test` runs --dist loadfile), in collection order: these start at
# once and the many short files fill in behind them. In name order the
# longest came last, and one worker ran them alone for minutes after the
# others had finished. A file not named here takes its place by name. A name
# here with no such file (one renamed or removed) is warned of when a run
# starts, and test_longest_first.py fails on it, since the file it stood for
# would otherwise drop to its place by name unnoticed; a run of other files
# goes on, so that one file can be tried while this list waits for its edit.
LONGEST_FIRST = """
hostile_inputs stubs tabu_kernel user_front_standin template_lab metric_containment tied_programs tour_learning
tower_figures data_bridge casebook_driver concurrent_solves readme preference_training linearizer_text
tabu_kernel_runs tabu_driver repeated_solves core_model clause_model_training metric_execution read_only_install
model_text interface_end_to_end proposal_training tabu_fallback introspection casebook_models preference_model
proposal_text bridges_end_to_end preference_model_text core_prediction blank_model converters tabu_codegen
progress_solves molecule_data live_progress account_requests
""".split()


def unknown_longest_first(folder=pathlib.Path(__file__).resolve().parent, names=LONGEST_FIRST):
    """The names of LONGEST_FIRST with no test file test_<name>.py in `folder`,
    whichever files a run collects."""
    return [name for name in names if not (folder / f"test_{name}.py").is_file()]


def pytest_collection_modifyitems(config, items):
    rank = {f"test_{name}.py": place for place, name in enumerate(LONGEST_FIRST)}
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))


def unknown_longest_first_message(unknown):
    return ("tests/conftest.py: LONGEST_FIRST names test files that do not exist under tests/: "
            + ", ".join(f"test_{name}.py" for name in unknown)
            + "; give each its new name there, or take out the name of a file removed")


def pytest_configure(config):
    unknown = unknown_longest_first()
    # Said once, by the run itself; its xdist workers would each say it again.
    if unknown and not hasattr(config, "workerinput"):
        config.issue_config_time_warning(pytest.PytestConfigWarning(unknown_longest_first_message(unknown)),
                                         stacklevel=2)
    # pytest's own folders (every tmp_path) go below the build folder instead
    # of the system temporary folder; pytest still numbers them per run and
    # keeps the last few, so runs side by side never share one.
    if config.option.basetemp is None and "PYTEST_DEBUG_TEMPROOT" not in os.environ:
        root = pathlib.Path(__file__).resolve().parent.parent / "build" / "test-tmp"
        root.mkdir(parents=True, exist_ok=True)
        os.environ["PYTEST_DEBUG_TEMPROOT"] = str(root)


FORWARDED = ("InternalErrorForwarding",)

# How long a child interpreter may run before a test counts it as hung: a
# safety net for a hang, never a measure of speed, so generous enough that a
# busy machine several times slower than a developer's never meets it.
HANG_SECONDS = 900


# The system's temporary folder as the run found it, before any test moved
# it: each test's own folder lies below folders that only this user may
# enter, so a folder that another user must reach is made here.
SYSTEM_TEMPORARY_FOLDER = tempfile.gettempdir()


def reachable_temporary_directory():
    """A temporary folder whose parents other users may pass through (make it
    0o755 to let them in), removed with everything in it on leaving."""
    return tempfile.TemporaryDirectory(dir=SYSTEM_TEMPORARY_FOLDER)


def temporary_folder_at(patch, folder):
    """The interpreter's temporary folder moved to `folder`, in this process
    (tempfile) and in every child interpreter started from it (TMPDIR), and
    matplotlib's configuration and cache folder inside it: a matplotlib that
    finds none it can write makes one in the temporary folder and removes it
    only at a normal exit."""
    patch.setenv("TMPDIR", str(folder))
    patch.setenv("MPLCONFIGDIR", str(pathlib.Path(folder) / "matplotlib"))
    patch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture(scope="session", autouse=True)
def _session_temporary_folder(tmp_path_factory):
    # What the session-wide and module-wide fixtures write to the temporary
    # folder, before any test's own folder is in place.
    with pytest.MonkeyPatch.context() as patch:
        yield temporary_folder_at(patch, tmp_path_factory.mktemp("session-tmp"))


@pytest.fixture(autouse=True)
def own_temporary_folder(tmp_path_factory, monkeypatch):
    """This test's temporary folder: whatever the test or a child interpreter
    it starts writes there (the network models' checkpoint folders, scratch
    folders, matplotlib's cache) stays out of the system's, among the run's
    own folders."""
    return temporary_folder_at(monkeypatch, tmp_path_factory.mktemp("tmp"))


@pytest.fixture(autouse=True)
def _private_error_log(tmp_path_factory, monkeypatch):
    # Failure records of the tests stay out of the home folder.
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(tmp_path_factory.mktemp("error-log")))


SEARCH_PACKAGE = "tovarin.optimization.Solver.MAC.scip.docs"

# The same move in a child interpreter: run before the child's own code, with
# .format(base=...) naming the folder.
SEARCH_FOLDER_CHILD = """
import sys as _sys, types as _types
import tovarin.optimization.Solver.TabuSearch as _tabu
_tabu.__file__ = {base!r} + "/TabuSearch.so"
_docs = _types.ModuleType("tovarin.optimization.Solver.MAC.scip.docs")
_docs.__path__ = [{base!r} + "/MAC/scip/docs"]
_sys.modules[_docs.__name__] = _docs
"""


@contextlib.contextmanager
def search_folder_at(base):
    """Generated tabu-search sources written to and imported from below
    `base` instead of the installed package; yields their folder. The
    generated modules stay imported: numba compiles a kernel at its first
    call and looks its module up then (the search evicts a module whenever it
    writes its file anew)."""
    import types

    import tovarin.optimization.Solver.TabuSearch as tabu

    folder = pathlib.Path(base) / "MAC" / "scip" / "docs"
    docs = types.ModuleType(SEARCH_PACKAGE)
    docs.__path__ = [str(folder)]
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tabu, "__file__", str(pathlib.Path(base) / "TabuSearch.so"))
        patch.setitem(sys.modules, SEARCH_PACKAGE, docs)
        yield folder


@pytest.fixture(autouse=True)
def search_folder(tmp_path_factory):
    """Every test's generated tabu-search sources stay in a folder of its own."""
    with search_folder_at(tmp_path_factory.mktemp("search")) as folder:
        yield folder


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close("all")


@pytest.fixture
def shown(capsys):
    """What has been written to stderr since the last look."""
    return lambda: capsys.readouterr().err


@pytest.fixture
def reported(capsys):
    """Expects a failure reported through the utility module: the message on
    stderr, then the forwarding sentinel (or the given exception)."""

    @contextlib.contextmanager
    def check(message, exc=Exception):
        capsys.readouterr()
        with pytest.raises(exc) as caught:
            yield caught
        if exc is Exception:
            assert type(caught.value) is Exception and caught.value.args == FORWARDED
            assert capsys.readouterr().err == message + "\n"
        else:
            assert message in str(caught.value)

    return check


def run_python(code, timeout=HANG_SECONDS, **kwargs):
    """Runs code in a child interpreter; returns the completed process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, **kwargs)


def run_pythons(codes, timeout=HANG_SECONDS, **kwargs):
    """Runs each code in a child interpreter of its own, all at once: for
    faults that show in some runs only. Returns the completed processes in
    the order of the codes."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(len(codes)) as pool:
        return list(pool.map(lambda code: run_python(code, timeout=timeout, **kwargs), codes))


BOUNDED_PRELUDE = """
import resource, sys
sys.path.insert(0, {tests!r})
import torch
torch.set_num_threads(1)

def limit_memory(extra={memory}):
    # From here on the child may take `extra` more bytes of address space
    # than its imports took.
    pages = int(open("/proc/self/statm").read().split()[0])
    size = pages * resource.getpagesize() + extra
    resource.setrlimit(resource.RLIMIT_AS, (size, size))
"""


def run_bounded(code, seconds=HANG_SECONDS, memory=1 << 30, **kwargs):
    """Runs code in a child interpreter that may, once it calls
    limit_memory(), take `memory` more bytes of address space. `seconds` is
    only the safety net for a child that hangs (subprocess.TimeoutExpired
    fails the test)."""
    import pathlib
    import textwrap

    prelude = BOUNDED_PRELUDE.format(tests=str(pathlib.Path(__file__).parent), memory=memory)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=seconds, **kwargs)


# tgkill's number in the kernel's system call table, by machine.
TGKILL = {"x86_64": 234, "aarch64": 131}


def send_to_thread(pid, thread_id, number):
    """Sends signal `number` to the thread `thread_id` (its kernel id) of the
    process `pid` alone, through tgkill, which the os module lacks."""
    import ctypes
    import platform

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(TGKILL[platform.machine()], pid, thread_id, number) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


@pytest.fixture
def ctrl_c_child():
    """Runs code in a child interpreter (unbuffered) and sends it Ctrl-C (SIGINT)
    once it has printed `count` lines that start with `marker` (or one of a
    tuple of them) on `stream` ("stdout" or "stderr") and, when `ready` is
    given, once `ready()` holds as well; with no marker (None), once `ready()`
    holds alone. With `to_group`, the child leads a session (and process
    group) of its own and Ctrl-C goes to that whole group, as a terminal sends
    it to its foreground group. Returns the exit status, everything it printed
    and its stderr. `timeout` is the safety net for a child that hangs, from
    its start on: one that has not printed the marker (and got ready) by then
    is killed and subprocess.TimeoutExpired raised. Every child still running
    at the end of the test is killed. With `ctrl_cs` above 1, another Ctrl-C
    follows at each marker line after that one, until that many were sent.
    With `to_thread`, each Ctrl-C goes to one thread of the child alone, the
    one whose kernel id ends the marker line, as the kernel may hand a
    terminal's Ctrl-C to any thread."""
    import signal
    import threading
    import time

    children = []

    def run(code, marker="Epoch 1 /", timeout=HANG_SECONDS, stream="stdout", count=1, ready=None, to_group=False,
            ctrl_cs=1, to_thread=False, **kwargs):
        child = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, start_new_session=to_group, **kwargs)
        children.append(child)
        expired = threading.Event()

        def expire():
            expired.set()
            child.kill()

        def interrupt(line=""):
            # A child that has ended will not get ready.
            while ready is not None and not ready() and child.poll() is None:
                time.sleep(0.05)
            if child.poll() is None:
                if to_thread:
                    send_to_thread(child.pid, int(line.split()[-1]), signal.SIGINT)
                elif to_group:
                    os.killpg(child.pid, signal.SIGINT)
                else:
                    child.send_signal(signal.SIGINT)

        watchdog = threading.Timer(timeout, expire)
        watchdog.start()
        seen = []
        try:
            if marker is None:
                interrupt()
            else:
                for line in getattr(child, stream):
                    seen.append(line)
                    if line.startswith(marker):
                        count -= 1
                        if count == 0:
                            interrupt(line)
                            ctrl_cs -= 1
                            if ctrl_cs == 0:
                                break
                            count = 1
        finally:
            watchdog.cancel()
        if expired.is_set():
            raise subprocess.TimeoutExpired(child.args, timeout, output="".join(seen))
        out, err = child.communicate(timeout=timeout)
        if stream == "stderr":
            return child.returncode, out, "".join(seen) + err
        return child.returncode, "".join(seen) + out, err

    yield run
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()


# Registered first in a child that a Ctrl-C is to end: a handler that runs
# shows that the process was wound down instead of ended at once.
ATEXIT_PROBE = "import atexit\natexit.register(print, 'atexit ran')\n"


@pytest.fixture
def ends_at_interrupt():
    """Runs code in a child interpreter in which Ctrl-C (a KeyboardInterrupt)
    meets a guarded call, and checks that the call ended the process at once:
    status 1, `message` the last line printed (after exactly `before` when it
    is given), no traceback, and no atexit handler run. Returns the completed
    process."""

    def run(code, message="Keyboard Interrupt by user.", before=None, **kwargs):
        done = run_python(ATEXIT_PROBE + code, **kwargs)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stdout.endswith(message + "\n"), done.stdout
        assert before is None or done.stdout == before + message + "\n", done.stdout
        assert "Traceback" not in done.stderr and "atexit ran" not in done.stdout, done.stdout + done.stderr
        return done

    return run


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch):
    """The interpreter's temporary folder, moved to this test's own folder,
    here and in the child interpreters the test starts."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


@pytest.fixture
def one_thread():
    """Tiny networks train fastest on one thread: more only wait for each
    other, the more so on a busy machine."""
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def set_up(m, P, X):
    """What training does to a clause-weight model before its first epoch."""
    from tovarin.utils.utils import helper_function1

    m.input_dim, m.output_dim = P.shape[1], X.shape[1]
    m.init_model(X)
    m.all_clauses = helper_function1(m.output_dim_encoded, m.num_reasoning_cycles)


def error_records():
    """The failure records written so far in this test."""
    import os
    import pathlib

    path = pathlib.Path(os.environ["TOVARIN_ERROR_LOG_DIR"]) / "errors.log"
    return path.read_text() if path.exists() else ""


@pytest.fixture(scope="session")
def loopback(tmp_path_factory):
    """The maker's test server on 127.0.0.1 over TLS, with its certificate
    authority and another one that did not sign it."""
    folder = tmp_path_factory.mktemp("tls")
    ca, ca_cert = make_ca(folder, "test-ca")
    _, other_ca = make_ca(folder, "other-ca")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.loopback = Loopback(server.server_address[1], ca_cert, other_ca)
    with serving(server, lambda: server.loopback.released):
        yield server.loopback


@pytest.fixture
def maker_server(loopback, monkeypatch):
    """The maker's loopback server for one test: its records cleared, trusted
    through REQUESTS_CA_BUNDLE and reached without a proxy, in this process
    and in the child interpreters the test starts. Point the module under
    test at it by setting its IP to f"127.0.0.1:{maker_server.port}"."""
    loopback.reset()
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", loopback.ca)
    yield loopback
    loopback.released.set()


@pytest.fixture(scope="session")
def _language_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LanguageHandler)
    server.service = LanguageService(server.server_address[1])
    with serving(server, lambda: server.service.released):
        yield server.service


@pytest.fixture
def language_service(_language_server, monkeypatch):
    """The loopback language-model service, named by TOVARIN_LLM_URL for this
    test and its child interpreters, reached without a proxy. A request
    beyond the test's script fails the test."""
    service = _language_server
    service.reset()
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("TOVARIN_LLM_URL", service.url)
    yield service
    service.released.set()
    assert not service.unexpected, f"requests beyond the script: {service.unexpected}"


# ---------------------------------------------------------------- stand-in solver programs

# A Couenne stand-in: answers the version query, notes its own pid (and
# those of the children it starts) in $TOVARIN_PIDS, then runs BODY; solved
# writes a solution (x = 1) beside the problem file it was given.
PROGRAM = """#!/bin/sh
case "$1" in -v|-version|--version) echo "Couenne 9.9.9"; exit 0;; esac
solved() {{ printf 'stand-in\\n\\nOptions\\n3\\n1\\n1\\n0\\n0\\n0\\n1\\n1\\n1\\nobjno 0 0\\n' > "${{1%.nl}}.sol"; }}
echo $$ >> "$TOVARIN_PIDS"
{body}
"""


@pytest.fixture
def program(tmp_path):
    """Installs a stand-in program (`couenne`, or the given name) with the
    given body on a PATH of its own; returns the environment for a child
    interpreter. A process it noted that has not ended within moments of
    the test's end is ended, and fails the test: a solve must leave no
    program behind."""
    programs = tmp_path / "bin"
    programs.mkdir()
    pids = tmp_path / "pids"
    pids.write_text("")

    def install(body, name="couenne"):
        path = programs / name
        path.write_text(PROGRAM.format(body=body))
        path.chmod(0o755)
        return dict(os.environ, PATH=f"{programs}{os.pathsep}{os.environ['PATH']}", TOVARIN_PIDS=str(pids))

    install.pids = lambda: [int(pid) for pid in pids.read_text().split()]
    yield install
    if ended_within(install.pids(), 10):
        return
    left = [pid for pid in install.pids() if running(pid)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    pytest.fail(f"The test left solver programs running: {left}")


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def ended_within(pids, seconds):
    deadline = time.monotonic() + seconds
    while any(running(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
