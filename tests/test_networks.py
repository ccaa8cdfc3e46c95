import copy
import pickle

import numpy as np
import pytest
import torch
from torch import nn

from conftest import FORWARDED, run_python
from tovarin.optimization.TovarinModel import Architectures
from tovarin.optimization.TovarinModel.Architectures import Net_FF_binary, Net_FF_binary_large, Proposal_Net

NINE = [8] * 9
DIVISIBLE = (
    "nHiddens ({}) must be divisible by the effective number of kernels ({}), the smaller of numKernels and "
    "ceil(nHiddens / 10)."
)
LENGTH = "nHiddens must have a maximum length of 8 layers and minimum 1 layer."
WIDTH_TEXT = (
    "When using a custom model nHiddens must be an {} representing the size of the last hidden layer (dense layer) "
    "of your custom neural module."
)


def build(kind, nHiddens, input_dim=10, numClauses=10, pair=(None, False), numKernels=5):
    if kind == "binary":
        return Net_FF_binary(nHiddens, input_dim, numClauses, custom_neural_module=pair)
    return Net_FF_binary_large(nHiddens, input_dim, numClauses, numKernels=numKernels, custom_neural_module=pair)


def custom(width=16):
    return (nn.Linear(10, width), True)


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


def random_state_equal(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2:] == b[2:]


# ---------------------------------------------------------------- refusals

BOTH = ["binary", "large"]
REFUSALS = [
    *[(kind, dict(nHiddens=(64, 32)), "nHiddens must be a list.") for kind in BOTH],
    *[(kind, dict(nHiddens=[]), LENGTH) for kind in BOTH],
    *[(kind, dict(nHiddens=list(NINE)), LENGTH) for kind in BOTH],
    *[(kind, dict(nHiddens=[64, 32.0]), "All elements in nHiddens must be integers.") for kind in BOTH],
    *[(kind, dict(nHiddens=[0, 32.0]), "All elements in nHiddens must be integers.") for kind in BOTH],
    *[(kind, dict(nHiddens=[64, 0]), "All elements in nHiddens must be > 0.") for kind in BOTH],
    *[(kind, dict(nHiddens=[64], input_dim=0), "input_dim must be an integer > 0.") for kind in BOTH],
    *[(kind, dict(nHiddens=[64], input_dim=10.0), "input_dim must be an integer > 0.") for kind in BOTH],
    *[(kind, dict(nHiddens=16, pair=(nn.Linear(10, 16), 1)), "use_custom_neural_module must be bool.") for kind in BOTH],
    *[
        (kind, dict(nHiddens=16, pair=(nn.Linear(10, 16), 1), numClauses=0), "use_custom_neural_module must be bool.")
        for kind in BOTH
    ],
    *[(kind, dict(nHiddens=16, pair=("x", True)), "custom_neural_module must be a torch.nn.Module.") for kind in BOTH],
    ("binary", dict(nHiddens=[64], pair=custom()), WIDTH_TEXT.format("int")),
    ("binary", dict(nHiddens=0, pair=custom()), WIDTH_TEXT.format("int")),
    ("large", dict(nHiddens=[64], pair=custom()), WIDTH_TEXT.format("integer")),
    ("large", dict(nHiddens=0, pair=custom()), WIDTH_TEXT.format("integer")),
    ("binary", dict(nHiddens=[64], numClauses=0), "Internal error 1 in Architectures: 0"),
    ("binary", dict(nHiddens=[64], numClauses=100.0), "Internal error 1 in Architectures: 100.0"),
    ("large", dict(nHiddens=[64], numClauses=0), "Internal error 2 in Architectures: 0"),
    ("large", dict(nHiddens=[64, 35], numKernels=0), "numKernels must be an integer >= 1."),
    ("large", dict(nHiddens=[64, 35], numKernels=2.5), "numKernels must be an integer >= 1."),
    ("large", dict(nHiddens=35, pair=custom(35), numKernels=5), DIVISIBLE.format(35, 4)),
    ("large", dict(nHiddens=52, pair=custom(52), numKernels=5), DIVISIBLE.format(52, 5)),
]


@pytest.mark.parametrize("kind, arguments, message", REFUSALS)
def test_refusals_leave_the_world_as_it_was(kind, arguments, message, capsys):
    before = copy.deepcopy(arguments)
    np.random.seed(5)
    state = np.random.get_state()
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        build(kind, **arguments)
    assert type(caught.value) is Exception and str(caught.value) == FORWARDED[0]
    assert capsys.readouterr().err == message + "\n"
    if isinstance(before["nHiddens"], list):
        assert arguments["nHiddens"] == before["nHiddens"]
    assert random_state_equal(np.random.get_state(), state)


class Widths(list):
    pass


@pytest.mark.parametrize("kind", BOTH)
@pytest.mark.parametrize(
    "arguments",
    [
        dict(nHiddens=[np.int64(64), np.int32(20)], numClauses=np.int16(12), numKernels=np.int64(2)),
        dict(nHiddens=[32], pair=(None, 0)),
        dict(nHiddens=[32], pair=(None, None)),
        dict(nHiddens=Widths([40, 20])),
        dict(nHiddens=[32], numKernels=True),
    ],
)
def test_accepted_arguments(kind, arguments):
    net = build(kind, **arguments)
    rows = net.eval()(torch.zeros(3, arguments.get("input_dim", 10)))
    assert rows.shape == (3, int(arguments.get("numClauses", 10)))


def test_custom_width_that_the_kernels_divide():
    net = build("large", 40, pair=custom(40), numKernels=5)
    assert (net.numKernels, net.kernelSize1) == (4, 10)
    assert net(torch.zeros(2, 10)).shape == (2, 10)


# ---------------------------------------------------------------- structure and randomness


def linear_shapes(modules):
    return [(m.in_features, m.out_features) for m in modules]


def reference_hidden(widths, input_dim):
    layers, previous = [], input_dim
    for width in widths:
        layers.append(nn.Linear(previous, width))
        previous = width
    return layers, previous


def reference_parameters(kind, widths, input_dim, outputs, user=None):
    """A plain-torch build in the documented draw order."""
    parameters = [] if user is None else list(user.parameters())
    layers, last = reference_hidden(widths, input_dim) if user is None else ([], widths)
    if kind == "large":
        heads = [nn.Linear(last // len(outputs), size) for size in outputs]
        tail = [p for head in heads for p in head.parameters()]
    else:
        tail = list(nn.Linear(last, outputs).parameters())
        for layer in layers:
            nn.init.kaiming_uniform_(layer.weight, nonlinearity="relu")
    for layer in layers:
        parameters += [layer.weight, layer.bias]
    for layer in layers:
        norm = nn.BatchNorm1d(layer.out_features)
        parameters += [norm.weight, norm.bias]
    return parameters + tail


@pytest.mark.parametrize(
    "kind, build_net, reference, seed",
    [
        ("binary", lambda: Net_FF_binary([64, 32], 10, 100, custom_neural_module=(None, False)),
         lambda: reference_parameters("binary", [64, 32], 10, 100), 733),
        ("proposal", lambda: Proposal_Net([64, 32], 10, 100),
         lambda: reference_parameters("binary", [64, 32], 10, 100), 42),
        ("proposal-empty", lambda: Proposal_Net([], 10, 7), lambda: reference_parameters("binary", [], 10, 7), 42),
        ("binary-180", lambda: Net_FF_binary([8], 4, 180, custom_neural_module=(None, False)),
         lambda: reference_parameters("binary", [8], 4, 180), 1320),
        ("large", lambda: Net_FF_binary_large([64, 32], 10, 100, 5, custom_neural_module=(None, False)),
         lambda: reference_parameters("large", [64, 32], 10, [25, 25, 25, 25]), None),
    ],
)
def test_parameters_follow_the_documented_draw_order(kind, build_net, reference, seed):
    np.random.seed(1)
    untouched = np.random.get_state()
    torch.manual_seed(7)
    net = build_net()
    after = np.random.get_state()
    torch.manual_seed(7)
    expected = reference()
    assert len(list(net.parameters())) == len(expected)
    assert all(torch.equal(a, b) for a, b in zip(net.parameters(), expected))
    assert all(p.dtype == torch.float32 and p.device.type == "cpu" for p in net.parameters())
    if seed is None:
        assert random_state_equal(after, untouched)
    else:
        np.random.seed(seed)
        assert random_state_equal(after, np.random.get_state())


def test_custom_parameters_follow_the_documented_draw_order():
    user = nn.Linear(10, 16)
    torch.manual_seed(3)
    net = Net_FF_binary(16, "ignored", 50, custom_neural_module=(user, True))
    torch.manual_seed(3)
    expected = reference_parameters("binary", 16, None, 50, user=user)
    assert all(torch.equal(a, b) for a, b in zip(net.parameters(), expected))
    assert net.custom_neural_module is user and net.use_custom_neural_module is True


@pytest.mark.parametrize(
    "net, hidden, norms, output",
    [
        (lambda: Net_FF_binary([64, 32], 10, 100, custom_neural_module=(None, False)), [(10, 64), (64, 32)], [64, 32],
         [(32, 100)]),
        (lambda: Net_FF_binary(16, 10, 50, custom_neural_module=custom()), [], [], [(16, 50)]),
        (lambda: Net_FF_binary_large(16, 10, 50, 2, custom_neural_module=custom()), [], [], [(8, 25), (8, 25)]),
        (lambda: Proposal_Net([64, 32], 10, 100), [(10, 64), (64, 32)], [64, 32], [(32, 100)]),
        (lambda: Proposal_Net((64, 32), 10, 100), [(10, 64), (64, 32)], [64, 32], [(32, 100)]),
        (lambda: Proposal_Net((w for w in [64, 32]), 10, 100), [(10, 64), (64, 32)], [64, 32], [(32, 100)]),
        (lambda: Proposal_Net(NINE, 3, 2), [(3, 8)] + [(8, 8)] * 8, NINE, [(8, 2)]),
        (lambda: Proposal_Net([], 10, 4), [], [], [(10, 4)]),
    ],
)
def test_layer_shapes(net, hidden, norms, output):
    net = net()
    assert linear_shapes(net.layers) == hidden
    assert [b.num_features for b in net.bns] == norms
    heads = net.outputLayers if hasattr(net, "outputLayers") else [net.output_layer]
    assert linear_shapes(heads) == output


def test_proposal_builds_differ_and_reseed_numpy():
    a = Proposal_Net([16], 4, 6)
    draw_a = np.random.random_sample()
    b = Proposal_Net([16], 4, 6)
    draw_b = np.random.random_sample()
    assert draw_a == draw_b
    assert not torch.equal(a.layers[0].weight, b.layers[0].weight)
    assert list(a._modules) == ["layers", "bns", "output_layer"]
    assert [n for n in vars(a) if not n.startswith("_") and n != "training"] == []


# ---------------------------------------------------------------- wide value table


@pytest.mark.parametrize(
    "widths, clauses, last, kernel_size, heads",
    [
        ([32], 100, 32, 8, [25, 25, 25, 25]),
        ([64, 35], 10, 36, 9, [3, 3, 3, 1]),
        ([100], 9, 100, 20, [2, 2, 2, 2, 1]),
        ([100], 4, 100, 20, [1, 1, 1, 1]),
        ([8], 30, 8, 8, [30]),
        ([45], 12, 45, 9, [3, 3, 3, 3]),
    ],
)
@pytest.mark.parametrize("kernels", [5, np.int64(5)])
def test_wide_value_table(widths, clauses, last, kernel_size, heads, kernels):
    caller = list(widths)
    net = Net_FF_binary_large(caller, 6, clauses, kernels, custom_neural_module=(None, False))
    assert caller == widths[:-1] + [last] and type(caller[-1]) is int
    assert net.kernelSize1 == kernel_size and type(net.kernelSize1) is int
    assert [h.out_features for h in net.outputLayers] == heads
    assert all(h.in_features == kernel_size for h in net.outputLayers)
    assert net.numKernels == len(heads) and type(net.numKernels) is int
    assert net.layers[-1].out_features == last

    rebuilt_list = list(caller)
    again = Net_FF_binary_large(rebuilt_list, 6, clauses, kernels, custom_neural_module=(None, False))
    assert rebuilt_list == caller
    assert {k: v.shape for k, v in again.state_dict().items()} == {k: v.shape for k, v in net.state_dict().items()}
    again.load_state_dict(net.state_dict(), strict=True)


def test_one_kernel_gives_one_head_over_the_whole_layer():
    net = Net_FF_binary_large([24], 5, 13, 1, custom_neural_module=(None, False))
    assert linear_shapes(net.outputLayers) == [(24, 13)] and net.kernelSize1 == 24


def test_wide_attributes_in_setting_order():
    net = Net_FF_binary_large([30], 5, 9, 3, custom_neural_module=(None, False))
    names = [n for n in vars(net) if not n.startswith("_") and n != "training"]
    assert names == ["custom_neural_module", "use_custom_neural_module", "numClauses", "kernelSize1", "numKernels"]
    assert list(net._modules) == ["layers", "bns", "outputLayers"]
    assert not hasattr(net, "output_layer")


# ---------------------------------------------------------------- forward


@pytest.mark.parametrize(
    "net, clauses",
    [
        (lambda: Net_FF_binary([12, 9], 10, 30, custom_neural_module=(None, False)), 30),
        (lambda: Net_FF_binary(16, 10, 30, custom_neural_module=custom()), 30),
        (lambda: Net_FF_binary_large([12, 40], 10, 30, 4, custom_neural_module=(None, False)), 30),
        (lambda: Net_FF_binary_large(40, 10, 30, 4, custom_neural_module=custom(40)), 30),
    ],
)
def test_clause_outputs_are_weights(net, clauses):
    out = net()(torch.randn(5, 10))
    assert out.shape == (5, clauses) and out.dtype == torch.float32
    assert ((out > 0) & (out < 1)).all()


def test_wide_forward_equals_the_heads_by_hand():
    net = Net_FF_binary_large([12, 40], 10, 30, 4, custom_neural_module=(None, False)).eval()
    x = torch.randn(6, 10)
    hidden = x
    for layer, norm in zip(net.layers, net.bns):
        hidden = torch.relu(norm(layer(hidden)))
    outputs = [head(hidden[:, i * 10 : (i + 1) * 10]) for i, head in enumerate(net.outputLayers)]
    with torch.no_grad():
        assert torch.equal(net(x), torch.sigmoid(torch.cat(outputs, dim=1)))


def test_proposal_output_is_unbounded():
    net = Proposal_Net([8], 4, 3).eval()
    with torch.no_grad():
        net.output_layer.bias.fill_(5.0)
        net.output_layer.weight.zero_()
    out = net(torch.randn(2, 4))
    assert (out > 1).all() and out.shape == (2, 3)


@pytest.mark.parametrize(
    "net",
    [
        lambda: Net_FF_binary([8], 4, 6, custom_neural_module=(None, False)),
        lambda: Net_FF_binary_large([20], 4, 6, 2, custom_neural_module=(None, False)),
        lambda: Proposal_Net([8], 4, 6),
    ],
)
def test_torch_errors_reach_the_caller(net):
    net = net()
    with pytest.raises(ValueError, match="Expected more than 1 value per channel"):
        net(torch.zeros(1, 4))
    assert net.eval()(torch.zeros(1, 4)).shape == (1, 6)
    with pytest.raises(RuntimeError, match="cannot be multiplied"):
        net(torch.zeros(2, 5))


class Recorder(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.linear = nn.Linear(3, width)
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return self.linear(x)


class Failing(nn.Module):
    def forward(self, x):
        raise KeyError("user module failed")


@pytest.mark.parametrize("kind", BOTH)
def test_custom_mode_runs_the_user_module(kind):
    user = Recorder(20)
    net = build(kind, 20, input_dim=None, numClauses=7, pair=(user, True), numKernels=2)
    assert net(torch.zeros(2, 3)).shape == (2, 7) and user.calls == 1
    with pytest.raises(KeyError, match="user module failed"):
        build(kind, 20, numClauses=7, pair=(Failing(), True), numKernels=2)(torch.zeros(2, 3))


def test_wide_shape_check_in_forward(capsys):
    net = Net_FF_binary_large([20], 4, 10, 2, custom_neural_module=(None, False))
    net.numClauses = 11
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        net(torch.zeros(2, 4))
    assert caught.value.args == FORWARDED
    assert capsys.readouterr().err == "Internal error 4 in Architectures: torch.Size([2, 10]), (2, 11)\n"


# ---------------------------------------------------------------- state dictionaries


def norm_keys(count):
    return [f"bns.{i}.{p}" for i in range(count) for p in
            ("weight", "bias", "running_mean", "running_var", "num_batches_tracked")]


@pytest.mark.parametrize(
    "net, keys",
    [
        (lambda: Net_FF_binary([6, 5], 4, 3, custom_neural_module=(None, False)),
         ["layers.0.weight", "layers.0.bias", "layers.1.weight", "layers.1.bias", *norm_keys(2),
          "output_layer.weight", "output_layer.bias"]),
        (lambda: Net_FF_binary(16, 4, 3, custom_neural_module=custom()),
         ["custom_neural_module.weight", "custom_neural_module.bias", "output_layer.weight", "output_layer.bias"]),
        (lambda: Net_FF_binary([6], 4, 3, custom_neural_module=(nn.Linear(2, 2), False)),
         ["custom_neural_module.weight", "custom_neural_module.bias", "layers.0.weight", "layers.0.bias",
          *norm_keys(1), "output_layer.weight", "output_layer.bias"]),
        (lambda: Net_FF_binary_large([6, 20], 4, 3, 2, custom_neural_module=(None, False)),
         ["layers.0.weight", "layers.0.bias", "layers.1.weight", "layers.1.bias", *norm_keys(2),
          "outputLayers.0.weight", "outputLayers.0.bias", "outputLayers.1.weight", "outputLayers.1.bias"]),
        (lambda: Proposal_Net([6], 4, 3),
         ["layers.0.weight", "layers.0.bias", *norm_keys(1), "output_layer.weight", "output_layer.bias"]),
    ],
)
def test_state_dictionary_keys(net, keys):
    assert list(net().state_dict()) == keys


@pytest.mark.parametrize(
    "make, other",
    [
        (lambda: Net_FF_binary([6, 5], 4, 3, custom_neural_module=(None, False)),
         lambda: Net_FF_binary([6, 5], 4, 4, custom_neural_module=(None, False))),
        (lambda: Net_FF_binary_large([6, 20], 4, 30, 2, custom_neural_module=(None, False)),
         lambda: Net_FF_binary_large([6, 20], 4, 30, 1, custom_neural_module=(None, False))),
        (lambda: Proposal_Net([6], 4, 3), lambda: Proposal_Net([7], 4, 3)),
    ],
)
def test_state_dictionary_round_trip(make, other):
    stored = make().state_dict()
    twin = make()
    twin.load_state_dict(stored, strict=True)
    assert all(torch.equal(stored[k], v) for k, v in twin.state_dict().items())
    with pytest.raises(RuntimeError):
        other().load_state_dict(stored, strict=True)


# ---------------------------------------------------------------- Python-class behaviour


def test_classes_are_plain_torch_modules():
    for cls in (Net_FF_binary, Net_FF_binary_large, Proposal_Net):
        assert cls.__bases__ == (nn.Module,)
        assert cls.__module__ == "tovarin.optimization.TovarinModel.Architectures"
        assert cls.__qualname__ == cls.__name__
        assert {"__init__", "forward"} <= set(vars(cls))
    net = Proposal_Net(nHiddens=[4], input_dim=3, output_dim=2)
    assert "Proposal_Net(" in repr(net) and "output_layer" in repr(net)
    assert net.eval().training is False and net.bns[0].training is False
    assert net.to(torch.float64)(torch.zeros(1, 3, dtype=torch.float64)).dtype == torch.float64


@pytest.mark.parametrize(
    "call",
    [
        lambda: Net_FF_binary([4], 3, 2),
        lambda: Net_FF_binary_large([4], 3, 2, custom_neural_module=(None, False)),
        lambda: Proposal_Net([4], 3),
        lambda: Proposal_Net([4], 3, 2)(),
    ],
)
def test_missing_argument_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_construction():
    net = Net_FF_binary_large(
        custom_neural_module=(None, False), numKernels=2, numClauses=4, input_dim=3, nHiddens=[20])
    assert net.numClauses == 4 and net.forward(x=torch.zeros(2, 3)).shape == (2, 4)
    assert Net_FF_binary(numClauses=4, input_dim=3, nHiddens=[5], custom_neural_module=(None, False)).numClauses == 4


@pytest.mark.parametrize(
    "make, width",
    [
        (lambda: Net_FF_binary([6, 5], 4, 3, custom_neural_module=(None, False)), 4),
        (lambda: Net_FF_binary(16, 4, 3, custom_neural_module=custom()), 10),
        (lambda: Net_FF_binary_large([6, 20], 4, 3, 2, custom_neural_module=(None, False)), 4),
        (lambda: Proposal_Net([6], 4, 3), 4),
    ],
)
def test_pickle_and_deepcopy(make, width):
    net = make().eval()
    x = torch.randn(3, width)
    for twin in (pickle.loads(pickle.dumps(net)), copy.deepcopy(net)):
        assert type(twin) is type(net) and same_state(twin, net)
        assert torch.equal(twin(x), net(x))


@pytest.mark.parametrize(
    "make, loss_of",
    [
        (lambda: Net_FF_binary([16], 6, 5, custom_neural_module=(None, False)), nn.functional.binary_cross_entropy),
        (lambda: Net_FF_binary_large([16, 20], 6, 5, 2, custom_neural_module=(None, False)),
         nn.functional.binary_cross_entropy),
        (lambda: Proposal_Net([16], 6, 5), nn.functional.mse_loss),
    ],
)
def test_training_lowers_the_loss(make, loss_of):
    torch.manual_seed(0)
    net = make()
    x = torch.randn(64, 6)
    target = (x[:, :5] > 0).float()
    optimiser = torch.optim.Adam(net.parameters(), lr=0.05)
    losses = []
    for _ in range(15):
        optimiser.zero_grad()
        loss = loss_of(net(x), target)
        loss.backward()
        losses.append(loss.item())
        if len(losses) == 1:
            assert net.layers[0].weight.grad.abs().sum() > 0
        optimiser.step()
    assert losses[-1] < losses[0]


def test_checks_look_up_assert_error_when_used(monkeypatch):
    seen = []

    def recording(condition, message):
        seen.append((bool(condition), message))
        if not condition:
            raise LookupError(message)

    monkeypatch.setattr(Architectures, "assert_error", recording)
    Net_FF_binary([8], 4, 10, custom_neural_module=(None, False))
    assert seen == [
        (True, "nHiddens must be a list."),
        (True, LENGTH),
        (True, "All elements in nHiddens must be integers."),
        (True, "All elements in nHiddens must be > 0."),
        (True, "input_dim must be an integer > 0."),
        (True, "Internal error 1 in Architectures: 10"),
    ]
    seen.clear()
    with pytest.raises(LookupError, match="numKernels"):
        Net_FF_binary_large(8, 4, 10, 0, custom_neural_module=(nn.Linear(4, 8), True))
    assert seen == [
        (True, "use_custom_neural_module must be bool."),
        (True, "custom_neural_module must be a torch.nn.Module."),
        (True, WIDTH_TEXT.format("integer")),
        (True, "Internal error 2 in Architectures: 10"),
        (False, "numKernels must be an integer >= 1."),
    ]


def test_module_body_imports_only_its_dependencies():
    done = run_python(
        "import sys\n"
        "import tovarin.optimization.TovarinModel.Architectures as A\n"
        "print(sorted(m for m in sys.modules if m.startswith('tovarin')))\n"
        "import torch, numpy, torch.nn.functional as F\n"
        "from tovarin.utils.utils import assert_error\n"
        "print(A.torch is torch, A.np is numpy, A.nn is torch.nn, A.F is F, A.assert_error is assert_error)\n"
    )
    assert done.returncode == 0, done.stderr
    modules, identities = done.stdout.splitlines()
    assert eval(modules) == [
        "tovarin",
        "tovarin.optimization",
        "tovarin.optimization.TovarinModel",
        "tovarin.optimization.TovarinModel.Architectures",
        "tovarin.utils",
        "tovarin.utils.utils",
    ]
    assert identities == "True True True True True"
