"""The three network models as training leaves them, their texts' fields and
what a failed load must leave unchanged: shared by the hostile-input tests
and the child processes they start."""

import base64
import json
import os

import numpy as np
import torch

from tovarin.optimization.Finetuning.TuningNets import Finetuning
from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet
from tovarin.utils.utils import _model_text_key, helper_function1, xor_decrypt, xor_encrypt

KEY = "account-key-0123"
NETWORKS = {"BitModel2": "_BitModel2__model", "ProposalNet": "_ProposalNet__model",
            "Finetuning": "_Finetuning__model"}


def _shake(model):
    # Weights unlike those of any fresh network.
    with torch.no_grad():
        for tensor in network(model).state_dict().values():
            if tensor.is_floating_point():
                tensor.add_(torch.randn_like(tensor))
    return model


def clause_model(seed=0):
    torch.manual_seed(seed)
    m = BitModel2({"nHiddens": [8]}, KEY, 0)
    x = np.random.default_rng(seed).integers(0, 2, (12, 6)).astype(float)
    m.input_dim, m.output_dim = 4, 6
    m.init_model(x)
    m.all_clauses = helper_function1(m.output_dim_encoded, m.num_reasoning_cycles)
    return _shake(m)


def proposal_model(seed=0):
    torch.manual_seed(seed)
    p = ProposalNet({"nHiddens": [8]}, KEY, 0)
    p.input_dim, p.output_dim = 3, 2
    p._ProposalNet__model = Proposal_Net([8], 3, 4)
    return _shake(p)


def preference_model(seed=0):
    torch.manual_seed(seed)
    f = Finetuning({"nHiddens": [8], "batchSize": 64, "lr": 0.01}, KEY, 0, 2, False, True)
    f.input_dim, f.output_dim = 3, 4
    f.init_model(np.zeros((2, 4)))
    return _shake(f)


MAKERS = {"clause": clause_model, "proposal": proposal_model, "preference": preference_model}


def network(model):
    return getattr(model, NETWORKS[type(model).__name__])


def fields(text):
    return json.loads(xor_decrypt(text, _model_text_key()))


def scramble(stored):
    return xor_encrypt(json.dumps(stored), _model_text_key())


def blob(data):
    """A blob as the model texts hold them: random bytes, then the data."""
    return base64.b64encode(os.urandom(67) + data).decode()


def payload(blob):
    return base64.b64decode(blob)[67:]


def snapshot(model):
    """What a failed load must leave: every attribute object, the text's
    fields (blobs without their random bytes) and every tensor's values."""
    text = {k: payload(v) if k in ("model", "custom_neural_module") else v for k, v in fields(model.to_string()).items()}
    tensors = {k: v.clone() for k, v in network(model).state_dict().items()}
    return dict(vars(model)), text, tensors


def unchanged(model, before):
    attributes, text, tensors = before
    now = snapshot(model)
    return (now[0].keys() == attributes.keys() and all(now[0][k] is v for k, v in attributes.items())
            and now[1] == text and now[2].keys() == tensors.keys()
            and all(torch.equal(now[2][k], v) for k, v in tensors.items()))


def linearizer():
    from tovarin.optimization.Bounds import Linearizer

    lin = Linearizer()
    lin.compile(pd_frame())
    return lin


def dataset_linearizer():
    from tovarin.optimization.Bounds import Dataset_Linearizer

    instance, solution = linearizer(), linearizer()
    text = json.dumps({"p_vars_finetuning": [], "minimum_bounds": [0, None], "maximum_bounds": [9, None],
                       "minimum_bounds_empirical": [1, 2], "maximum_bounds_empirical": [3, 4],
                       "variable_types": [1, 2], "P": json.loads(instance.to_string()),
                       "X": json.loads(solution.to_string())})
    dl = Dataset_Linearizer()
    dl.load_from_string(text)
    return dl


def pd_frame():
    import pandas as pd

    return pd.DataFrame({"n": [3, 5], "w": [0.5, 1.5],
                         "y": [np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0, 1.0, 0.0, 1.0])]})
