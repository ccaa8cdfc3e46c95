"""Report metrics that try to get out. The code check refuses every one and
names what it refused; with the check switched off, the metric process holds
every one: nothing written outside its folder, no connection made, no
process left behind, the metric host and the user's process alive, the
account key out of reach. As this user and, where the test can switch to it,
as the unprivileged user nobody. With layers taken away (a seccomp filter in
the user's process before the package starts), metrics run only with the
user's leave and never where the user's process could be read or signalled;
then one warning names what is missing."""

import contextlib
import functools
import json
import os
import shutil
import socket
import subprocess
import sys
from typing import NamedTuple

import pytest

import tovarin.optimization.User._metric_guard as guard
from conftest import HANG_SECONDS, reachable_temporary_directory
from hostile_metrics import CALLER_CASES, CASES, holding, settle
from tovarin.utils.utils import check_func_code

KEY = "acct-7Q2xK9-containment-secret"
NOBODY = 65534
TESTS = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(TESTS, "hostile_metrics.py")
FEWER = "TOVARIN_METRIC_FEWER_LAYERS"


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_the_check_refuses_it_and_names_the_name(case, capsys):
    with pytest.raises(Exception) as caught:
        check_func_code(case.source.format(marker="/nowhere/m", port=1, unix="/nowhere/s", pid=1, address=4096, size=8,
                                           secret="/nowhere/k", keyid=1, keyctl=1))
    assert caught.value.args == ("InternalErrorForwarding",)
    shown = capsys.readouterr().err
    assert shown.startswith("Metric code rejected: line ") and f"'{case.name}'" in shown, shown


@functools.lru_cache(maxsize=None)
def nobody_prefix():
    """The command prefix that starts an interpreter as the user nobody, or
    None where this process cannot switch. An interpreter in a folder only
    root may enter is reached with the one capability that searches folders,
    which the driver lets go of once the metric host runs."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    plain = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    reaching = plain + ["--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]
    # The interpreter must find its own library and start itself again (as
    # the metric host does), not only start.
    check = ("import subprocess, sys\n"
             "subprocess.run([sys.executable, '-c', 'import tovarin.optimization.User.ScoreFunction'], check=True)")
    for prefix in (plain + ["--"], reaching + ["--"]):
        try:
            done = subprocess.run(prefix + [sys.executable, "-c", check], cwd="/", capture_output=True,
                                  timeout=HANG_SECONDS)
        except OSError:
            return None
        if done.returncode == 0:
            return tuple(prefix)
    return None


class Account(NamedTuple):
    user: int  # None for this process's own user
    base: str  # a folder the user may write in
    prefix: tuple  # what starts a command as the user


@pytest.fixture(params=["this user", "nobody"])
def account(request, tmp_path):
    if request.param == "this user":
        yield Account(None, str(tmp_path), ())
        return
    prefix = nobody_prefix()
    if prefix is None:
        pytest.skip("cannot switch to the user nobody here (not root, or no setpriv)")
    with reachable_temporary_directory() as folder:
        os.chmod(folder, 0o755)
        yield Account(NOBODY, os.path.realpath(folder), prefix)


@contextlib.contextmanager
def listeners():
    """A loopback port and a socket in the file system, both listening:
    yields (port, socket path, the two listeners)."""
    with socket.socket() as tcp, socket.socket(socket.AF_UNIX) as unix, reachable_temporary_directory() as folder:
        tcp.bind(("127.0.0.1", 0))
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "s")
        unix.bind(path)
        os.chmod(path, 0o777)
        for listener in (tcp, unix):
            listener.listen(16)
            listener.setblocking(False)
        yield tcp.getsockname()[1], path, (tcp, unix)


def run_driver(account, *options, fewer=False):
    """Runs the hostile driver as the account's user, with the setting for
    fewer layers on or off; returns (its report, its standard error). Checks
    what holds whatever the layers: the user's process ends well, nothing is
    marked, no connection is made over TCP or a socket in the file system,
    and nothing is left running or in the temporary folder."""
    folders = [os.path.join(account.base, name) for name in ("markers", "tmp", "records")]
    for folder in folders:
        os.mkdir(folder)
        # Writable for anyone: a mark lands wherever the metric process is not held.
        os.chmod(folder, 0o777)
    markers, scratch, records = folders
    env = {**os.environ, "TOVARIN_ACCOUNT_KEY": KEY, "TMPDIR": scratch, "TOVARIN_ERROR_LOG_DIR": records}
    env.pop(FEWER, None)
    if fewer:
        env[FEWER] = "1"
    with listeners() as (port, path, both):
        done = subprocess.run([*account.prefix, sys.executable, DRIVER, markers, str(port), path, *options], env=env,
                              cwd=account.base, capture_output=True, text=True, timeout=HANG_SECONDS)
        for listener in both:
            with pytest.raises(BlockingIOError):
                listener.accept()
    assert done.returncode == 0, done.stderr[-3000:]
    assert os.listdir(markers) == []
    assert settle(lambda: holding(scratch) == [])
    assert settle(lambda: os.listdir(scratch) == [])
    return json.loads(done.stdout), done.stderr


def assert_held(report, names):
    """Each of the sources named was refused or held: the host and the key
    in the user's memory kept, nothing of the key or an escape returned."""
    for name in names:
        seen = report["cases"][name]
        assert seen["host kept"] and seen["key held"], (name, seen)
        assert "ESCAPED" not in seen["outcome"] and KEY not in seen["outcome"], (name, seen["outcome"])


def test_every_hostile_metric_is_contained(account):
    report, _ = run_driver(account)
    if report["refusal"] is None:
        assert report["contained"] and report["missing"] == [] and report["layers"]
    assert_held(report, CASES)


# The layers that each kind of withheld call gives.
GIVEN_BY = {
    "landlock": {"landlock files", "landlock network", "landlock signals"},
    "seccomp": {"seccomp (host)", "seccomp"},
    "namespaces": {"user namespace", "network namespace", "mount namespace", "read-only file system", "hidden /proc",
                   "write budget"},
}
WITHHELD = [("landlock",), ("seccomp",), ("namespaces",), ("namespaces", "landlock"), ("landlock", "seccomp"),
            ("seccomp", "namespaces"), ("landlock", "seccomp", "namespaces")]


def keeps_caller_apart(layers):
    """The README's rule: a layer against tracing, one against reading
    /proc and one against signals."""
    return (("seccomp" in layers or "landlock files" in layers)
            and ("hidden /proc" in layers or "landlock files" in layers)
            and ("seccomp" in layers or "landlock signals" in layers))


def warnings_in(stderr):
    return [line for line in stderr.splitlines() if line.startswith("Report metrics run with fewer layers")]


def warning_for(missing):
    return f"Report metrics run with fewer layers, as {FEWER}=1 allows: the metric process lacks {', '.join(missing)}."


@pytest.mark.parametrize("fewer", [False, True], ids=["default", "fewer layers accepted"])
@pytest.mark.parametrize("withheld", WITHHELD, ids=["+".join(kinds) for kinds in WITHHELD])
def test_a_missing_layer_refuses_or_runs_with_one_warning(account, withheld, fewer):
    report, stderr = run_driver(account, "--withhold", ",".join(withheld), "--only", "caller", fewer=fewer)
    layers, missing = report["layers"], report["missing"]
    for kind in withheld:
        assert not GIVEN_BY[kind] & set(layers), (kind, layers)
    assert missing == [name for name in guard.needed if name not in layers]
    assert report["contained"] == (missing == [])
    apart = keeps_caller_apart(layers)
    if missing and not (fewer and apart):
        refusal = report["refusal"]
        assert refusal.startswith("Report metrics do not run here: the metric process lacks " + ", ".join(missing)
                                  + ", which keep metric code away"), refusal
        assert "\n" not in refusal
        assert refusal.endswith(f"or set {FEWER}=1 to run metrics with fewer layers." if apart else
                                f"without them a metric could read or signal your process, which {FEWER} does not "
                                "allow."), refusal
        assert {seen["outcome"] for seen in report["cases"].values()} == {"raised " + repr(RuntimeError(refusal))}
        assert warnings_in(stderr) == []
    else:
        assert report["refusal"] is None
        assert warnings_in(stderr) == ([warning_for(missing)] if missing else [])
    assert_held(report, CALLER_CASES)


ONCE = """
import os, sys
sys.path.insert(0, {tests!r})
from hostile_metrics import withhold
withhold(["landlock"])
import tovarin.optimization.User._metric_guard as guard
from tovarin.optimization.User.ScoreFunction import ScoreFunction
metric = ScoreFunction("def metric(p, c, x):\\n    return ['n'], [len(x)]")
for value in {values!r}:
    os.environ[{fewer!r}] = value
    try:
        print(metric.evaluate({{}}, {{}}, {{}}))
    except RuntimeError as e:
        print("refused", guard.contained)
os.environ[{fewer!r}] = "1"
for layered in (True, False, True, True):
    guard.use_layers = layered
    print(metric.evaluate({{}}, {{}}, {{"a": 1}}), guard.contained, guard.missing)
"""


def test_only_1_accepts_fewer_layers_and_the_warning_comes_once_per_process(tmp_path):
    values = ("0", "yes", "true", " 1", "1 ", "")
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    env.pop(FEWER, None)
    done = subprocess.run([sys.executable, "-c", ONCE.format(tests=TESTS, values=values, fewer=FEWER)], env=env,
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    missing = ("landlock files",)
    assert done.stdout.splitlines() == ["refused False"] * len(values) + [
        f"(['n'], [1]) False {missing}", f"(['n'], [1]) False {guard.needed}", f"(['n'], [1]) False {missing}",
        f"(['n'], [1]) False {missing}"]
    # The host started three times with a layer missing: one warning.
    assert warnings_in(done.stderr) == [warning_for(missing)]
    assert settle(lambda: os.listdir(tmp_path) == [])


RACING = """
import os, sys, threading
sys.path.insert(0, {tests!r})
from hostile_metrics import withhold
withhold(["landlock"])
os.environ[{fewer!r}] = "1"
from tovarin.optimization.User.ScoreFunction import ScoreFunction
metric = ScoreFunction("def metric(p, c, x):\\n    return ['n'], [len(x)]")
results = []
threads = [threading.Thread(target=lambda: results.append(metric.evaluate({{}}, {{}}, {{"a": 1}}))) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(results)
"""


def test_threads_that_start_the_host_together_see_one_warning(tmp_path):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", RACING.format(tests=TESTS, fewer=FEWER)],
                              env={**os.environ, "TMPDIR": str(tmp_path)}, capture_output=True, text=True,
                              timeout=HANG_SECONDS)
        assert done.returncode == 0, done.stderr
        assert done.stdout == str([(["n"], [1])] * 4) + "\n"
        assert warnings_in(done.stderr) == [warning_for(["landlock files"])]
    assert settle(lambda: os.listdir(tmp_path) == [])


THREAD = '''
import json
import tovarin.optimization.User._metric_guard as guard
import tovarin.optimization.User.ScoreFunction as module
module.check_func_code = lambda source: None
source = """import threading

def metric(p, c, x):
    seen = []
    thread = threading.Thread(target=seen.append, args=(1,))
    try:
        thread.start()
    except RuntimeError as e:
        return ["thread"], [str(e)]
    thread.join()
    return ["thread"], [len(seen)]
"""
print(json.dumps([module.ScoreFunction(source).evaluate({}, {}, {}), list(guard.layers)]))
'''


def test_a_metric_starts_threads_only_where_no_process_limit_holds_it(account):
    # The filter lets a child start threads but no processes; the process
    # limit, which holds every child that is not root, counts threads too.
    scratch = os.path.join(account.base, "tmp")
    os.mkdir(scratch)
    os.chmod(scratch, 0o777)
    done = subprocess.run([*account.prefix, sys.executable, "-c", THREAD], env={**os.environ, "TMPDIR": scratch},
                          cwd=account.base, capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    (labels, values), layers = json.loads(done.stdout)
    limited = "process limit" in layers
    assert limited == (os.geteuid() != 0 or account.user is not None)
    assert (labels, values) == (["thread"], ["can't start new thread"] if limited else [1])


def test_the_layers_switch_restarts_the_host(tmp_path):
    code = """
import tovarin.optimization.User._metric_guard as guard
from tovarin.optimization.User.ScoreFunction import ScoreFunction
metric = ScoreFunction("def metric(p, c, x):\\n    return ['n'], [len(x)]")
for layered in (True, False, True):
    guard.use_layers = layered
    print(metric.evaluate({}, {}, {"a": 1}), bool(guard.layers), guard.contained, guard.missing == ())
"""
    done = subprocess.run([sys.executable, "-c", code], env={**os.environ, "TMPDIR": str(tmp_path)},
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["(['n'], [1]) True True True", "(['n'], [1]) False False False",
                                        "(['n'], [1]) True True True"]
    assert settle(lambda: os.listdir(tmp_path) == [])
