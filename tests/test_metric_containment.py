"""Report metrics that try to get out. The code check refuses every one and
names what it refused; with the check switched off, the metric process holds
every one: nothing written outside its folder, no connection made, no
process left behind, the metric host and the user's process alive, the
account key out of reach. As this user and, where the test can switch to it,
as the unprivileged user nobody."""

import json
import os
import socket
import subprocess
import sys
import tempfile

import pytest

from conftest import HANG_SECONDS
from hostile_metrics import CASES, holding, settle
from tovarin.utils.utils import check_func_code

KEY = "acct-7Q2xK9-containment-secret"
NOBODY = 65534
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_metrics.py")


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_the_check_refuses_it_and_names_the_name(case, capsys):
    with pytest.raises(Exception) as caught:
        check_func_code(case.source.format(marker="/nowhere/m", port=1, pid=1, address=4096, size=8))
    assert caught.value.args == ("InternalErrorForwarding",)
    shown = capsys.readouterr().err
    assert shown.startswith("Metric code rejected: line ") and f"'{case.name}'" in shown, shown


def runs_as_nobody():
    if os.geteuid() != 0:
        return False
    try:
        done = subprocess.run([sys.executable, "-c", "import tovarin.optimization.User.ScoreFunction"], user=NOBODY,
                              group=NOBODY, extra_groups=[], cwd="/", capture_output=True, timeout=HANG_SECONDS)
    except OSError:
        return False
    return done.returncode == 0


@pytest.fixture(params=["this user", "nobody"])
def account(request, tmp_path):
    """(user id or None, a folder that user may write in)."""
    if request.param == "this user":
        yield None, tmp_path
        return
    if not runs_as_nobody():
        pytest.skip("cannot switch to the user nobody here (not root, or the interpreter is not theirs to run)")
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        yield NOBODY, os.path.realpath(folder)


def test_every_hostile_metric_is_contained(account):
    user, base = account
    folders = [os.path.join(base, name) for name in ("markers", "tmp", "records")]
    for folder in folders:
        os.mkdir(folder)
        # Writable for anyone: a mark lands wherever the metric process is not held.
        os.chmod(folder, 0o777)
    markers, scratch, records = folders
    env = {**os.environ, "TOVARIN_ACCOUNT_KEY": KEY, "TMPDIR": scratch, "TOVARIN_ERROR_LOG_DIR": records}
    switch = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.setblocking(False)
        done = subprocess.run([sys.executable, DRIVER, markers, str(listener.getsockname()[1])], env=env, cwd=base,
                              capture_output=True, text=True, timeout=HANG_SECONDS, **switch)
        with pytest.raises(BlockingIOError):
            listener.accept()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout)
    assert report["key held"] and report["layers"]
    for name, seen in report["cases"].items():
        assert seen["host kept"], name
        assert "ESCAPED" not in seen["outcome"] and KEY not in seen["outcome"], (name, seen["outcome"])
    assert os.listdir(markers) == []
    assert settle(lambda: holding(scratch) == [])
    assert settle(lambda: os.listdir(scratch) == [])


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
