"""Helpers of the proposal model's tests: a private temporary folder, what
training will do to a model, crafted model texts and the failure records."""

import json
import os
import pathlib
import re
import tempfile

import pytest
import torch

from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
from tovarin.utils.utils import _model_text_key, xor_decrypt, xor_encrypt

KEY = "account-key-0123"
LOADING_FAILED = "Loading failed. Please contact support@tovarin.invalid"
FOLDER_FAILED = "Failed to create the folders for the log."


@pytest.fixture(autouse=True)
def private_tempdir(tmp_path, monkeypatch):
    """The interpreter's temporary folder, moved to this test's own folder."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


def trained(p):
    """What training does: sizes set and a small network installed."""
    p.input_dim, p.output_dim = 3, 2
    p._ProposalNet__model = Proposal_Net([8], 3, 4)
    return p


def scramble(fields):
    return xor_encrypt(json.dumps(fields), _model_text_key())


def unscramble(text, **options):
    return json.loads(xor_decrypt(text, _model_text_key()), **options)


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


def error_records():
    """The failure records written so far in this test."""
    path = pathlib.Path(os.environ["TOVARIN_ERROR_LOG_DIR"]) / "errors.log"
    text = path.read_text() if path.exists() else ""
    return re.split(r"^(?=--- \d{4}-)", text, flags=re.M)[1:]
