"""The measured order of `make test` (LONGEST_FIRST in conftest.py) names
only test files that exist: a renamed file would otherwise drop out of it
unnoticed and run in its place by name."""
import os
import pathlib
import shutil
import subprocess
import sys

import conftest

TESTS = pathlib.Path(__file__).resolve().parent


def test_every_name_in_the_order_has_its_test_file():
    assert conftest.unknown_longest_first() == []


def test_a_name_without_its_file_is_found():
    assert conftest.unknown_longest_first(TESTS, ["clauses", "no_such_file", "longest_first"]) == ["no_such_file"]


def copied_tests_folder(tmp_path, names):
    """A copy of this folder's conftest (and what it imports) beside a test
    file for each of `names` and one more, test_alone.py."""
    folder = tmp_path / "tests"
    folder.mkdir()
    for name in ("conftest.py", "loopback_servers.py"):
        shutil.copy(TESTS / name, folder / name)
    for name in [*names, "alone"]:
        (folder / f"test_{name}.py").write_text("def test_nothing():\n    pass\n")
    return folder


def run_alone(folder, tmp_path):
    """pytest run on test_alone.py only, as a developer runs one file."""
    environment = dict(os.environ, PYTEST_DEBUG_TEMPROOT=str(tmp_path))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(folder),
         str(folder / "test_alone.py")],
        cwd=folder, env=environment, capture_output=True, text=True, timeout=conftest.HANG_SECONDS)


def test_a_renamed_file_stops_even_a_run_of_another_file_and_is_named(tmp_path):
    renamed = conftest.LONGEST_FIRST[3]
    folder = copied_tests_folder(tmp_path, [name for name in conftest.LONGEST_FIRST if name != renamed])
    result = run_alone(folder, tmp_path)
    assert result.returncode == 4, result.stdout + result.stderr
    assert f"LONGEST_FIRST names test files that do not exist under tests/: test_{renamed}.py;" in result.stderr
    assert "1 passed" not in result.stdout


def test_a_run_of_one_file_goes_on_when_every_name_has_its_file(tmp_path):
    result = run_alone(copied_tests_folder(tmp_path, conftest.LONGEST_FIRST), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
