import hashlib
import os
import random
import re
import stat
import string
import tempfile

import numpy as np
import pytest
import torch

import tovarin.utils.utils as utils
from conftest import FORWARDED, run_python
from proposal_support import FOLDER_FAILED, KEY, records as error_records

pytestmark = pytest.mark.usefixtures("private_tempdir")
from tovarin.optimization.Finetuning import Saving
from tovarin.optimization.Finetuning import TuningNets as module
from tovarin.optimization.Finetuning.TuningNets import Constant, Finetuning, Learnable

ATTRIBUTES = ["key", "verbose", "num_reasoning_cycles", "is_const", "maximize", "device", "input_dim", "output_dim",
              "nEpochs", "nHiddens", "batchSize", "lr", "val_freq", "output_type", "log_dir", "num_categories",
              "offset", "output_dim_encoded", "numClauses", "_Finetuning__model", "Q"]


def model(params=None, k=1, is_const=False, **arguments):
    arguments = {"params": {} if params is None else params, "key": KEY, "verbose": 0, "num_reasoning_cycles": k,
                 "is_const": is_const, "maximize": True, **arguments}
    return Finetuning(**arguments)


# ------------------------------------------------------------------ module


def test_module_binds_its_names_in_order():
    names = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "xor_encrypt", "xor_decrypt", "assert_error", "info", "log", "error_log", "helper_function1", "get_Q",
        "torch", "np", "Adam", "scipy", "time", "DataLoader", "TensorDataset", "SavingJob", "io", "os", "base64",
        "traceback", "error", "get_value", "tempfile", "string", "random", "pickle", "json", "nn", "F",
        "Learnable", "Constant", "Finetuning",
    ]
    for name in ["xor_encrypt", "xor_decrypt", "assert_error", "info", "log", "error_log", "helper_function1",
                 "get_Q", "error", "get_value"]:
        assert getattr(module, name) is getattr(utils, name)
    assert module.SavingJob is Saving.SavingJob and module.scipy.special.binom(4, 2) == 6
    assert module.nn is torch.nn and module.F is torch.nn.functional and module.Adam is torch.optim.Adam


def test_import_loads_only_its_outside_modules():
    result = run_python(
        "import sys\n"
        "import tovarin.optimization.Finetuning.TuningNets\n"
        "print(sorted(m for m in sys.modules if m.startswith('tovarin')))\n"
    )
    assert result.returncode == 0, result.stderr
    assert eval(result.stdout) == [
        "tovarin", "tovarin.optimization", "tovarin.optimization.Finetuning",
        "tovarin.optimization.Finetuning.Saving", "tovarin.optimization.Finetuning.TuningNets", "tovarin.utils",
        "tovarin.utils.utils",
    ]


def test_finetuning_class():
    assert Finetuning.__bases__ == (object,) and Finetuning.__module__ == module.__name__
    methods = [n for n, v in vars(Finetuning).items() if callable(v)]
    assert methods == ["__repr__", "__init__", "to_string", "save", "load_from_string", "load", "_Finetuning__create_O",
                       "init_model", "train_model", "predict", "get_value"]
    with pytest.raises(TypeError):
        Finetuning({}, KEY, 0, 1, False)


# ------------------------------------------------------------ construction


def test_defaults(private_tempdir):
    f = model({"train_val_split": 0.3, "something": "else"}, k=2, is_const=True, verbose=7)
    assert list(vars(f)) == ATTRIBUTES
    assert (f.key, f.verbose, f.num_reasoning_cycles, f.is_const, f.maximize) == (KEY, 7, 2, True, True)
    assert f.device == torch.device("cpu") and (f.input_dim, f.output_dim) == (-1, -1)
    assert (f.nEpochs, f.nHiddens, f.batchSize, f.lr, f.val_freq) == (100, [32], 500, 0.001, 10)
    assert (f.output_type, f.num_categories, f.offset, f.output_dim_encoded, f.numClauses) == ("binary", 2, 0, 0, 0)
    assert f._Finetuning__model is None and f.Q is None
    assert os.path.dirname(f.log_dir) == str(private_tempdir)
    assert re.fullmatch("[a-z]{12}", os.path.basename(f.log_dir))
    assert stat.S_IMODE(os.stat(f.log_dir).st_mode) == 0o700 and os.listdir(f.log_dir) == []
    assert model().nHiddens is not model().nHiddens
    widths = [16, 4]
    assert model({"nHiddens": widths}).nHiddens is widths


def bool_type_message(value):
    return f"'is_const' must be a bool, but got type {type(value)}"


BATCH = "'batchSize' must be an integer >= 2"
LR = "'lr' must be a float > 0"
K = "'num_reasoning_cycles' must be an integer >= 1"
WIDTHS = "'nHiddens' must be a list of integers > 0"


@pytest.mark.parametrize(
    "change, message",
    [
        ({"verbose": 7}, None),
        ({"key": None}, None),
        ({"maximize": "yes"}, None),
        ({"params": {"nEpochs": "x"}}, None),
        ({"is_const": 1}, bool_type_message(1)),
        ({"is_const": np.bool_(True)}, bool_type_message(np.bool_(True))),
        ({"params": {"batchSize": 1}}, BATCH),
        ({"params": {"batchSize": 500.0}}, BATCH),
        ({"params": {"batchSize": 2}}, None),
        ({"params": {"batchSize": np.int64(500)}}, None),
        ({"params": {"lr": 1}}, LR),
        ({"params": {"lr": 0.0}}, LR),
        ({"params": {"lr": float("nan")}}, LR),
        ({"params": {"lr": np.float32(0.001)}}, LR),
        ({"params": {"lr": np.float64(0.001)}}, None),
        ({"params": {"val_freq": 2.5}}, "'val_freq' must be an integer"),
        ({"params": {"val_freq": 0}}, "'val_freq' must be > 0"),
        ({"num_reasoning_cycles": 0}, K),
        ({"num_reasoning_cycles": True}, None),
        ({"num_reasoning_cycles": np.int32(2)}, None),
        ({"params": {"nHiddens": (32,)}}, WIDTHS),
        ({"params": {"nHiddens": [32, 0]}}, WIDTHS),
        ({"params": {"nHiddens": [32.0]}}, WIDTHS),
        ({"params": {"nHiddens": []}}, None),
        ({"params": {"nHiddens": [np.int64(16), 8]}}, None),
        ({"is_const": 1, "params": {"batchSize": 1}}, bool_type_message(1)),
    ],
)
def test_settings_checks(change, message, private_tempdir, reported):
    arguments = {"params": {}, "key": KEY, "verbose": 0, "num_reasoning_cycles": 1, "is_const": False,
                 "maximize": True, **change}
    if message is None:
        f = Finetuning(**arguments)
        stored = {**arguments["params"], **{n: v for n, v in change.items() if n != "params"}}
        for name, value in stored.items():
            assert getattr(f, name) is value
        assert os.listdir(private_tempdir) == [os.path.basename(f.log_dir)]
        return
    with reported(message):
        Finetuning(**arguments)
    assert os.listdir(private_tempdir) == []


def test_params_are_checked_before_any_draw(reported):
    state = random.getstate()
    with reported("'params' must be a dict, but got type <class 'list'>"):
        model([])
    assert random.getstate() == state


def test_a_failed_setting_check_has_drawn_the_name(private_tempdir, reported):
    random.seed(9)
    with reported(LR):
        model({"lr": 1})
    after = random.getstate()
    random.seed(9)
    random.choices(string.ascii_lowercase, k=12)
    assert random.getstate() == after and os.listdir(private_tempdir) == []


def test_device_follows_the_cuda_query(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert model().device == torch.device("cuda")


# ------------------------------------------------------------------ folder


def test_a_seeded_generator_gives_two_objects_two_folders():
    random.seed(5)
    first = model()
    random.seed(5)
    second = model()
    assert first.log_dir != second.log_dir and os.path.isdir(first.log_dir) and os.path.isdir(second.log_dir)


def always_taken(private_tempdir, monkeypatch):
    (private_tempdir / ("a" * 12)).mkdir()
    draws = []
    monkeypatch.setattr(random, "choices", lambda population, k: draws.append(k) or ["a"] * k)
    monkeypatch.setattr(random.SystemRandom, "choices", lambda self, population, k: draws.append(k) or ["a"] * k)
    return "FileExistsError", lambda: len(draws) == 100


def below_a_file(private_tempdir, monkeypatch):
    (private_tempdir / "file").write_text("")
    monkeypatch.setattr(tempfile, "tempdir", str(private_tempdir / "file" / "below"))
    return "NotADirectoryError", lambda: True


def interrupted(private_tempdir, monkeypatch):
    def stop(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "mkdir", stop)
    return "KeyboardInterrupt", lambda: True


@pytest.mark.parametrize("cause", [always_taken, below_a_file, interrupted])
def test_folder_failures_are_reported_once(cause, private_tempdir, monkeypatch, capsys):
    original, tried_enough = cause(private_tempdir, monkeypatch)
    with pytest.raises(Exception) as caught:
        model(verbose=1)
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert capsys.readouterr() == ("", FOLDER_FAILED + "\n") and tried_enough()
    [record] = error_records()
    assert original in record
    assert KEY not in record and hashlib.sha256(KEY.encode()).hexdigest()[:8] in record


# -------------------------------------------------------------- init_model


@pytest.mark.parametrize(
    "k, is_const, params, input_dim, count, kind",
    [
        (1, False, {"nHiddens": [8]}, 5, 20, Learnable),
        (2, False, {"nHiddens": [8]}, 5, 180, Learnable),
        (np.int32(2), False, {"nHiddens": [8]}, 5, 180, Learnable),
        (2, True, {"nHiddens": []}, -1, 180, Constant),
    ],
    ids=["k 1", "k 2", "numpy k", "constant"],
)
def test_init_model_sizes_the_clause_set(k, is_const, params, input_dim, count, kind):
    f = model(params, k=k, is_const=is_const)
    f.input_dim = input_dim
    np.random.seed(0)
    f.init_model(np.zeros((3, 10)))
    net = f._Finetuning__model
    assert (f.num_categories, f.output_dim_encoded, f.numClauses) == (2, 10, count)
    assert type(f.output_dim_encoded) is int and type(f.numClauses) is int
    assert np.array_equal(f.Q, utils.get_Q(10, k)) and type(net) is kind and net.numClauses == count
    assert all(p.device.type == "cpu" for p in net.parameters())
    assert np.random.random_sample() == np.random.RandomState(int(count * 7.3345)).random_sample()


@pytest.mark.parametrize("params, input_dim, message",
                         [({}, -1, "input_dim must be an integer > 0."),
                          ({"nHiddens": []}, 5,
                           "nHiddens must have a maximum length of 8 layers and minimum 1 layer.")])
def test_init_model_passes_on_the_network_checks(params, input_dim, message, reported):
    f = model(params)
    f.input_dim = input_dim
    with reported(message):
        f.init_model(np.zeros((3, 10)))
    assert f._Finetuning__model is None and f.numClauses == 20


def test_init_model_with_more_literals_than_bits_keeps_the_old_network(reported):
    f = model({"nHiddens": [8]}, k=1)
    f.input_dim = 5
    f.init_model(np.zeros((3, 10)))
    old = f._Finetuning__model
    f.num_reasoning_cycles = 2
    with reported("Internal error 1 in Architectures: 0"):
        f.init_model(np.zeros((3, 1)))
    assert f.Q.shape == (0, 2) and (f.output_dim_encoded, f.numClauses) == (1, 0) and f._Finetuning__model is old


def test_init_model_again_replaces_everything():
    f = model({"nHiddens": [8]}, k=1)
    f.input_dim = 5
    f.init_model(np.zeros((3, 10)))
    old_net, old_q = f._Finetuning__model, f.Q
    f.num_reasoning_cycles = 2
    f.init_model(np.zeros((3, 6)))
    assert f._Finetuning__model is not old_net and f.Q is not old_q and f.numClauses == 60


# ---------------------------------------------------------------- __create_O


@pytest.fixture
def matmul_calls(monkeypatch):
    calls, real = [], torch.matmul
    monkeypatch.setattr(torch, "matmul", lambda *args: calls.append(args) or real(*args))
    return calls


def formula(X, A, k):
    return torch.where(torch.matmul(2 * X - 1, A) == -k, 0, 1)


@pytest.mark.parametrize(
    "k, clause, rows, expected",
    [
        (1, [[1.0]], [[0.0], [1.0]], [0, 1]),
        (1, [[-1.0]], [[0.0], [1.0]], [1, 0]),
        (2, [[1.0], [-1.0]], [[0.0, 1.0], [1.0, 1.0], [0.0, 0.0], [1.0, 0.0]], [0, 1, 1, 1]),
    ],
    ids=["bit 0 is 1", "bit 0 is 0", "bit 0 is 1 or bit 1 is 0"],
)
def test_clause_truths_of_single_clauses(k, clause, rows, expected):
    f = model(k=k)
    O = f._Finetuning__create_O(torch.tensor(rows), torch.tensor(clause))
    assert O.dtype == torch.int64 and O.shape == (len(rows), 1) and O[:, 0].tolist() == expected


def test_the_two_literal_clause_is_the_clause_table_row():
    A = torch.tensor(utils.helper_function1(2, 2), dtype=torch.float32)
    [column] = [i for i, row in enumerate(utils.get_Q(2, 2).tolist()) if row == [1, -2]]
    rows = torch.tensor([[0.0, 1.0], [1.0, 1.0], [0.0, 0.0], [1.0, 0.0]])
    assert model(k=2)._Finetuning__create_O(rows, A)[:, column].tolist() == [0, 1, 1, 1]


@pytest.mark.parametrize("n, k", [(3, 1), (3, 2), (10, 2), (6, 3), (8, 4)])
@pytest.mark.parametrize("rows", [0, 1, 7, 500])
def test_fast_clause_truths_equal_the_formula(n, k, rows, matmul_calls):
    A = torch.tensor(utils.helper_function1(n, k), dtype=torch.float32)
    X = torch.from_numpy(np.random.default_rng(n * 100 + rows).integers(0, 2, (rows, n)).astype(np.float32))
    O = model(k=k)._Finetuning__create_O(X, A)
    assert matmul_calls == []
    expected = formula(X, A, k)
    assert O.dtype == torch.int64 and O.shape == (rows, A.shape[1]) and torch.equal(O, expected)


def out_of_order(X, A):
    return X.t().contiguous().t(), A


def with_entry(value):
    def change(X, A):
        X = X.clone()
        X[1, 2] = value
        return X, A

    return change


def one_literal_column(X, A):
    A = A.clone()
    A[:, 0] = 0
    A[0, 0] = 1
    return X, A


@pytest.mark.parametrize("change", [out_of_order, with_entry(0.5), with_entry(2.0), one_literal_column],
                         ids=["non-contiguous rows", "entry 0.5", "entry 2", "one-literal column"])
def test_outside_its_domain_the_formula_runs(change, matmul_calls):
    A = torch.tensor(utils.helper_function1(5, 2), dtype=torch.float32)
    X = torch.from_numpy(np.random.default_rng(1).integers(0, 2, (4, 5)).astype(np.float32))
    X, A = change(X, A)
    O = model(k=2)._Finetuning__create_O(X, A)
    assert len(matmul_calls) == 1 and torch.equal(O, formula(X, A, 2))


def test_k_is_read_at_the_call(matmul_calls):
    f = model({"nHiddens": [8]}, k=2)
    f.input_dim = 3
    f.init_model(np.zeros((2, 5)))
    A = torch.tensor(utils.helper_function1(5, 2), dtype=torch.float32)
    X = torch.zeros(3, 5)
    f.num_reasoning_cycles = 1
    O = f._Finetuning__create_O(X, A)
    assert len(matmul_calls) == 1 and torch.equal(O, torch.ones(3, 40, dtype=torch.int64))


@pytest.mark.parametrize(
    "X, A",
    [(torch.zeros(2, 3, dtype=torch.float64), torch.ones(3, 6)), (torch.zeros(2, 4), torch.ones(3, 6))],
    ids=["float64 rows", "width mismatch"],
)
def test_torch_errors_pass_unchanged(X, A):
    with pytest.raises(RuntimeError) as expected:
        formula(X, A, 1)
    with pytest.raises(RuntimeError) as caught:
        model()._Finetuning__create_O(X, A)
    assert type(caught.value) is type(expected.value) and str(caught.value) == str(expected.value)


# The clause kernels share their work out among four threads. For every
# address-space headroom from none up, the call ends in the right truths or
# in a Python error; the process never ends. Only the soft limit is set, so
# that each call starts from the process's own size. Where memory runs out
# first differs from run to run, so each run is a fresh process.
MEMORY_RUNS_OUT_CHILD = """
import resource, tempfile
tempfile.tempdir = {folder!r}
import torch
torch.set_num_threads(4)
from tovarin.optimization.Finetuning.TuningNets import Finetuning

f = Finetuning(params={{}}, key={key!r}, verbose=0, num_reasoning_cycles=1, is_const=False, maximize=True)
clauses = 4 * 65536
A = torch.ones((1, clauses))
X = torch.ones((8, 1))
# The threads' stacks, once made, are kept for the calls below.
f._Finetuning__create_O(X, A)

def size():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
for headroom in range(0, 16 << 20, 128 << 10):
    resource.setrlimit(resource.RLIMIT_AS, (size() + headroom, resource.RLIM_INFINITY))
    try:
        O = f._Finetuning__create_O(X, A)
    except (MemoryError, RuntimeError):
        continue
    finally:
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
    assert O.shape == (8, clauses) and bool((O == 1).all())
"""


def test_memory_running_out_in_the_clause_kernels_raises(tmp_path):
    for _ in range(4):
        done = run_python(MEMORY_RUNS_OUT_CHILD.format(key=KEY, folder=str(tmp_path)))
        assert done.returncode == 0, done.stderr
