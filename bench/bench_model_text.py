"""The proposal model's text and checkpoint against the same steps written in
plain Python with the same collaborators (scrambling, json, base64, torch,
zipfile, the network class, a no-globals unpickler, a temporary file and a
rename).

The other side is what a user who stores this network in this format writes:
torch.save into a buffer, base64, json, the scrambling, and pickle into a
file renamed into place; to read, the reverse with torch.load(weights_only)
and a reader that resolves no globals. Before torch reads the weights, both
sides check their archive as zipfile does (every member stored, testzip
finding no member whose check sum differs), since torch's reader checks no
check sum and a flipped bit would load as other weights: the package does
this, and so the baseline does it too. The network has three hidden layers
of 1024 (a text of 33 MB). Each step runs once as a warm-up, then five times
a side in turns, every other round in reverse order; the best counts. The
floor line is torch.save and torch.load of the bare state dict. The
checkpoint folders the models make go into a temporary folder removed at the
end (tempfile.tempdir), on both sides alike. torch runs on one thread. Exits
non-zero when either side cannot load the other's text.

Target: tovarin / baseline at most 1.05 for each step, the same work done
the same way or better. When it was set, three runs alone on one core:
to_string 0.75-0.97, load_from_string 0.71-0.75, save + load 0.73-0.95 (the
steps 0.14-0.17, 0.15-0.17 and 0.35-0.43 s; floor 0.028-0.034 s)."""

import base64
import io
import json
import os
import pickle
import sys
import tempfile
import zipfile

import torch

from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet
from tovarin.utils.utils import _model_text_key, xor_decrypt, xor_encrypt

from timing import best_in_turns

RUNS = 5
TARGET = 1.05
WIDTHS, INPUTS, OUTPUTS = [1024, 1024, 1024], 2000, 1000
KEY = _model_text_key()
SETTINGS = ["nHiddens", "batchSize", "lr", "log_dir", "input_dim", "output_dim"]


class NoGlobals(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed")


def check_archive(payload):
    with zipfile.ZipFile(io.BytesIO(payload)) as archive:
        if any(info.compress_type != zipfile.ZIP_STORED for info in archive.infolist()):
            raise ValueError("the weights payload holds a compressed member")
        damaged = archive.testzip()
    if damaged is not None:
        raise ValueError(f"the weights payload is damaged in member {damaged}")


class Baseline:
    """The model text and checkpoint, step by step in Python."""

    def __init__(self, log_dir):
        self.nHiddens, self.batchSize, self.lr, self.log_dir = [128, 128, 128], 500, 0.0013, log_dir
        self.input_dim = self.output_dim = -1
        self.device = torch.device("cpu")
        self.model = None

    def to_string(self):
        d = {}
        if self.model is not None:
            buffer = io.BytesIO()
            torch.save(self.model.state_dict(), buffer)
            d["model"] = base64.b64encode(os.urandom(67) + buffer.getvalue()).decode("utf-8")
        for key in SETTINGS:
            d[key] = getattr(self, key)
        return xor_encrypt(json.dumps(d), KEY)

    def load_from_string(self, text):
        d = json.loads(xor_decrypt(text, KEY))
        for key in SETTINGS:
            setattr(self, key, d[key])
        if self.log_dir is not None and not os.path.exists(self.log_dir):
            os.makedirs(self.log_dir, 0o700)
        if self.input_dim != -1:
            self.model = Proposal_Net(self.nHiddens, self.input_dim, 2 * self.output_dim)
            payload = base64.b64decode(d["model"])[67:]
            check_archive(payload)
            state = torch.load(io.BytesIO(payload), map_location=torch.device("cpu"), weights_only=True)
            self.model.load_state_dict(state)
            self.model.to(self.device)
        else:
            self.model = None

    def save(self):
        text = self.to_string()
        path = os.path.join(self.log_dir, "model.sug")
        with open(path + ".tmp", "wb") as f:
            pickle.dump(text, f, protocol=4)
        os.replace(path + ".tmp", path)

    def load(self):
        with open(os.path.join(self.log_dir, "model.sug"), "rb") as f:
            text = NoGlobals(f).load()
        if not isinstance(text, str):
            raise TypeError("the checkpoint holds no model text")
        self.load_from_string(text)


def network(obj):
    return obj.model if isinstance(obj, Baseline) else obj._ProposalNet__model


def install(obj, net):
    obj.input_dim, obj.output_dim = INPUTS, OUTPUTS
    obj.nHiddens = list(WIDTHS)
    if isinstance(obj, Baseline):
        obj.model = net
    else:
        obj._ProposalNet__model = net


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


def best_times(calls, before=None):
    """best_in_turns of RUNS rounds after one warm-up round, every other
    round in reverse order, so that drift of the machine hits the sides
    alike."""
    return best_in_turns(calls, RUNS, before=before, warm_ups=1)


def check(ours, theirs):
    for writer, reader in ((ours, Baseline(theirs.log_dir)), (theirs, ProposalNet({}, "bench", 0))):
        reader.load_from_string(writer.to_string())
        if not same_state(network(reader), network(writer)):
            sys.exit(f"{type(reader).__name__} loads {type(writer).__name__}'s text to other weights")


def report(name, size, ours, theirs):
    ratio = ours / theirs
    miss = "" if ratio <= TARGET else "  BELOW TARGET"
    print(f"{name} {size / 1e6:.1f} MB: tovarin {ours:.3f} s, baseline {theirs:.3f} s, "
          f"ratio {ratio:.2f} (target <= {TARGET:.2f}){miss}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        tempfile.tempdir = folder
        ours = ProposalNet({}, "bench", 0)
        net = Proposal_Net(WIDTHS, INPUTS, 2 * OUTPUTS)
        install(ours, net)
        theirs = Baseline(ours.log_dir)
        install(theirs, net)
        check(ours, theirs)
        text = ours.to_string()
        best = best_times({"ours": ours.to_string, "theirs": theirs.to_string})
        report("to_string", len(text), best["ours"], best["theirs"])
        fresh = {}  # each side's loads go into a new object, made untimed
        best = best_times({"ours": lambda: fresh["ours"].load_from_string(text),
                           "theirs": lambda: fresh["theirs"].load_from_string(text)},
                          before={"ours": lambda: fresh.update(ours=ProposalNet({}, "bench", 0)),
                                  "theirs": lambda: fresh.update(theirs=Baseline(ours.log_dir))})
        report("load_from_string", len(text), best["ours"], best["theirs"])

        def save_and_load(obj):
            obj.save()
            obj.load()

        best = best_times({"ours": lambda: save_and_load(ours), "theirs": lambda: save_and_load(theirs)})
        report("save + load", os.path.getsize(os.path.join(ours.log_dir, "model.sug")), best["ours"], best["theirs"])

        state = net.state_dict()

        def bare():
            buffer = io.BytesIO()
            torch.save(state, buffer)
            buffer.seek(0)
            torch.load(buffer, map_location=torch.device("cpu"), weights_only=True)

        floor = best_times({"floor": bare})["floor"]
        print(f"floor: torch.save + torch.load of the bare state dict {floor:.3f} s")


if __name__ == "__main__":
    # One thread on each side: on a shared machine, more would measure the
    # other work as much as this one.
    torch.set_num_threads(1)
    main()
