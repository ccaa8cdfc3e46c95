"""The interface file: Interface.save and Interface.load of an interface over a
tiny model class whose text is a prepared ASCII string (1 MiB and 64 MiB), with
the real report-creator stand-in, against the same steps in plain Python
(json.dumps, pickle.dumps, a temporary file, fsync and os.replace; a
no-globals unpickler, json.loads and the assignments). Checks first that both
write the same bytes and load the same state; exits non-zero otherwise. The
two sides take turns (200 times each at 1 MiB, 7 at 64 MiB) and the best time
of each counts: a save ends in fsync, whose time swings with whatever else the
disk is doing, and a load of 1 MiB takes about a millisecond. The allocator's
mmap threshold is fixed first (see fixed_allocator)."""

import contextlib
import ctypes
import io
import json
import os
import pickle
import sys
import tempfile

from tovarin.optimization.User.Interface import Interface
from tovarin.optimization.User.Report import ReportCreator

from timing import best_in_turns

RUNS = {1 << 20: 200, 64 << 20: 7}
M_MMAP_THRESHOLD = -3  # glibc's mallopt parameter
TARGET = 0.9
PLAIN = ["list_of_temp_models", "default_num_solutions", "default_poolgap", "list_of_explanations", "params"]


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
    data = pickle.dumps(json.dumps(members))
    folder, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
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


def fixed_allocator():
    """Every load makes and frees strings of the file's size. glibc raises its
    mmap threshold after such a free, so whether the next large string gets
    pages already mapped depends on which call freed the last one: in turns,
    one side kept the warm pages (1 MiB: 1.42 ms against 1.22 ms, or the other
    way round, for the same steps). A fixed threshold gives every large
    string fresh pages on both sides (then 2.0 ms each). Other C libraries
    are left as they are."""
    try:
        ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 128 * 1024)
    except (AttributeError, OSError):
        pass


def report(operation, size, extension, baseline):
    ratio = baseline / extension
    miss = "" if ratio >= TARGET else "  BELOW TARGET"
    print(f"{operation} {size >> 20} MiB: tovarin {extension:.4f} s, baseline {baseline:.4f} s, "
          f"ratio {ratio:.2f} (target >= {TARGET:.2f}){miss}")


def main():
    fixed_allocator()
    quiet = open(os.devnull, "w")
    with tempfile.TemporaryDirectory() as folder:
        for size, runs in RUNS.items():
            text = "m" * size
            interface = Interface("bench-key", TinyModel(text), "bench")
            ours, theirs = os.path.join(folder, "ours.tovarin_interface"), os.path.join(folder, "theirs.tovarin_interface")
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
                saves = best_in_turns({"ours": lambda: interface.save(ours),
                                       "theirs": lambda: baseline_save(interface, theirs)}, runs)
                loads = best_in_turns({"ours": lambda: loaded_ours.load(ours),
                                       "theirs": lambda: baseline_load(loaded_theirs, ours)}, runs)
            report("save", size, saves["ours"], saves["theirs"])
            report("load", size, loads["ours"], loads["theirs"])
    quiet.close()


if __name__ == "__main__":
    main()
