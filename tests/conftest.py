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
