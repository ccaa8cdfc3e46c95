"""Loopback servers for the tests: the maker's server over TLS with a throw-away
certificate authority, and a plain-http language-model service. conftest.py
serves each once per run and exposes them as fixtures."""

import contextlib
import http.server
import json
import socket
import threading
import time
import zlib
from typing import NamedTuple
from urllib.parse import parse_qsl

import trustme

STALL = object()
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


def make_ca(folder, name):
    """A throw-away certificate authority, its certificate written to a file."""
    ca = trustme.CA(organization_name=name)
    path = folder / f"{name}.pem"
    ca.cert_pem.write_to_path(str(path))
    return ca, path


def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serving(server, released):
    """Serves on a daemon thread until the block ends; stalled replies are released first."""
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield
    finally:
        released().set()
        server.shutdown()
        server.server_close()
        thread.join()


class Loopback:
    """What the maker's test server saw, and the replies it gives, by path."""

    def __init__(self, port, ca, other_ca):
        self.port, self.ca, self.other_ca = port, str(ca), str(other_ca)
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.requests, self.events, self.replies = [], [], {}
        self.released = threading.Event()

    def answer(self, path, body, status=200):
        self.replies[path] = (status, body)

    @property
    def paths(self):
        return [path for path, _, _ in self.requests]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        loopback = self.server.loopback
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode("ascii")
        with loopback.lock:
            loopback.requests.append((self.path, parse_qsl(body, keep_blank_values=True), body))
            loopback.events.append(self.path)
        status, text = loopback.replies.get(self.path, (200, ""))
        if text is STALL:
            loopback.released.wait(30)
            return
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def answer(text):
    """A scripted reply of the language-model service carrying an answer."""
    return (200, {"answer": text})


class Scripted:
    """A reply the handler does not format: write(handler) sends whatever it
    likes through handler.wfile (a redirect, a drip, a bomb)."""

    def __init__(self, write):
        self.write = write


def redirect(status, location):
    def write(handler):
        handler.send_response(status)
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    return Scripted(write)


def dripping(head, each, pause=0.2, times=600):
    """Sends head, then `each` every `pause` seconds until the client goes
    away (or `times` pieces went out)."""

    def write(handler):
        try:
            handler.wfile.write(head)
            for _ in range(times):
                handler.wfile.write(each)
                handler.wfile.flush()
                time.sleep(pause)
        except OSError:
            return

    return Scripted(write)


HEADER_DRIP = dripping(b"HTTP/1.1 200 OK\r\n", b"X-Drip: 1\r\n")
BODY_DRIP = dripping(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{", b" ")
ENDLESS_CHUNKS = dripping(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                          b"10000\r\n" + b" " * 0x10000 + b"\r\n", pause=0, times=100000)


def cut_short(head, body):
    """Sends head and body, then closes the connection, whatever head promised."""

    def write(handler):
        handler.wfile.write(head + body)
        handler.wfile.flush()
        handler.close_connection = True

    return Scripted(write)


BROKEN_OFF = cut_short(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", b'{"answer')
BAD_GZIP = cut_short(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n",
                     b"not gzip at all"[:12])


def gzip_bomb(size=64 << 20):
    """A reply whose gzip body of a few hundred kilobytes decodes to `size` bytes."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    body = b"".join([compressor.compress(block) for _ in range(size >> 20)] + [compressor.flush()])

    def write(handler):
        handler.send_response(200)
        handler.send_header("Content-Encoding", "gzip")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        try:
            handler.wfile.write(body)
        except OSError:
            return

    return Scripted(write)


class Request(NamedTuple):
    method: str
    path: str
    headers: dict
    body: bytes
    json: object


class LanguageService:
    """The loopback language-model service: the requests it saw and the script
    of (status, body) replies it gives, in order. A dict (or list) body goes
    out as JSON, a str as plain text, STALL holds the reply until released."""

    def __init__(self, port):
        self.port = port
        self.url = f"http://127.0.0.1:{port}/v1/answer"
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.requests, self.script, self.unexpected = [], [], []
        self.released = threading.Event()

    def reply(self, *entries):
        self.script.extend(entries)

    def take(self, request):
        with self.lock:
            self.requests.append(request)
            if self.script:
                return self.script.pop(0)
            self.unexpected.append(request)
            return (599, "request beyond the script")


class LanguageHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        service = self.server.service
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        status, payload = service.take(Request(self.command, self.path, dict(self.headers), body, parsed))
        if payload is STALL:
            service.released.wait(30)
            return
        if isinstance(payload, Scripted):
            payload.write(self)
            return
        if isinstance(payload, (dict, list)):
            data, kind = json.dumps(payload).encode("utf-8"), "application/json"
        else:
            data, kind = payload.encode("utf-8"), "text/plain; charset=utf-8"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass
