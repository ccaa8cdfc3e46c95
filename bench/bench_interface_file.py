"""The interface file: Interface.save and Interface.load of an interface over a
tiny model class whose text is a prepared ASCII string (1 MiB and 64 MiB), with
the real report-creator stand-in, against the same file written and read in
plain Python.

The other side is what a user who keeps this state in this file format writes
with the standard library, the fastest way it offers: json.dumps of the
members, pickle.dump of that text straight into a temporary file made with
tempfile.mkstemp beside the target, flush, fsync and os.replace, so that a
crash leaves the old file or the new one whole, never half of one; to read,
a pickle.Unpickler that resolves no globals (as the pickle documentation
advises for files from elsewhere) on the opened file, json.loads and the
assignments. Checks first that both write the same bytes and load the same
state; exits non-zero otherwise.

The two sides take turns (200 times each at 1 MiB, 7 at 64 MiB) and the best
time of each counts: a save ends in fsync, whose time swings with whatever
else the disk is doing, and a load of 1 MiB takes about a millisecond. Every
load makes and frees strings of the file's size, and the C library's
allocator settles on where such strings go from the calls it has seen: the
side that runs first keeps the worse place for the whole run (1 MiB loads:
up to 10 % slower, whichever side it is). So the comparison runs twice, in a
fresh process for each side going first, and each side's best over both
counts. The allocator keeps its own settings on both sides.

Target: tovarin at least 0.90 of the other side's speed (ratio = baseline
time / tovarin time) for save and load at 1 MiB and 64 MiB, the file's own
checks beside the same serialisation. When it was set, under a machine load
of about 35 on 8 cores: 0.99 to 1.03."""

import contextlib
import json
import os
import pickle
import subprocess
import sys
import tempfile

from tovarin.optimization.User.Interface import Interface
from tovarin.optimization.User.Report import ReportCreator

from timing import best_in_turns

RUNS = {1 << 20: 200, 64 << 20: 7}
TARGET = 0.9
PLAIN = ["list_of_temp_models", "default_num_solutions", "default_poolgap", "list_of_explanations", "params"]
SIDES = ("ours", "theirs")


class TinyModel:
    def __init__(self, text=""):
        self.text = text

    def to_string(self):
        return self.text

    def load_from_string(self, text):
        self.text = text


class NoGlobals(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed")


def baseline_save(interface, path):
    members = {"model": interface.model.to_string(), "user_name": interface.user_name,
               "reportCreator": interface.reportCreator.to_string()}
    for name in PLAIN:
        members[name] = getattr(interface, name)
    text = json.dumps(members)
    folder, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            pickle.dump(text, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def baseline_load(interface, path):
    with open(path, "rb") as f:
        text = NoGlobals(f).load()
    members = json.loads(text)
    interface.model.load_from_string(members["model"])
    interface.user_name = members["user_name"]
    interface.reportCreator = ReportCreator(interface, interface.user_name)
    interface.reportCreator.load_from_string(members["reportCreator"])
    for name in PLAIN:
        setattr(interface, name, members[name])


def state(interface):
    return ({k: v for k, v in vars(interface).items() if k not in ("model", "reportCreator")},
            interface.model.text, interface.reportCreator.to_string())


def in_turns(first, calls, runs):
    """best_in_turns with `first` taking the first turn."""
    ordered = {name: calls[name] for name in sorted(calls, key=lambda name: name != first)}
    return best_in_turns(ordered, runs)


def measure(first):
    """{operation and size: {side: best seconds}}, `first` taking the first turn."""
    best = {}
    quiet = open(os.devnull, "w")
    with tempfile.TemporaryDirectory() as folder:
        for size, runs in RUNS.items():
            text = "m" * size
            interface = Interface("bench-key", TinyModel(text), "bench")
            ours = os.path.join(folder, "ours.tovarin_interface")
            theirs = os.path.join(folder, "theirs.tovarin_interface")
            with contextlib.redirect_stdout(quiet):
                interface.save(ours)
            baseline_save(interface, theirs)
            with open(ours, "rb") as a, open(theirs, "rb") as b:
                if a.read() != b.read():
                    sys.exit(f"the files of {size} bytes differ")
            loaded_ours, loaded_theirs = Interface("bench-key", TinyModel()), Interface("bench-key", TinyModel())
            with contextlib.redirect_stdout(quiet):
                loaded_ours.load(ours)
            baseline_load(loaded_theirs, ours)
            if state(loaded_ours) != state(loaded_theirs) or loaded_ours.model.text != text:
                sys.exit(f"the loaded states of {size} bytes differ")

            with contextlib.redirect_stdout(quiet):
                best[f"save {size}"] = in_turns(first, {"ours": lambda: interface.save(ours),
                                                        "theirs": lambda: baseline_save(interface, theirs)}, runs)
                best[f"load {size}"] = in_turns(first, {"ours": lambda: loaded_ours.load(ours),
                                                        "theirs": lambda: baseline_load(loaded_theirs, ours)}, runs)
    quiet.close()
    return best


def report(key, ours, theirs):
    operation, size = key.split()
    ratio = theirs / ours
    miss = "" if ratio >= TARGET else "  BELOW TARGET"
    print(f"{operation} {int(size) >> 20} MiB: tovarin {ours:.4f} s, baseline {theirs:.4f} s, "
          f"ratio {ratio:.2f} (target >= {TARGET:.2f}){miss}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--first":
        print(json.dumps(measure(sys.argv[2])))
        return 0
    results = []
    for first in SIDES:
        child = subprocess.run([sys.executable, __file__, "--first", first], capture_output=True, text=True)
        if child.returncode != 0:
            sys.stderr.write(child.stderr)
            return child.returncode
        results.append(json.loads(child.stdout))
    for key in results[0]:
        report(key, *(min(result[key][side] for result in results) for side in SIDES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
