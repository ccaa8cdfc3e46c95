import hashlib
import os
import stat
import textwrap

import numpy as np
import pytest

from conftest import FORWARDED, run_python
from tovarin.utils import utils


@pytest.mark.parametrize("condition", [True, 1, [0], np.bool_(True)])
def test_assert_error_passes_silently(condition, shown):
    assert utils.assert_error(condition, "never shown") is None
    assert shown() == ""


@pytest.mark.parametrize("condition", [False, 0, [], np.bool_(False)])
def test_assert_error_shows_and_raises_the_sentinel(condition, shown):
    with pytest.raises(Exception) as caught:
        utils.assert_error(condition, "bad input")
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert shown() == "bad input\n"


@pytest.mark.parametrize(
    "call, raises",
    [
        (lambda: utils.error("m"), True),
        (lambda: utils.error("m", raise_exception=False), False),
        (lambda: utils.error("m", False), False),
        (lambda: utils.error(message="m", raise_exception=True), True),
    ],
)
def test_error_raises_or_returns(call, raises, shown):
    if raises:
        with pytest.raises(Exception) as caught:
            call()
        assert caught.value.args == FORWARDED
    else:
        assert call() is None
    assert shown() == "m\n"


@pytest.mark.parametrize("stdout_none", [False, True])
def test_error_terminate_ends_the_process_at_once(stdout_none):
    code = textwrap.dedent(
        f"""
        import sys
        from tovarin.utils.utils import error
        print("partial", end="")
        if {stdout_none}:
            sys.stdout.flush()
            sys.stdout = None
        try:
            error("bye", raise_exception=False, terminate=True)
        except BaseException:
            print("caught", file=sys.stderr)
        print("after", file=sys.stderr)
        """
    )
    done = run_python(code)
    assert done.returncode == 1
    assert done.stdout == "partial"
    assert done.stderr == "bye\n"


@pytest.mark.parametrize(
    "level, visible",
    [(0, False), (1, True), (2, True), (61740385, True), (True, True), (np.int64(1), True), ("1", False), (1.0, False)],
)
def test_status_levels(level, visible, capsys):
    utils.info(level, "i")
    utils.log(level, "l")
    utils.warning(level, "w")
    out, err = capsys.readouterr()
    assert out == ("i\nl\n" if visible else "")
    assert err == ("w\n" if visible else "")


def test_info_with_no_stdout_is_silent(monkeypatch):
    monkeypatch.setattr("sys.stdout", None)
    assert utils.info(1, "lost") is None


def _records(folder):
    return (folder / "errors.log").read_text()


def test_error_log_keeps_local_redacted_records(tmp_path, monkeypatch):
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(tmp_path / "log"))
    assert utils.error_log("k3y-secret", "first failure") is None
    utils.error_log("k3y-secret", "second failure")
    utils.error_log("None", "anonymous")
    text = _records(tmp_path / "log")
    digest = hashlib.sha256(b"k3y-secret").hexdigest()[:8]
    assert "k3y-secret" not in text
    assert text.count(f" key={digest}\n") == 2
    assert " key=None\nanonymous\n" in text
    assert text.startswith("--- ") and "first failure\n" in text and "second failure\n" in text
    assert stat.S_IMODE(os.stat(tmp_path / "log" / "errors.log").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(tmp_path / "log").st_mode) == 0o700


def test_error_log_rotates_a_large_file(tmp_path, monkeypatch):
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(tmp_path))
    (tmp_path / "errors.log").write_text("x" * ((1 << 20) + 1))
    utils.error_log(None, "fresh")
    assert (tmp_path / "errors.log.1").stat().st_size > 1 << 20
    assert _records(tmp_path).endswith(" key=None\nfresh\n")


def test_error_log_never_raises(tmp_path, monkeypatch):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(blocker))
    assert utils.error_log("key", "text") is None
