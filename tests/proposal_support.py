"""Helpers of the proposal model's tests: what training will do to a model,
crafted model texts and the failure records one by one."""

import json
import re

import torch

from conftest import error_records
from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
from tovarin.utils.utils import _model_text_key, xor_decrypt, xor_encrypt

KEY = "account-key-0123"
LOADING_FAILED = "Loading failed. Please contact support@tovarin.invalid"
FOLDER_FAILED = "Failed to create the folders for the log."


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


def records():
    """The failure records written so far in this test, one by one."""
    return re.split(r"^(?=--- \d{4}-)", error_records(), flags=re.M)[1:]
