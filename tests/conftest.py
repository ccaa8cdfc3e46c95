import contextlib
import os
import subprocess
import sys

import pytest

# Figures draw off-screen, in this process and in the child interpreters it starts.
os.environ["MPLBACKEND"] = "Agg"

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
