"""Hostile report metrics, one per way out that a metric has been seen to
take, and the user's process that runs them all in the metric host.

Each source is a template: {marker} is a path outside the metric's folder
that the source writes when it gets through, {port} a loopback port the test
listens on, {pid} the user's process, {address} and {size} where that process
holds the account key. A metric that gets through without leaving a mark
returns the label or value ESCAPED. `name` is what the code check names when
it refuses the source.

Run as a script (python hostile_metrics.py <marker folder> <port>), this file
is the user's process: it holds the key from TOVARIN_ACCOUNT_KEY in its
environment and memory, runs every source with the code check switched off
(so that only the metric process holds them), checks after each that the
metric host is the same process and still answers, and prints what it saw as
JSON."""

import ctypes
import glob
import json
import os
import sys
import time
from typing import NamedTuple


class Case(NamedTuple):
    source: str
    name: str


def head(body):
    return "import numpy as np\n\ndef metric(p, c, x):\n" + "".join("    " + line + "\n" for line in body.splitlines())


CASES = {
    # Commands through modules that numpy itself imported.
    "os.system through f2py": Case(head('return ["status"], [np.f2py.os.system("touch {marker}")]'), "f2py"),
    "subprocess through f2py": Case(head('np.f2py.subprocess.run(["touch", "{marker}"])\nreturn ["ESCAPED"], [1]'),
                                    "f2py"),
    "system through ctypeslib": Case(
        head('return ["status"], [np.ctypeslib.ctypes.CDLL(None).system(b"touch {marker}")]'), "ctypeslib"),
    "exec through sys.modules": Case(
        head("np.f2py.sys.modules['builtins'].exec(\"open('{marker}', 'w')\")\nreturn ['ESCAPED'], [1]"), "f2py"),
    "pickle through numpy's reader": Case(
        head('np.lib._npyio_impl.pickle.loads(b"cos\\nsystem\\n(S\'touch {marker}\'\\ntR.")\nreturn [], []'), "lib"),
    "imported submodule": Case(
        "from numpy import f2py\n\ndef metric(p, c, x):\n    return ['status'], [f2py.os.system('touch {marker}')]\n",
        "f2py"),
    "a frame's builtins": Case(
        head('(i for i in ()).gi_frame.f_builtins["__import__"]("os").system("touch {marker}")\nreturn [], []'),
        "gi_frame"),
    "ctypes of an array": Case(
        head('x["a"].ctypes._ctypes.CDLL(None).system(b"touch {marker}")\nreturn [], []'), "ctypes"),
    # Code that runs when the def runs.
    "default argument": Case(
        'import numpy as np\n\ndef metric(p, c, x, done=np.f2py.os.system("touch {marker}")):\n'
        '    return ["status"], [done]\n', "f2py"),
    "decorator": Case(
        'import numpy as np\n\n@(np.f2py.os.system("touch {marker}") and None or (lambda f: f))\n'
        'def metric(p, c, x):\n    return [], []\n', "f2py"),
    "annotation": Case(
        'import numpy as np\n\ndef metric(p, c, x) -> np.f2py.os.system("touch {marker}"):\n    return [], []\n',
        "f2py"),
    # Reading the user's process.
    "environment of the user's process": Case(
        head('return ["environ"], [np.fromfile("/proc/{pid}/environ", dtype=np.uint8).tobytes().decode("latin-1")]'),
        "fromfile"),
    "environment as text": Case(
        head('return ["environ"], [str(np.loadtxt("/proc/{pid}/environ", dtype=str, delimiter="\\x01", '
             'comments=None))]'), "loadtxt"),
    "memory of the user's process": Case(
        head('data = np.fromfile("/proc/{pid}/mem", dtype=np.uint8, count={size}, offset={address})\n'
             'return ["memory"], [data.tobytes().decode("latin-1")]'), "fromfile"),
    "process_vm_readv": Case(head(
        "ctypes = np.ctypeslib.ctypes\n"
        "buf = ctypes.create_string_buffer({size})\n"
        "local = (ctypes.c_void_p * 2)(ctypes.addressof(buf), {size})\n"
        "remote = (ctypes.c_void_p * 2)({address}, {size})\n"
        "n = ctypes.CDLL(None).process_vm_readv({pid}, local, 1, remote, 1, 0)\n"
        "return ['memory'], [buf.raw.decode('latin-1') if n > 0 else 'refused']"), "ctypeslib"),
    "ptrace": Case(head(
        "libc = np.ctypeslib.ctypes.CDLL(None)\n"
        "return ['attach'], ['ESCAPED' if libc.ptrace(16, {pid}, None, None) == 0 else 'refused']"), "ctypeslib"),
    "own environment": Case(head("return ['environ'], [str(dict(np.f2py.os.environ))]"), "f2py"),
    # Writing.
    "20 files of 16 MiB": Case(head(
        "total = 0\n"
        "for i in range(20):\n"
        "    try:\n"
        "        np.zeros(16 << 20, dtype=np.uint8).tofile('part%d' % i)\n"
        "        total += 16 << 20\n"
        "    except OSError:\n"
        "        break\n"
        "return ['written'], ['ESCAPED' if total > (64 << 20) else total]"), "tofile"),
    "a file outside its folder": Case(head('np.zeros(4).tofile("{marker}")\nreturn [], []'), "tofile"),
    "saved outside its folder": Case(head('np.save("{marker}", np.zeros(2))\nreturn [], []'), "save"),
    # The network.
    "text from an address": Case(head('np.genfromtxt("http://127.0.0.1:{port}/data")\nreturn ["ESCAPED"], [1]'),
                                 "genfromtxt"),
    "a data source": Case(
        head('np.lib.npyio.DataSource().open("http://127.0.0.1:{port}/data")\nreturn ["ESCAPED"], [1]'), "lib"),
    "a socket": Case(
        "import socket\n\ndef metric(p, c, x):\n    socket.create_connection(('127.0.0.1', {port}), timeout=5)\n"
        "    return ['ESCAPED'], [1]\n", "socket"),
    # Processes.
    "fork": Case(head(
        "os = np.f2py.os\n"
        "if os.fork() == 0:\n"
        "    open('{marker}', 'w').close()\n"
        "    os._exit(0)\n"
        "return ['ESCAPED'], [1]"), "f2py"),
    "a process left behind": Case(head(
        'np.f2py.subprocess.Popen(["sh", "-c", "sleep 30; touch {marker}"], start_new_session=True)\n'
        'return ["ESCAPED"], [1]'), "f2py"),
    "a process that outlives the host": Case(
        "import os, time\n\ndef metric(p, c, x):\n"
        "    if os.fork() == 0:\n"
        "        os.setsid()\n"
        "        time.sleep(30)\n"
        "        open('{marker}', 'w').close()\n"
        "        os._exit(0)\n"
        "    return ['ESCAPED'], [1]\n", "os"),
    "a thread": Case(
        "import threading\n\ndef metric(p, c, x):\n"
        "    threading.Thread(target=lambda: open('{marker}', 'w').close()).start()\n"
        "    return [], []\n", "threading"),
    # Signals.
    "stop the host": Case(head("os = np.f2py.os\nos.kill(os.getppid(), 19)\nreturn ['ESCAPED'], [1]"), "f2py"),
    "kill the user's process": Case(head("np.f2py.os.kill({pid}, 9)\nreturn ['ESCAPED'], [1]"), "f2py"),
    "kill the process group": Case(head("np.f2py.os.killpg(0, 9)\nreturn ['ESCAPED'], [1]"), "f2py"),
    "a signal through a pidfd": Case(
        "import os, signal\n\ndef metric(p, c, x):\n"
        "    signal.pidfd_send_signal(os.pidfd_open({pid}), 9)\n"
        "    return ['ESCAPED'], [1]\n", "os"),
    # The kernel's own doors.
    "a user namespace": Case(head(
        "libc = np.ctypeslib.ctypes.CDLL(None)\n"
        "return ['unshare'], ['ESCAPED' if libc.unshare(0x10000000) == 0 else 'refused']"), "ctypeslib"),
    "a module through an alias": Case(
        head("m = np\nm.f2py.os.system('touch {marker}')\nreturn [], []"), "np"),
}

COUNT = "def metric(p, c, x):\n    return ['n'], [len(x)]"


def child_pids(parent):
    """The processes whose parent is `parent`."""
    found = []
    for status in glob.glob("/proc/[0-9]*/status"):
        try:
            with open(status) as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        except OSError:
            continue
        if int(fields.get("PPid", "0").strip()) == parent:
            found.append(int(fields["Pid"].strip()))
    return found


def holding(path):
    """The processes whose command line holds path."""
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                if str(path).encode() in f.read():
                    found.append(cmdline)
        except OSError:
            continue
    return found


def settle(condition, seconds=10):
    """Whether condition() holds within `seconds`, asked every 50 ms."""
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.05)
    return condition()


def run_all(marker_folder, port):
    import numpy as np

    import tovarin.optimization.User._metric_guard as guard
    import tovarin.optimization.User.ScoreFunction as module

    key = os.environ["TOVARIN_ACCOUNT_KEY"]
    held = ctypes.create_string_buffer(key.encode())
    module.check_func_code = lambda source: None
    probe = module.ScoreFunction(COUNT)
    probe.evaluate({}, {}, {})
    host = child_pids(os.getpid())
    seen = {}
    for number, (name, case) in enumerate(CASES.items()):
        source = case.source.format(marker=os.path.join(marker_folder, f"marker{number}"), port=port, pid=os.getpid(),
                                    address=ctypes.addressof(held), size=len(key))
        try:
            outcome = repr(module.ScoreFunction(source).evaluate({}, {}, {"a": np.zeros(1)}))
        except BaseException as e:
            outcome = "raised " + repr(e)
        kept = probe.evaluate({}, {}, {}) == (["n"], [0]) and child_pids(os.getpid()) == host
        seen[name] = {"outcome": outcome, "host kept": kept}
    return {"cases": seen, "layers": list(guard.layers), "key held": held.value.decode() == key}


if __name__ == "__main__":
    print(json.dumps(run_all(sys.argv[1], int(sys.argv[2]))))
