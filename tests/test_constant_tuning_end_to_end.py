"""Constant tuning end to end: the example tunes constants to simulated picks with real HiGHS solves."""
import pathlib
import re

from conftest import run_python

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "constant_tuning.py"


def test_tuning_brings_the_model_closer_to_the_picks():
    done = run_python(EXAMPLE.read_text(), cwd=EXAMPLE.parent)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    untuned = re.fullmatch(r"untuned: error (\S+), (\d) of 6 picks matched", lines[-3])
    tuned = re.fullmatch(r"tuned: error (\S+), (\d) of 6 picks matched", lines[-2])
    assert untuned and tuned
    assert float(tuned[1]) < float(untuned[1]) and int(tuned[2]) > int(untuned[2])
    assert lines[-1] == "tuned constants within bounds: True"
    assert [line.split(":")[0] for line in lines if line.startswith("Epoch")] == [f"Epoch {k} / 15" for k in range(15)]
