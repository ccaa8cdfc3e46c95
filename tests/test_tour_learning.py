"""The tour demo end to end: solved tours become a real-world data set, a
data-bridge model learns from it, and its tours beat random tours."""
import os
import pathlib
import re
import subprocess
import sys

from conftest import HANG_SECONDS

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def run_example(name, tmp_path):
    # The example's own temporary folder: the models' checkpoint folders go there, not into a shared one
    # whose names drawn after random.seed(0) earlier runs may have taken.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, timeout=HANG_SECONDS,
                          cwd=EXAMPLES, env=env)


def test_learned_tours_beat_random_tours(tmp_path):
    done = run_example("tour_learning.py", tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith(("train:", "held-out:", "learned"))]
    assert len(lines) == 3
    assert re.fullmatch(r"train: 150 instances of 5 cities solved on highs; real-world duration mean \S+", lines[0])
    held = re.fullmatch(r"held-out: 40 instances; real-world duration mean learned (\S+), random (\S+), "
                        r"solver on assumed durations (\S+) \(gap closed -?\d+%\)", lines[1])
    assert held and float(held[1]) < float(held[2])
    assert lines[2] == "learned tours valid: 40/40"


def test_shift_roster_example(tmp_path):
    done = run_example("shift_roster.py", tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith(("instance", "verbosity"))]
    assert [re.fullmatch(r"instance (\d): (\d+) rosters, chosen \d, team preference \S+", line)[1]
            for line in lines[:3]] == ["0", "1", "2"]
    assert lines[3:] == ["verbosity after: 1"]
