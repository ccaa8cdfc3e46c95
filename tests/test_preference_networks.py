import copy
import pickle

import numpy as np
import pytest
import torch
from torch import nn
from torch.nn import functional as F

from tovarin.optimization.Finetuning.TuningNets import Constant, Learnable

WIDTHS_MESSAGE = "nHiddens must have a maximum length of 8 layers and minimum 1 layer."


class Widths(list):
    pass


def numpy_state():
    state = np.random.get_state()
    return state[0], state[1].copy(), state[2:]


def same_numpy_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2] == b[2]


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


# ----------------------------------------------------------- construction


@pytest.mark.parametrize(
    "nHiddens, input_dim, numClauses, message",
    [
        ([], 5, 20, WIDTHS_MESSAGE),
        ([4] * 9, 5, 20, WIDTHS_MESSAGE),
        ((32,), 5, 20, "nHiddens must be a list."),
        ([32.0], 5, 20, "All elements in nHiddens must be integers."),
        ([0, 32.0], 5, 20, "All elements in nHiddens must be integers."),
        ([32, 0], 5, 20, "All elements in nHiddens must be > 0."),
        ([32], 0, 20, "input_dim must be an integer > 0."),
        ([32], 5.0, 20, "input_dim must be an integer > 0."),
        ([32], 5, 0, "Internal error 1 in Architectures: 0"),
        ([32], 5, 20.0, "Internal error 1 in Architectures: 20.0"),
    ],
)
def test_learnable_refusals_build_nothing(nHiddens, input_dim, numClauses, message, reported):
    np.random.seed(3)
    before = numpy_state()
    with reported(message):
        Learnable(nHiddens, input_dim, numClauses)
    assert same_numpy_state(numpy_state(), before)


@pytest.mark.parametrize(
    "nHiddens, numClauses",
    [([4] * 8, 20), ([np.int64(16), 8], 20), ([16], np.int64(20)), (Widths([16, 8]), 20)],
    ids=["eight widths", "numpy widths", "numpy clause count", "list subclass"],
)
def test_learnable_accepts(nHiddens, numClauses):
    net = Learnable(nHiddens, 5, numClauses)
    assert len(net.layers) == len(nHiddens) and net.numClauses is numClauses
    assert net(torch.zeros(2, 5)).shape == (2, 20)


@pytest.mark.filterwarnings("ignore:Initializing zero-element tensors")
def test_constant_checks_its_count_after_building_its_layer(reported):
    np.random.seed(3)
    before = numpy_state()
    with reported("Internal error 1 in Architectures: 0"):
        Constant(0, "cpu")
    assert same_numpy_state(numpy_state(), before)


@pytest.mark.parametrize("numClauses, error", [(-1, RuntimeError), (20.0, TypeError)])
def test_constant_counts_torch_cannot_take(numClauses, error, shown):
    with pytest.raises(error):
        Constant(numClauses, "cpu")
    assert shown() == ""


@pytest.mark.parametrize(
    "build, seed",
    [
        (lambda: Learnable([32, 16], 5, 20), 146),
        (lambda: Constant(12, "cpu"), 88),
        (lambda: Constant(np.int64(20), "cpu"), 146),
    ],
    ids=["learnable", "constant", "numpy count"],
)
def test_building_reseeds_numpy(build, seed):
    np.random.seed(0)
    build()
    assert np.random.random_sample() == np.random.RandomState(seed).random_sample()


def test_learnable_draws_like_plain_torch():
    torch.manual_seed(0)
    net = Learnable([8, 4], 5, 20)
    torch.manual_seed(0)
    hidden = [nn.Linear(5, 8), nn.Linear(8, 4)]
    output = nn.Linear(4, 20)
    for layer in hidden:
        nn.init.kaiming_uniform_(layer.weight, nonlinearity="relu")
    expected = [hidden[0].weight, hidden[0].bias, hidden[1].weight, hidden[1].bias, output.weight, output.bias]
    assert all(torch.equal(a, b) for a, b in zip(net.state_dict().values(), expected, strict=True))


def test_constant_draws_like_plain_torch():
    torch.manual_seed(0)
    net = Constant(20, "cpu")
    torch.manual_seed(0)
    layer = nn.Linear(1, 20)
    assert torch.equal(net.output_layer.weight, layer.weight) and torch.equal(net.output_layer.bias, layer.bias)


# ---------------------------------------------------------------- forward


def test_learnable_forward_is_a_relu_chain():
    net = Learnable([8, 4], 5, 20)
    x = torch.randn(3, 5)
    y = net(x)
    expected = net.output_layer(F.relu(net.layers[1](F.relu(net.layers[0](x)))))
    assert y.dtype == torch.float32 and y.shape == (3, 20) and torch.equal(y, expected)


def test_constant_forward_ignores_its_input():
    net = Constant(20, "cpu")
    expected = net.output_layer.weight[:, 0] + net.output_layer.bias
    for x in (None, torch.zeros(3, 7), torch.ones(2)):
        y = net(x)
        assert y.shape == (20,) and torch.equal(y, expected)


# ------------------------------------------------------------ state dicts


@pytest.mark.parametrize(
    "build, shapes, other",
    [
        (
            lambda: Learnable([8, 4], 5, 20),
            {"layers.0.weight": (8, 5), "layers.0.bias": (8,), "layers.1.weight": (4, 8), "layers.1.bias": (4,),
             "output_layer.weight": (20, 4), "output_layer.bias": (20,)},
            lambda: Learnable([8, 4], 5, 21),
        ),
        (
            lambda: Constant(20, "cpu"),
            {"output_layer.weight": (20, 1), "output_layer.bias": (20,)},
            lambda: Constant(21, "cpu"),
        ),
    ],
    ids=["learnable", "constant"],
)
def test_state_dict_keys_and_strict_loads(build, shapes, other):
    source = build()
    state = source.state_dict()
    assert {k: tuple(v.shape) for k, v in state.items()} == shapes and list(state) == list(shapes)
    assert all(v.dtype == torch.float32 and v.device.type == "cpu" for v in state.values())
    twin = build()
    twin.load_state_dict(state)
    assert same_state(twin, source)
    with pytest.raises(RuntimeError):
        other().load_state_dict(state)


# ---------------------------------------------------------- Python object


@pytest.mark.parametrize(
    "cls, arguments",
    [(Learnable, {"nHiddens": [8], "input_dim": 5, "numClauses": 20}), (Constant, {"numClauses": 20, "device": "cpu"})],
    ids=["learnable", "constant"],
)
def test_behaves_like_a_python_module(cls, arguments):
    assert cls.__bases__ == (nn.Module,) and cls.__module__ == "tovarin.optimization.Finetuning.TuningNets"
    net = cls(**arguments)
    with pytest.raises(TypeError):
        cls(*list(arguments.values())[:-1])
    for twin in (pickle.loads(pickle.dumps(net)), copy.deepcopy(net)):
        assert type(twin) is cls and twin is not net and same_state(twin, net)


@pytest.mark.parametrize(
    "build",
    [lambda: Learnable([8], 5, 20), lambda: Constant(20, "cpu")],
    ids=["learnable", "constant"],
)
def test_networks_train(build):
    torch.manual_seed(1)
    net = build()
    x, target = torch.randn(16, 5), torch.randn(16, 20)
    optimizer = torch.optim.Adam(net.parameters(), lr=0.05)
    losses = []
    for _ in range(5):
        optimizer.zero_grad()
        loss = ((net(x) - target) ** 2).mean()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
