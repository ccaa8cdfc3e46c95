"""Hostile model texts, checkpoints, instance files and servers: every call
ends soon with its normal failure, a failed load changes nothing, and nothing
is sent or written where it must not go."""

import base64
import http.server
import io
import json
import os
import pickle
import ssl
import stat
import threading
import time
import zipfile
import zlib

import numpy as np
import pytest
import torch
import trustme

from conftest import HANG_SECONDS, error_records, run_bounded
from hostile_models import MAKERS, blob, fields, network, scramble, snapshot, unchanged
from tovarin.optimization.Bounds import DecisionVars
from tovarin.utils.utils import _model_text_key, error_log, xor_encrypt

LOADING_FAILED = "Loading failed. Please contact "
KINDS = list(MAKERS)


def expect_failed_load(model, text, capsys):
    before = snapshot(model)
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        model.load_from_string(text)
    assert caught.value.args == ("InternalErrorForwarding",)
    assert capsys.readouterr().err.count(LOADING_FAILED) == 1
    assert unchanged(model, before)


# ------------------------------------------------------- transactional loads


def bad_json(stored):
    return xor_encrypt('{"model": ', _model_text_key())


def missing_lr(stored):
    del stored["lr"]


def bad_size(stored):
    stored["nHiddens"] = [0]


def bad_weights(stored):
    stored["model"] = blob(b"PK\x03\x04 not an archive")


def foreign_weights(stored):
    other = torch.nn.Linear(2, 2).state_dict()
    stored["model"] = blob(pickle.dumps(other))


def compressed_weights(stored):
    """The network's own weights, each archive member deflated."""
    packed = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(stored["model"])[67:])) as source, \
            zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            target.writestr(info.filename, source.read(info))
    stored["model"] = blob(packed.getvalue())


STAGES = {"bad JSON": bad_json, "missing key": missing_lr, "bad size": bad_size, "bad weights": bad_weights,
          "weights of another network": foreign_weights, "compressed weights": compressed_weights}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("stage", STAGES.values(), ids=STAGES.keys())
def test_a_failed_load_changes_nothing(kind, stage, private_tempdir, capsys):
    model = MAKERS[kind]()
    stored = fields(model.to_string())
    # The text names a folder that does not exist yet: the failed load must
    # not leave it behind.
    stored["log_dir"] = str(private_tempdir / "abcdefghijkl")
    text = stage(stored) or scramble(stored)
    expect_failed_load(model, text, capsys)
    assert not (private_tempdir / "abcdefghijkl").exists()
    # A good text after the failed one still loads.
    source = MAKERS[kind](seed=1)
    model.load_from_string(source.to_string())
    assert all(torch.equal(a, b) for a, b in zip(network(model).state_dict().values(),
                                                  network(source).state_dict().values()))


def test_a_bad_custom_module_changes_nothing(private_tempdir, capsys):
    model = MAKERS["clause"]()
    stored = fields(model.to_string())
    stored.update(use_custom_neural_module=True, nHiddens=8, custom_neural_module=blob(b"cos\nsystem\n."))
    expect_failed_load(model, scramble(stored), capsys)


def test_a_failed_checkpoint_load_changes_nothing(private_tempdir, capsys):
    model = MAKERS["proposal"]()
    model.save()
    with open(os.path.join(model.log_dir, "model.sug"), "wb") as file:
        pickle.dump(scramble({"nHiddens": [8]}), file)
    before = snapshot(model)
    with pytest.raises(Exception):
        model.load()
    assert capsys.readouterr().err.count(LOADING_FAILED) == 1 and unchanged(model, before)


# ------------------------------------------------------------------- sizes

SIZE_CASES = {
    "clause": [("num_reasoning_cycles", v) for v in (0, -1, 2.0, 1e308, 2**31, 2**53 + 1)]
    + [("output_dim", v) for v in (2**40, 0, -1)] + [("batchSize", "x"), ("lr", []), ("lr", float("nan"))]
    + [("lr", 1e308), ("offset", "1"), ("offset", None), ("num_categories", 0), ("num_categories", 1.5)]
    + [("time_limit", v) for v in (float("inf"), 0.0, -1.0, 1e308)],
    "proposal": [("output_dim", 2**40), ("batchSize", "x"), ("lr", []), ("lr", float("nan")), ("lr", 1e308),
                 ("nHiddens", [2**40])],
    "preference": [("num_reasoning_cycles", v) for v in (0, -1, 2.0, 1e308, 2**31, 2**53 + 1)]
    + [("output_dim", 2**40), ("batchSize", "x"), ("lr", []), ("lr", float("nan")), ("lr", 1e308)]
    + [("offset", "1"), ("num_categories", 0)],
}

SIZES_CHILD = """
import json, math
from hostile_models import MAKERS, fields, scramble, snapshot, unchanged
model = MAKERS[{kind!r}]()
text = model.to_string()
cases = json.loads({cases!r})
limit_memory()
results = []
for key, value in cases:
    stored = fields(text)
    stored[key] = value
    before = snapshot(model)
    try:
        model.load_from_string(scramble(stored))
        results.append("loaded")
    except Exception as e:
        results.append(e.args == ("InternalErrorForwarding",) and unchanged(model, before))
model.load_from_string(text)
print(json.dumps(results))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_sizes_from_a_text_are_checked_first(kind, private_tempdir):
    cases = SIZE_CASES[kind]
    done = run_bounded(SIZES_CHILD.format(kind=kind, cases=json.dumps(cases)))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [True] * len(cases)
    assert done.stderr.count(LOADING_FAILED) == len(cases)


def test_more_literals_than_bits_means_no_clauses(private_tempdir, capsys):
    model = MAKERS["clause"]()
    stored = fields(model.to_string())
    stored["num_reasoning_cycles"] = stored["output_dim_encoded"] + 1
    expect_failed_load(model, scramble(stored), capsys)


# ----------------------------------------------------- module calls, weights

# GLOBAL torch.nn.Linear, (4, 100000000), REDUCE: a call that would make a
# 1.6 GB layer.
MODULE_CALL = b"ctorch.nn\nLinear\n(K\x04J\x00\xe1\xf5\x05tR."

MODULE_CALL_CHILD = """
import resource
from hostile_models import MAKERS, blob, fields, scramble, snapshot, unchanged
model = MAKERS["clause"]()
stored = fields(model.to_string())
stored.update(use_custom_neural_module=True, nHiddens=8, custom_neural_module=blob({payload!r}))
text = scramble(stored)
before = snapshot(model)
limit_memory()
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    model.load_from_string(text)
except Exception as e:
    print(e.args == ("InternalErrorForwarding",) and unchanged(model, before))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - grown < 200_000)
"""


def test_a_text_cannot_call_a_module_class(private_tempdir):
    assert len(MODULE_CALL) < 40
    done = run_bounded(MODULE_CALL_CHILD.format(payload=MODULE_CALL))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"] and done.stderr.count(LOADING_FAILED) == 1
    assert "calling class 'Linear' is not allowed" in error_records()


FLIPS_CHILD = """
import base64, json, random, torch
from hostile_models import MAKERS, fields, network, scramble, snapshot, unchanged
model = MAKERS[{kind!r}]()
text = model.to_string()
stored = fields(text)
raw = base64.b64decode(stored["model"])
weights = {{k: v.clone() for k, v in network(model).state_dict().items()}}
positions = random.Random(29).sample(range(67 * 8, len(raw) * 8), {count})
limit_memory()
outcomes = []
for position in positions:
    flipped = bytearray(raw)
    flipped[position // 8] ^= 1 << (position % 8)
    stored["model"] = base64.b64encode(bytes(flipped)).decode()
    before = snapshot(model)
    try:
        model.load_from_string(scramble(stored))
    except Exception as e:
        outcomes.append("refused" if unchanged(model, before) else "changed")
        continue
    same = all(torch.equal(network(model).state_dict()[k], v) for k, v in weights.items())
    outcomes.append("same" if same else "different")
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_flipped_bits_in_the_weights_are_refused(kind, private_tempdir):
    done = run_bounded(FLIPS_CHILD.format(kind=kind, count=60))
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert set(outcomes) <= {"refused", "same"} and outcomes.count("refused") >= len(outcomes) // 2
    assert done.stderr.count(LOADING_FAILED) == outcomes.count("refused")


# ------------------------------------------------------------ instance files

READ_FAILURE = "Error trying to read data from the provided file."


def alias_levels(levels, width=10):
    lines = ['l0: &l0 [' + ", ".join(['"x"'] * width) + "]"]
    for level in range(1, levels):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * width) + "]")
    return "\n".join(lines) + "\n"


CONVERT_CHILD = """
from tovarin.optimization.Converters import convert_to_p, yaml_to_p
limit_memory()
try:
    p = convert_to_p({path!r})
    print("read", len(p))
except SystemExit:
    print("exit")
"""


def test_an_alias_bomb_is_refused(tmp_path):
    path = tmp_path / "bomb.yaml"
    path.write_text(alias_levels(9))
    assert len(path.read_bytes()) < 1000
    done = run_bounded(CONVERT_CHILD.format(path=str(path)))
    assert (done.stdout, done.stderr) == ("exit\n", READ_FAILURE + "\n")
    from tovarin.optimization.Converters import yaml_to_p

    with pytest.raises(ValueError, match="^The YAML file expands to too many values through aliases.$"):
        yaml_to_p(str(path))


@pytest.mark.parametrize(
    "text, count",
    [(alias_levels(4), 4), ("rows:\n" + "".join(f"  - [{i}, {i + 1}, {i + 2}]\n" for i in range(20000)), 1)],
    ids=["deep legal aliases", "large without aliases"],
)
def test_documents_within_the_bound_are_read(tmp_path, text, count):
    from tovarin.optimization.Converters import yaml_to_p

    path = tmp_path / "fine.yaml"
    path.write_text(text)
    p = yaml_to_p(str(path))
    assert len(p) == count
    if count == 4:
        assert np.asarray(p["l3"]).size == 10**4


@pytest.mark.parametrize("name", ["instance.yaml", "instance.json", "instance.pkl", "instance.xlsx"])
def test_a_fifo_as_instance_file_fails_at_once(tmp_path, name):
    path = tmp_path / name
    os.mkfifo(path)
    done = run_bounded(CONVERT_CHILD.format(path=str(path)))
    assert done.stdout == "exit\n"
    assert done.stderr.endswith(READ_FAILURE + "\n") or done.stderr == "Error trying to load the pickle.\n"


FIFO_CHECKPOINT_CHILD = """
import os
from hostile_models import MAKERS, snapshot, unchanged
model = MAKERS[{kind!r}]()
model.save()
path = os.path.join(model.log_dir, {file!r})
os.remove(path)
os.mkfifo(path)
before = snapshot(model)
limit_memory()
try:
    model.load()
except Exception as e:
    print(e.args == ("InternalErrorForwarding",) and unchanged(model, before))
"""


@pytest.mark.parametrize("kind, file", [("clause", "model.tov"), ("proposal", "model.sug"),
                                        ("preference", "model.tov")])
def test_a_fifo_as_checkpoint_fails_at_once(kind, file, private_tempdir):
    done = run_bounded(FIFO_CHECKPOINT_CHILD.format(kind=kind, file=file), env={**os.environ,
                                                                                "TMPDIR": str(private_tempdir)})
    assert done.stdout == "True\n" and done.stderr.count(LOADING_FAILED) == 1


# ------------------------------------------------------------------ servers

FAILED_MODELS = "Failed to load the list of available models.\n"


class Recorder(http.server.BaseHTTPRequestHandler):
    """Counts every request; answers as the server's mode says."""

    def do_POST(self):
        server = self.server
        with server.lock:
            server.seen.append(self.path)
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        mode = server.mode
        if mode.startswith("redirect"):
            self.send_response(int(mode.split()[1]))
            self.send_header("Location", server.location)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode in ("drip", "header drip"):
            head = b"HTTP/1.1 200 OK\r\n" + (b"Content-Length: 1000\r\n\r\n" if mode == "drip" else b"")
            each = b"a" if mode == "drip" else b"X-Drip: 1\r\n"
            try:
                self.wfile.write(head)
                for _ in range(1000):
                    self.wfile.write(each)
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                return
        elif mode == "gzip bomb":
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(server.bomb)))
            self.end_headers()
            self.wfile.write(server.bomb)
        elif mode == "oversize":
            body = b"b" * (17 * 1024 * 1024)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(200)
            self.send_header("Content-Length", "15")
            self.end_headers()
            self.wfile.write(b"a.tovarin_model")

    def log_message(self, *args):
        pass


def serve(host, context=None):
    server = http.server.ThreadingHTTPServer((host, 0), Recorder)
    server.daemon_threads = True
    server.lock, server.seen, server.mode = threading.Lock(), [], "plain"
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def gzip_bomb(size=256 * 1024 * 1024):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1024 * 1024)
    return b"".join([compressor.compress(block) for _ in range(size // len(block))] + [compressor.flush()])


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    ca = trustme.CA()
    ca_path = folder / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_path))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
    main, plain, other = serve("127.0.0.1", context), serve("127.0.0.1"), serve("localhost", context)
    main.bomb = gzip_bomb()
    yield {"main": main, "plain": plain, "other": other, "ca": str(ca_path)}
    for server in (main, plain, other):
        server.shutdown()
        server.server_close()


PRINT_MODELS_CHILD = """
import time
time.sleep = lambda seconds: None
import tovarin.utils.PublicTools as T
limit_memory()
started = time.monotonic()
T.printModels("k")
print(int(time.monotonic() - started + 0.999))
"""


def print_models(servers, deadline=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(TOVARIN_SERVER_HOST=f"127.0.0.1:{servers['main'].server_address[1]}",
               REQUESTS_CA_BUNDLE=servers["ca"], NO_PROXY="127.0.0.1,localhost")
    if deadline is not None:
        env["TOVARIN_REQUEST_DEADLINE_SECONDS"] = str(deadline)
    return run_bounded(PRINT_MODELS_CHILD, env=env)


REDIRECTS = {
    "307 to plain HTTP": ("redirect 307", "plain", "http"),
    "308 to plain HTTP": ("redirect 308", "plain", "http"),
    "307 to another host": ("redirect 307", "other", "https"),
    "308 to another host": ("redirect 308", "other", "https"),
}


@pytest.mark.parametrize("mode, target, scheme", REDIRECTS.values(), ids=REDIRECTS.keys())
def test_a_redirect_sends_nothing_further(servers, mode, target, scheme):
    main, other = servers["main"], servers[target]
    host = "localhost" if target == "other" else "127.0.0.1"
    main.mode, main.location = mode, f"{scheme}://{host}:{other.server_address[1]}/api/list_models_API"
    main.seen.clear(), other.seen.clear()
    done = print_models(servers)
    assert done.stderr == FAILED_MODELS and main.seen == ["/api/list_models_API"] and other.seen == []


@pytest.mark.parametrize("mode", ["gzip bomb", "oversize"])
def test_a_reply_too_large_fails(servers, mode):
    servers["main"].mode = mode
    done = print_models(servers)
    assert done.returncode == 0 and done.stderr == FAILED_MODELS


@pytest.mark.parametrize("mode", ["drip", "header drip"])
def test_a_dripping_server_meets_one_deadline(servers, mode):
    # A byte or a header line every 0.2 s for 200 s would keep any per-read
    # time-out from firing; the one deadline (lowered to 2 s) ends the request.
    servers["main"].mode = mode
    done = print_models(servers, deadline=2)
    assert done.stderr == FAILED_MODELS and 2 <= int(done.stdout) <= 60


def test_a_plain_reply_still_lists(servers):
    servers["main"].mode = "plain"
    done = print_models(servers)
    assert done.stderr == "" and "\na\n" in done.stdout


# ---------------------------------------------------------- failure records


def test_a_record_is_written_without_a_state_folder(tmp_path, monkeypatch, capsys):
    home = tmp_path / "home"
    home.mkdir()
    for name in ("TOVARIN_ERROR_LOG_DIR", "XDG_STATE_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(home))
    error_log("k", "the trace")
    folder = home / ".local" / "state" / "tovarin"
    assert "the trace" in (folder / "errors.log").read_text()
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700 and capsys.readouterr().err == ""


def test_a_planted_link_is_not_written_through(tmp_path, monkeypatch, capsys):
    target = tmp_path / "target"
    target.write_text("mine\n")
    target.chmod(0o644)
    folder = tmp_path / "records"
    folder.mkdir()
    (folder / "errors.log").symlink_to(target)
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(folder))
    assert error_log("k", "the trace") is None
    assert target.read_text() == "mine\n" and stat.S_IMODE(target.stat().st_mode) == 0o644
    assert capsys.readouterr().err == f"Could not write the failure record in {folder}.\n"


# ------------------------------------------------------- concurrent savers

SAVER_CHILD = """
import time
from hostile_models import MAKERS
model = MAKERS["proposal"](seed={seed})
model.log_dir = {folder!r}
end = time.monotonic() + 3
saves = 0
while time.monotonic() < end:
    model.save()
    saves += 1
print(saves)
"""

LOADER_CHILD = """
import time, torch
from hostile_models import MAKERS, network
writers = [MAKERS["proposal"](seed=s) for s in (0, 1)]
model = MAKERS["proposal"](seed=2)
model.log_dir = {folder!r}
end = time.monotonic() + 3
loads = 0
while time.monotonic() < end:
    model.load()
    loaded = network(model).state_dict()
    assert any(all(torch.equal(loaded[k], v) for k, v in network(w).state_dict().items()) for w in writers)
    loads += 1
print(loads)
"""


def test_savers_and_a_loader_share_one_folder(tmp_path):
    import subprocess
    import sys

    from conftest import BOUNDED_PRELUDE

    folder = str(tmp_path)
    first = MAKERS["proposal"]()
    first.log_dir = folder
    first.save()
    prelude = BOUNDED_PRELUDE.format(tests=os.path.dirname(__file__), memory=1 << 30)
    codes = [SAVER_CHILD.format(seed=0, folder=folder), SAVER_CHILD.format(seed=1, folder=folder),
             LOADER_CHILD.format(folder=folder)]
    children = [subprocess.Popen([sys.executable, "-c", prelude + code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for code in codes]
    try:
        results = [child.communicate(timeout=HANG_SECONDS) for child in children]
    finally:
        for child in children:
            child.kill()
    for child, (out, err) in zip(children, results):
        assert child.returncode == 0 and err == "" and int(out) > 0, err + error_records()
    assert os.listdir(folder) == ["model.sug"]


# ------------------------------------------------------------ registration

HUGE_SHAPES = [
    (2**63, "'shape' has too many elements: 9223372036854775808"),
    (10**30, f"'shape' has too many elements: {10**30}"),
    ((2**32, 2**32), f"'shape' has too many elements: {2**64}"),
    ((1,) * 65, "'shape' must have at most 64 dimensions, but got 65"),
]


@pytest.mark.parametrize("shape, message", HUGE_SHAPES)
def test_registration_refuses_what_nothing_can_hold(shape, message, reported):
    d = DecisionVars()
    with reported(message):
        d.add_binary_vars("x", shape)
    assert d.vars == []


@pytest.mark.parametrize("shape", [(1,) * 64, 2**63 - 1, (2**31, 2**31)])
def test_registration_still_accepts_what_fits(shape):
    d = DecisionVars()
    d.add_binary_vars("x", shape)
    assert d.vars[0][2] == shape


def test_a_masked_element_is_refused(reported):
    d = DecisionVars()
    d.add_binary_vars("x", 2)
    with reported("Value of 'x' has masked elements"):
        d.set_value({"x": np.ma.masked_array([1, 0], mask=[False, True])})
    assert d.value is None
    d.set_value({"x": np.ma.masked_array([1, 0], mask=[False, False])})
    assert list(d["x"]) == [1, 0]


# -------------------------------------------------------------------- fuzz

FUZZ_CHILD = """
import json, random
import hostile_models as h

kind = {kind!r}
network_model = kind in h.MAKERS
model = h.MAKERS[kind]() if network_model else getattr(h, kind)()
text = model.to_string()
rng = random.Random({seed})
WRONG = [None, "x", [], {{}}, -1, 0, 2**40, 1e308, float("nan"), True, [1, "a"], {{"a": 1}}]


def reorganised(original):
    stored = h.fields(original) if network_model else json.loads(original)
    key = rng.choice(sorted(stored))
    stored[key] = rng.choice(WRONG)
    return h.scramble(stored) if network_model else json.dumps(stored)


def mutated(original):
    how = rng.randrange(4)
    if how == 0:
        return original[:rng.randrange(len(original))]
    position = rng.randrange(len(original))
    if how == 1:
        return original[:position] + chr(rng.randrange(32, 127)) + original[position + 1:]
    if how == 2 and position + 1 < len(original):
        return original[:position] + original[position + 1] + original[position] + original[position + 2:]
    return reorganised(original)


def state():
    return h.snapshot(model) if network_model else model.to_string()


def same(before):
    return h.unchanged(model, before) if network_model else model.to_string() == before


limit_memory()
loaded = failed = 0
for _ in range({count}):
    before = state()
    try:
        model.load_from_string(mutated(text))
        loaded += 1
    except Exception as e:
        failed += 1
        assert not network_model or e.args == ("InternalErrorForwarding",), repr(e)
        assert same(before), "a failed load changed the object"
print(json.dumps([loaded, failed]))
"""


@pytest.mark.parametrize("kind", KINDS + ["linearizer", "dataset_linearizer"])
def test_mutated_texts_load_or_fail_cleanly(kind, private_tempdir):
    env = {**os.environ, "TMPDIR": str(private_tempdir)}
    done = run_bounded(FUZZ_CHILD.format(kind=kind, seed=29, count=300), env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    loaded, failed = json.loads(done.stdout)
    assert loaded + failed == 300 and failed > 0
