"""What the model tests share for threads: a child interpreter that reads a
model on one thread while another thread loads it from two texts in turn,
and model texts opened into values that compare."""

import json
import pathlib
import textwrap

from conftest import run_python

# The child's own part: `setup` defines fresh() (a model to load the two
# texts into) and read(model) (what a reader gets from it, as plain values).
# Every answer read while the loads go on must be the answer of one of the
# two texts; a read that fails is an answer of neither.
READS_BESIDE_LOADS = """
import base64, io, json, sys, tempfile, threading
tempfile.tempdir = {folder!r}
sys.path.insert(0, {tests!r})
import numpy as np
import torch
torch.set_num_threads(1)
from tovarin.utils.utils import _model_text_key, xor_decrypt

KEY = "account-key-0123"


def opened(value):
    if isinstance(value, dict):
        return {{name: opened(item) for name, item in value.items()}}
    if isinstance(value, list):
        return [opened(item) for item in value]
    if isinstance(value, str):
        return text_values(value)
    return value


def weights(blob):
    try:
        raw = base64.b64decode(blob, validate=True)
        state = torch.load(io.BytesIO(raw[67:]), weights_only=True)
    except Exception:
        return None
    return {{name: tensor.tolist() for name, tensor in state.items()}}


def text_values(text):
    # A model text as plain values: scrambled or plain JSON opened, texts
    # nested in it opened too, and network weights as their numbers.
    for decode in (lambda: json.loads(xor_decrypt(text, _model_text_key())), lambda: json.loads(text)):
        try:
            value = decode()
        except Exception:
            continue
        if isinstance(value, (dict, list)):
            return opened(value)
    state = weights(text)
    return text if state is None else state


texts = json.loads(open({texts_file!r}).read())
{setup}


def loaded(text):
    model = fresh()
    model.load_from_string(text)
    return model


known = [read(loaded(text)) for text in texts]
assert known[0] != known[1], "the two texts must answer differently"
target = loaded(texts[0])
stop = threading.Event()


def load_in_turn():
    while not stop.is_set():
        for text in texts:
            target.load_from_string(text)


def answer():
    try:
        return read(target)
    except Exception as failure:
        return repr(failure)


# The threads take turns as often as the interpreter lets them, so that a
# load finds every place where a reader could see it half done.
sys.setswitchinterval(1e-6)
loader = threading.Thread(target=load_in_turn)
loader.start()
try:
    answers = [answer() for _ in range({reads})]
finally:
    stop.set()
    loader.join()
print(sum(given not in known for given in answers))
"""


def mixed_reads(texts, setup, folder, reads=150, runs=2):
    """How many answers, in each of `runs` fresh children, matched neither of
    the two texts. The texts' own folders must lie in `folder`, the
    children's temporary folder."""
    texts_file = pathlib.Path(folder) / "texts.json"
    texts_file.write_text(json.dumps(texts))
    counts = []
    for _ in range(runs):
        code = READS_BESIDE_LOADS.format(folder=str(folder), tests=str(pathlib.Path(__file__).parent),
                                         texts_file=str(texts_file), setup=textwrap.dedent(setup), reads=reads)
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        counts.append(int(done.stdout.split()[-1]))
    return counts


# A read(model) for a setup: this thread also writes an attribute of its own
# to the model (one the loads never set), and each read gives the model's
# repr together with whether the note this thread wrote last was still
# there. A repr that mixes two loads, or a load that undid the note, is an
# answer of neither text.
NOTED_READS = """
noted = [0]


def read(model):
    undone = getattr(model, "note", noted[0]) != noted[0]
    noted[0] += 1
    model.note = noted[0]
    return repr(model), undone
"""
