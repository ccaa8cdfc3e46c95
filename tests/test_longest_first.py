"""The measured order of `make test` (LONGEST_FIRST in conftest.py) names
only test files that exist: a renamed file would otherwise drop out of it
unnoticed and run in its place by name. A name without its file is warned of
when a run starts and fails the check here, in every run of the whole suite;
a run of other files goes on."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import conftest

TESTS = pathlib.Path(__file__).resolve().parent


def test_every_name_in_the_order_has_its_test_file():
    unknown = conftest.unknown_longest_first()
    assert unknown == [], conftest.unknown_longest_first_message(unknown)


def test_a_name_without_its_file_is_found():
    assert conftest.unknown_longest_first(TESTS, ["clauses", "no_such_file", "longest_first"]) == ["no_such_file"]


def copied_tests_folder(tmp_path, names):
    """A copy of this folder's conftest (and what it imports) and of this
    file, beside a test file for each of `names` and one more, test_alone.py."""
    folder = tmp_path / "tests"
    folder.mkdir()
    for name in [*names, "alone"]:
        (folder / f"test_{name}.py").write_text("def test_nothing():\n    pass\n")
    for name in ("conftest.py", "loopback_servers.py", pathlib.Path(__file__).name):
        shutil.copy(TESTS / name, folder / name)
    return folder


def run_alone(folder, tmp_path, test="test_alone.py", options=()):
    """pytest run on one test file (or one test) only, as a developer runs it."""
    environment = dict(os.environ, PYTEST_DEBUG_TEMPROOT=str(tmp_path))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(folder), *options,
         str(folder / test)],
        cwd=folder, env=environment, capture_output=True, text=True, timeout=conftest.HANG_SECONDS)


def without_one(names):
    """The name of the order's fourth file, as if renamed, and the names left."""
    renamed = names[3]
    return renamed, [name for name in names if name != renamed]


@pytest.mark.parametrize("options", [(), ("-n", "2")], ids=["one process", "workers"])
def test_a_renamed_file_is_warned_of_once_and_a_run_of_another_file_goes_on(tmp_path, options):
    renamed, kept = without_one(conftest.LONGEST_FIRST)
    result = run_alone(copied_tests_folder(tmp_path, kept), tmp_path, options=options)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed, 1 warning in" in result.stdout, result.stdout
    said = " ".join(result.stdout.split())
    assert "PytestConfigWarning" in said, result.stdout
    assert said.count(f"LONGEST_FIRST names test files that do not exist under tests/: test_{renamed}.py;") == 1, \
        result.stdout


def test_a_renamed_file_fails_the_check_and_is_named(tmp_path):
    renamed, kept = without_one(conftest.LONGEST_FIRST)
    check = f"{pathlib.Path(__file__).name}::test_every_name_in_the_order_has_its_test_file"
    result = run_alone(copied_tests_folder(tmp_path, kept), tmp_path, check)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "1 failed" in result.stdout
    said = " ".join(result.stdout.split())
    assert f"AssertionError: tests/conftest.py: LONGEST_FIRST names test files that do not exist under tests/: " \
           f"test_{renamed}.py;" in said, result.stdout


def test_a_run_of_one_file_goes_on_when_every_name_has_its_file(tmp_path):
    result = run_alone(copied_tests_folder(tmp_path, conftest.LONGEST_FIRST), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
    assert "LONGEST_FIRST" not in result.stdout + result.stderr
