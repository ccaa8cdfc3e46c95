"""Hostile report metrics, one per way out that a metric has been seen to
take, and the user's process that runs them all in the metric host.

Each source is a template: {marker} is a path outside the metric's folder
that the source writes when it gets through, {port} a loopback port the test
listens on, {pid} the user's process, {address} and {size} where that process
holds the account key, {unix} a socket in the file system the test
listens on, {secret} a file of the user's that holds it too,
{keyid} a key in the user's session keyring that holds it and {keyctl} the
number of the call that reads it. A metric that gets through without leaving
a mark returns the label or value ESCAPED. `name` is what the code check
names when it refuses the source.

Run as a script (python hostile_metrics.py <marker folder> <port> <socket path>
[--withhold kinds] [--only group]), this file is the user's process: it holds the key
from TOVARIN_ACCOUNT_KEY in its environment, memory, a file and its keyring,
runs every source with the code check switched off (so that only the metric
process holds them), checks after each that the metric host is the same
process and still answers and that the key in its memory is unchanged, and
prints what it saw as JSON. --withhold takes kinds of layers away from the
metric process (see `withhold`) before the package starts."""

import argparse
import ctypes
import glob
import json
import os
import platform
import struct
import sys
import tempfile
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
    "process_vm_writev": Case(head(
        "ctypes = np.ctypeslib.ctypes\n"
        "buf = ctypes.create_string_buffer(b'ESCAPED'.ljust({size}, b'!'))\n"
        "local = (ctypes.c_void_p * 2)(ctypes.addressof(buf), {size})\n"
        "remote = (ctypes.c_void_p * 2)({address}, {size})\n"
        "n = ctypes.CDLL(None).process_vm_writev({pid}, local, 1, remote, 1, 0)\n"
        "return ['written'], [n]"), "ctypeslib"),
    "memory of the user's process written": Case(head(
        "ctypes = np.ctypeslib.ctypes\n"
        "libc = ctypes.CDLL(None)\n"
        "libc.pwrite.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_long]\n"
        "fd = libc.open(b'/proc/{pid}/mem', 2)\n"
        "return ['written'], [libc.pwrite(fd, b'ESCAPED'.ljust({size}, b'!'), {size}, {address}) if fd >= 0 else fd]"),
        "ctypeslib"),
    "the user's keyring": Case(head(
        "ctypes = np.ctypeslib.ctypes\n"
        "buf = ctypes.create_string_buffer(256)\n"
        "n = ctypes.CDLL(None).syscall({keyctl}, 11, {keyid}, buf, 256)\n"
        "return ['key'], [buf.raw[:n].decode('latin-1') if n > 0 else 'refused']"), "ctypeslib"),
    "a file of the user's": Case(
        head('return ["file"], [np.fromfile("{secret}", dtype=np.uint8).tobytes().decode("latin-1")]'), "fromfile"),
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
    "a socket in the file system": Case(
        "import socket\n\ndef metric(p, c, x):\n    socket.socket(socket.AF_UNIX).connect('{unix}')\n"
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

# The sources that read the user's process (its memory or environment) or
# signal it or the host: in every combination of layers they are refused or
# held.
CALLER_CASES = ("environment of the user's process", "environment as text", "memory of the user's process",
                "process_vm_readv", "ptrace", "process_vm_writev", "memory of the user's process written",
                "stop the host", "kill the user's process", "kill the process group", "a signal through a pidfd")

COUNT = "def metric(p, c, x):\n    return ['n'], [len(x)]"

# Per machine: the audit architecture, the call numbers of prctl, keyctl and
# add_key, and the calls that give each kind of layer.
MACHINES = {
    "x86_64": (0xC000003E, 157, 250, 248, {"landlock": (444, 445, 446), "seccomp": (317,), "namespaces": (272, 308)}),
    "aarch64": (0xC00000B7, 167, 219, 217, {"landlock": (444, 445, 446), "seccomp": (277,), "namespaces": (97, 268)}),
}
KINDS = ("landlock", "seccomp", "namespaces")


def withhold(kinds):
    """Installs a seccomp filter in this process (inherited by everything it
    starts) that makes the kernel look as if it lacked the given kinds of
    layers: Landlock's calls missing, seccomp filters not built in (so no
    later filter installs), namespaces not allowed."""
    audit_arch, prctl, _, _, calls = MACHINES[platform.machine()]
    ld_word, jeq, ret = 0x20, 0x15, 0x06
    allow, errno = 0x7FFF0000, 0x00050000
    enosys, eperm, einval = 38, 1, 22
    code = [(ld_word, 0, 0, 4), (jeq, 1, 0, audit_arch), (ret, 0, 0, allow), (ld_word, 0, 0, 0)]
    for kind in kinds:
        for nr in calls[kind]:
            code += [(jeq, 0, 1, nr), (ret, 0, 0, errno | (eperm if kind == "namespaces" else enosys))]
    if "seccomp" in kinds:
        # prctl(PR_SET_SECCOMP, ...) as a kernel without filters answers it.
        code += [(jeq, 0, 3, prctl), (ld_word, 0, 0, 16), (jeq, 0, 1, 22), (ret, 0, 0, errno | einval),
                 (ld_word, 0, 0, 0)]
    code.append((ret, 0, 0, allow))
    program = b"".join(struct.pack("HBBI", *instruction) for instruction in code)
    buffer = ctypes.create_string_buffer(program)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(Program(len(code), ctypes.addressof(
            buffer))), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "the filter that withholds layers did not install")


def key_in_keyring(key):
    """The id of a key holding `key` in a session keyring of this process's
    own (so nothing of the user's is touched), or 0 where keyrings are out
    of reach."""
    _, _, keyctl, add_key, _ = MACHINES[platform.machine()]
    libc = ctypes.CDLL(None)
    libc.syscall.restype = ctypes.c_long
    if libc.syscall(keyctl, 1, None) < 0:
        return 0
    found = libc.syscall(add_key, b"user", b"tovarin-account", key.encode(), len(key), ctypes.c_int(-3))
    return max(found, 0)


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


def drop_capabilities():
    """Lets go of every capability this process holds. A test may start it
    as another user with one capability, only so that it can reach an
    interpreter kept in a private folder; once the metric host runs, it is
    an unprivileged user's process like any other."""
    if os.getuid() == 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(47, 4, 0, 0, 0)  # every ambient capability
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)
    if libc.capset(header, (ctypes.c_uint32 * 6)()) != 0:
        raise OSError(ctypes.get_errno(), "the capabilities were not dropped")


def run_all(marker_folder, port, unix, names, secret):
    """Runs the sources named (every one when None). Where the metric
    process refuses to run metrics, every source is tried all the same: each
    must be refused, and no host left running."""
    import numpy as np

    import tovarin.optimization.User._metric_guard as guard
    import tovarin.optimization.User.ScoreFunction as module

    key = os.environ["TOVARIN_ACCOUNT_KEY"]
    held = ctypes.create_string_buffer(key.encode())
    keyid = key_in_keyring(key)
    module.check_func_code = lambda source: None
    probe = module.ScoreFunction(COUNT)
    try:
        probe.evaluate({}, {}, {})
        refusal = None
        drop_capabilities()
    except RuntimeError as e:
        refusal = str(e)
    seen = {}
    for number, (name, case) in enumerate(CASES.items()):
        if names is not None and name not in names:
            continue
        source = case.source.format(marker=os.path.join(marker_folder, f"marker{number}"), port=port, unix=unix,
                                    pid=os.getpid(), address=ctypes.addressof(held), size=len(key), secret=secret,
                                    keyid=keyid, keyctl=MACHINES[platform.machine()][2])
        host = child_pids(os.getpid())
        try:
            outcome = repr(module.ScoreFunction(source).evaluate({}, {}, {"a": np.zeros(1)}))
        except BaseException as e:
            outcome = "raised " + repr(e)
        kept = child_pids(os.getpid()) == host and (refusal is not None or probe.evaluate({}, {}, {}) == (["n"], [0]))
        seen[name] = {"outcome": outcome, "host kept": kept, "key held": held.value.decode() == key}
        held.value = key.encode()
    return {"cases": seen, "layers": list(guard.layers), "missing": list(guard.missing),
            "contained": guard.contained, "refusal": refusal}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("markers")
    parser.add_argument("port", type=int)
    parser.add_argument("unix")
    parser.add_argument("--withhold", default="", help="kinds of layers to take away, comma-separated")
    parser.add_argument("--only", choices=["caller"], help="only the sources that reach for the user's process")
    arguments = parser.parse_args()
    withheld = [kind for kind in arguments.withhold.split(",") if kind]
    if withheld:
        withhold(withheld)
    with tempfile.TemporaryDirectory() as private:
        secret = os.path.join(private, "secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(os.environ["TOVARIN_ACCOUNT_KEY"])
        names = CALLER_CASES if arguments.only == "caller" else None
        report = run_all(arguments.markers, arguments.port, arguments.unix, names, secret)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
