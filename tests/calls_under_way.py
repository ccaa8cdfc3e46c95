"""For child interpreters that send themselves, or get, a Ctrl-C mid-solve:
waits until every solving thread is inside the front's call, past its
arguments, so that the Ctrl-C finds each call under way and none about to
begin (a call begun after a Ctrl-C is not stopped by it)."""

import dis
import sys
import time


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
