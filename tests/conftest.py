import contextlib
import subprocess
import sys

import pytest

FORWARDED = ("InternalErrorForwarding",)


@pytest.fixture(autouse=True)
def _private_error_log(tmp_path_factory, monkeypatch):
    # Failure records of the tests stay out of the home folder.
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(tmp_path_factory.mktemp("error-log")))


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


def run_python(code, **kwargs):
    """Runs code in a child interpreter; returns the completed process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, **kwargs)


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


def run_bounded(code, seconds=10, memory=1 << 30, **kwargs):
    """Runs code in a child interpreter that is killed after `seconds`
    (subprocess.TimeoutExpired fails the test) and that may, once it calls
    limit_memory(), take `memory` more bytes of address space."""
    import pathlib
    import textwrap

    prelude = BOUNDED_PRELUDE.format(tests=str(pathlib.Path(__file__).parent), memory=memory)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=seconds, **kwargs)


@pytest.fixture
def ctrl_c_child():
    """Runs code in a child interpreter (unbuffered) and sends it Ctrl-C
    (SIGINT) once it prints a line that starts with `marker`; returns the
    exit status, everything it printed and its stderr. Every child still
    running at the end of the test is killed."""
    import signal

    children = []

    def run(code, marker="Epoch 1 /", timeout=120, **kwargs):
        child = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, **kwargs)
        children.append(child)
        seen = []
        for line in child.stdout:
            seen.append(line)
            if line.startswith(marker):
                child.send_signal(signal.SIGINT)
                break
        out, err = child.communicate(timeout=timeout)
        return child.returncode, "".join(seen) + out, err

    yield run
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch):
    """The interpreter's temporary folder, moved to this test's own folder."""
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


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
