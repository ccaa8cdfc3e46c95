// The program of the metric host, run as `python -I -c <program> <scratch root>
// <plan>`. It imports the standard library, numpy and the metric guard (by
// the path the plan names) and never runs metric code itself. Once started it
// seals itself (namespaces, read-only view, scratch with a write budget); per
// call it forks one child, which contains itself before it reads its input,
// then streams one record per solution. The scratch is emptied after each
// child.
#pragma once

namespace tovarin::score {

// Serves metric calls over descriptors 0 and 1: main reads a length-prefixed JSON header and a
// pickled payload, serve forks a child for the remaining solutions, and watch relays its frames
// (one kind byte, four-byte big-endian length, payload). A child that times out or dies costs one
// solution and the next child resumes behind it: with three solutions and a timeout at index 1,
// watch returns 2. A check, base or input record ends the call. Input on descriptor 0 while a
// child runs ends child and host, so a caller must await the done record before sending more.
inline constexpr const char* kHostProgram = R"HOST(
import json, os, select, shutil, signal, struct, sys, time

ROOT = sys.argv[1]
PLAN = json.loads(sys.argv[2])
CONTAINED = PLAN["contained"] is True
HOST = os.getpid()
HEAD = struct.Struct(">cI")


def put(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def frame(kind, payload):
    return HEAD.pack(kind, len(payload)) + payload


def record(fd, **fields):
    put(fd, frame(b"R", json.dumps(fields).encode()))


def take(fd, size):
    parts, left = [], size
    while left:
        piece = os.read(fd, min(left, 1 << 20))
        if not piece:
            raise EOFError
        parts.append(piece)
        left -= len(piece)
    return b"".join(parts)


def finish(child=None):
    if child:
        try:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
        except OSError:
            pass
    if not (CONTAINED and "guard" in globals() and guard.leave_host(ROOT)):
        shutil.rmtree(ROOT, ignore_errors=True)
    os._exit(0)


def load_guard(path):
    import importlib.util
    spec = importlib.util.spec_from_file_location("tovarin.optimization.User._metric_guard", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read_roots():
    places = sys.path + [sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix, "/usr", "/lib",
                         "/lib64"]
    return sorted({place for place in places if os.path.isdir(place)})


def empty(folder):
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path, ignore_errors=True)
        else:
            try:
                os.unlink(entry.path)
            except OSError:
                pass


def probe():
    """The layers a child gets: one child contains itself and reports them."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            put(w, json.dumps(guard.contain(w, HOST, ROOT, 1, PLAN["address"], PLAN["fsize"])).encode())
        finally:
            os._exit(0)
    os.close(w)
    parts = []
    while True:
        piece = os.read(r, 65536)
        if not piece:
            break
        parts.append(piece)
    os.close(r)
    os.waitpid(pid, 0)
    empty(ROOT)
    return json.loads(b"".join(parts))


try:
    import copy, io, math, pickle, traceback
    import numpy, numpy.linalg, numpy.random
    guard = load_guard(PLAN["guard"])
    layers = []
    if CONTAINED:
        layers = guard.seal_host(ROOT, PLAN["budget"], PLAN["files"], read_roots())
        layers += probe()
except BaseException as e:
    record(1, kind="fail", reason="".join(__import__("traceback").format_exception_only(e)).strip())
    finish()

LABELS_MESSAGE = ("The output of the metric function must be two lists of same length. The first list contains "
                  "the names (strings) and the second the values (floats)")
ENDS_CALL = ("check", "base", "input")


class Printed(io.TextIOBase):
    def __init__(self, cap):
        self.parts, self.room = [], cap

    def writable(self):
        return True

    def write(self, s):
        if not isinstance(s, str):
            raise TypeError("write() argument must be str, not " + type(s).__name__)
        if self.room > 0:
            self.parts.append(s[:self.room])
            self.room -= len(self.parts[-1])
        return len(s)

    def frame(self, kind, cap):
        data = "".join(self.parts).encode("utf-8", "replace")[:cap]
        return frame(kind, data.decode("utf-8", "ignore").encode()) if data else b""


def trace_of(e, scope):
    tb = e.__traceback__
    while tb is not None and tb.tb_frame.f_globals is not scope:
        tb = tb.tb_next
    return "".join(traceback.format_exception(type(e), e, tb))


def plain(v):
    if type(v) is bool:
        return v
    if isinstance(v, numpy.integer):
        return {"np": v.dtype.name, "v": int(v)}
    if isinstance(v, numpy.floating):
        if v.dtype.itemsize <= 8:
            return {"np": v.dtype.name, "v": float(v)}
        return {"np": v.dtype.name, "v": numpy.format_float_scientific(v, unique=True)}
    if isinstance(v, int):
        return int.__int__(v)
    if isinstance(v, float):
        return float.__float__(v)
    return str.__str__(v)


def checked(output):
    if not (isinstance(output, tuple) and len(output) == 2 and isinstance(output[0], list)
            and isinstance(output[1], list) and all(isinstance(l, str) for l in output[0])
            and len(output[0]) == len(output[1])):
        return {"kind": "check", "message": LABELS_MESSAGE}
    values = output[1]
    for item in values:
        if not isinstance(item, (int, float, numpy.integer, numpy.floating, str, list, tuple, dict)):
            return {"kind": "check", "message": LABELS_MESSAGE + " " + str((type(item), item))}
    for i, item in enumerate(values):
        if isinstance(item, (list, tuple)):
            values[i] = "".join(str(e) + "\n" for e in item)
        elif isinstance(item, dict):
            values[i] = "".join(str(k) + ": " + str(v) + "\n" for k, v in item.items())
    return {"kind": "result", "labels": [str.__str__(l) for l in output[0]], "values": [plain(v) for v in values]}


def base_record(e):
    if isinstance(e, SystemExit):
        code = e.code if e.code is None or type(e.code) in (int, str, bool) else str(e.code)
        return {"kind": "base", "class": "SystemExit", "code": code}
    for kind in (KeyboardInterrupt, GeneratorExit):
        if isinstance(e, kind):
            return {"kind": "base", "class": kind.__name__}
    return {"kind": "base", "class": "BaseException", "text": "".join(traceback.format_exception_only(e)).strip()}


def child(w, payload, start, count, h):
    if CONTAINED:
        os.environ.clear()
    cpu = int(math.ceil(h["limit"] * (count - start))) + h["cpu"]
    guard.contain(w, HOST, ROOT, cpu, h["address"], h["fsize"], CONTAINED)
    cap = h["cap"]

    def send(data):
        put(w, data)

    try:
        text, p, c, xs = pickle.loads(payload)
        del payload
    except BaseException as e:
        send(frame(b"R", json.dumps({"kind": "input", "text": "".join(
            traceback.format_exception_only(e)).strip()}).encode()))
        return
    try:
        code, broken = compile(text, "<string>", "exec"), None
    except Exception as e:
        code, broken = None, "".join(traceback.format_exception(type(e), e, None))
    for i in range(start, count):
        out, err = Printed(cap), Printed(cap)
        sys.stdout, sys.stderr = out, err
        scope = None
        try:
            if broken is not None:
                rec = {"kind": "failure", "trace": broken}
            else:
                scope = {"output": None, "p": copy.deepcopy(p), "c": copy.deepcopy(c), "x": copy.deepcopy(xs[i])}
                exec(code, scope)
                rec = checked(scope["output"])
        except Exception as e:
            rec = {"kind": "failure", "trace": trace_of(e, scope)}
        except BaseException as e:
            rec = base_record(e)
        finally:
            sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        data = json.dumps(rec).encode()
        if len(data) > cap:
            data = json.dumps({"kind": "invalid"}).encode()
        send(out.frame(b"O", cap) + err.frame(b"E", cap) + frame(b"R", data))
        if rec["kind"] in ENDS_CALL:
            return


def stop(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def reap(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def watch(pid, r, start, count, h):
    """Relays one child's frames; returns (next solution, whether the call ended)."""
    limit, cap = h["limit"], h["cap"]
    current, buf, deadline = start, bytearray(), time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            stop(pid)
            reap(pid)
            if current < count:
                record(1, kind="timeout")
                return current + 1, False
            return current, False
        ready, _, _ = select.select([r, 0], [], [], left)
        if 0 in ready:
            finish(pid)
        if r not in ready:
            continue
        data = os.read(r, 1 << 20)
        if not data:
            status = reap(pid)
            if current < count:
                record(1, kind="ended", status=status)
                return current + 1, False
            return current, False
        buf += data
        while len(buf) >= HEAD.size:
            kind, size = HEAD.unpack_from(buf)
            if kind not in (b"R", b"O", b"E") or size > cap:
                stop(pid)
                reap(pid)
                record(1, kind="invalid")
                return current + 1, False
            if len(buf) < HEAD.size + size:
                break
            whole = bytes(buf[:HEAD.size + size])
            del buf[:HEAD.size + size]
            if kind != b"R":
                put(1, whole)
                continue
            try:
                what = json.loads(whole[HEAD.size:])["kind"]
            except Exception:
                what = None
            if what in ENDS_CALL:
                put(1, whole)
                stop(pid)
                reap(pid)
                return count, True
            put(1, whole if what in ("result", "failure", "invalid") else frame(b"R", b'{"kind": "invalid"}'))
            current += 1
            deadline = time.monotonic() + limit
            if what not in ("result", "failure", "invalid"):
                stop(pid)
                reap(pid)
                return current, False


def serve(h, payload):
    count, start = h["count"], 0
    while start < count:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                child(w, payload, start, count, h)
            finally:
                os._exit(0)
        os.close(w)
        try:
            start, ended = watch(pid, r, start, count, h)
        finally:
            os.close(r)
            empty(ROOT)
        if ended:
            break
    record(1, kind="done")


def main():
    record(1, kind="ready", layers=layers)
    while True:
        try:
            size, = struct.unpack(">I", take(0, 4))
            h = json.loads(take(0, size))
            size, = struct.unpack(">Q", take(0, 8))
            payload = take(0, size)
            serve(h, payload)
        except (EOFError, BrokenPipeError):
            finish()


main()
)HOST";

}  // namespace tovarin::score
