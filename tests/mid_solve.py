"""For child interpreters that act mid-solve (a Ctrl-C, an exit, a clearing
of the exit functions): SIGINT's handler as the C library holds it; a wait
until every solving thread is inside the front's call, past its arguments,
so that a Ctrl-C finds each call under way and none about to begin; and a
wait until a solver's own code runs, the call's set-up all done."""

import ctypes
import dis
import inspect
import signal
import sys
import time

libc = ctypes.CDLL(None)


class DlInfo(ctypes.Structure):
    _fields_ = [("file", ctypes.c_char_p), ("base", ctypes.c_void_p), ("symbol", ctypes.c_char_p),
                ("address", ctypes.c_void_p)]


class SigAction(ctypes.Structure):
    # The C library's struct sigaction, as glibc lays it out on Linux.
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]


SA_RESTART = 0x10000000


def sigint_action():
    """SIGINT's handler in place as the C library holds it: `handler`,
    `mask` and `flags`."""
    action = SigAction()
    libc.sigaction(signal.SIGINT, None, ctypes.byref(action))
    return action


def sigint_handler_image():
    """The file of the image that holds SIGINT's handler in place (b"" for
    none)."""
    found = DlInfo()
    return (libc.dladdr(ctypes.c_void_p(sigint_action().handler), ctypes.byref(found)) and found.file) or b""


def call_instruction(function, name):
    """The offsets of `function`'s first call after it loads `name`: its
    arguments must call nothing."""
    instructions = list(dis.get_instructions(function))
    loaded = next(n for n, instruction in enumerate(instructions) if instruction.argval == name)
    at = next(n for n in range(loaded, len(instructions)) if instructions[n].opname == "CALL")
    return range(instructions[at].offset, instructions[at + 1].offset)


def inside(frame, function, offsets):
    while frame is not None:
        if frame.f_code is function.__code__:
            return frame.f_lasti in offsets
        frame = frame.f_back
    return False


def wait_until_inside(function, name, count):
    """Returns once `count` threads stand inside `function`'s call of `name`."""
    offsets = call_instruction(function, name)
    while sum(inside(frame, function, offsets) for frame in sys._current_frames().values()) < count:
        time.sleep(0.001)


def wait_until_running(module_file):
    """Returns once some thread runs code of the file ending in `module_file`."""
    def runs(frame):
        while frame is not None:
            if frame.f_code.co_filename.endswith(module_file):
                return True
            frame = frame.f_back
        return False

    while not any(map(runs, sys._current_frames().values())):
        time.sleep(0.001)


def inside_function(frame, name):
    """Whether `frame` or a frame that called it runs a function called `name`."""
    while frame is not None:
        if frame.f_code.co_name == name:
            return True
        frame = frame.f_back
    return False


def call_at(function, text):
    """Where `function` stands while it runs the call on its line holding
    `text`: its code and that line."""
    lines, first = inspect.getsourcelines(function)
    return function.__code__, first + next(i for i, line in enumerate(lines) if text in line)


def stands_at(frame, places):
    """Whether `frame` or a frame that called it stands at one of `places`."""
    while frame is not None:
        if (frame.f_code, frame.f_lineno) in places:
            return True
        frame = frame.f_back
    return False
