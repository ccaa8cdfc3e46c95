"""How the package's objects show what they hold at the prompt, and the package's version."""

import importlib
import os
import pathlib
import shutil
import tempfile
import textwrap

import pandas as pd
import pytest

import tovarin
from conftest import run_python
from core_support import KEY, SMALL, BinaryItems, MixedChoice, Model, trained
from tovarin.optimization.BlankModel import BlankModel
from tovarin.optimization.Bounds import Bounds, Dataset_Linearizer, DecisionVars, Linearizer
from tovarin.optimization.Chat import Chat
from tovarin.optimization.Data import Data, Dataset
from tovarin.optimization.DataBridge import DataBridgeModel
from tovarin.optimization.Finetuning.Finetuning import FinetuningModel
from tovarin.optimization.Finetuning.Saving import SavingJob as FinetuningSavingJob
from tovarin.optimization.Finetuning.Tovarin import FinetuningModelTovarin
from tovarin.optimization.Finetuning.TuningNets import Finetuning
from tovarin.optimization.Functions import Pyomo_Function, Python_Objective_Function
from tovarin.optimization.GurobiHooks import AnalyzerCallback
from tovarin.optimization.Model import Model as UserModel
from tovarin.optimization.ModelBridge import PyomoModel
from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
from tovarin.optimization.Solver.Heuristic import Heuristic
from tovarin.optimization.Solver.TabuSearch import TabuSearch
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet
from tovarin.optimization.TovarinModel.Saving import SavingJob as TrainingSavingJob
from tovarin.optimization.User.Interface import Interface
from tovarin.optimization.User.Report import ReportCreator
from tovarin.optimization.User.ScoreFunction import ScoreFunction
from tovarin.utils.AES import AES
from tovarin.utils.InferenceEngine import Thinker


# A new object of every model class, and how it shows itself.
NEW_MODELS = [
    (lambda: Model(BinaryItems(), {}, dict(SMALL), KEY, 0, -1), "CoreModel(finetuning_mode=-1, trained=False)"),
    (lambda: Model(BinaryItems(), {}, dict(SMALL), KEY, 0, 2), "CoreModel(finetuning_mode=2, trained=False)"),
    (lambda: BitModel2(dict(SMALL), KEY, 0), "BitModel2(output_type='binary', num_reasoning_cycles=2, trained=False)"),
    (lambda: ProposalNet(dict(SMALL), KEY, 0), "ProposalNet(input_dim=-1, output_dim=-1, trained=False)"),
    (lambda: Finetuning(dict(SMALL), KEY, 0, 1, False, False),
     "Finetuning(num_reasoning_cycles=1, maximize=False, trained=False)"),
    (lambda: DataBridgeModel(BinaryItems(), {}, 0, KEY, dict(SMALL)), "DataBridgeModel(trained=False)"),
    (lambda: PyomoModel(0, KEY), "PyomoModel(maximize=True, compiled=False)"),
    (lambda: ObjectiveBridgeModel(0, KEY), "ObjectiveBridgeModel(maximize=True, compiled=False)"),
    (lambda: BlankModel(False, BinaryItems(), {}, 0, KEY), "BlankModel(maximize=False)"),
    (lambda: TabuSearch(KEY, "shop_plan", None, True), "TabuSearch(file_name='shop_plan.py', maximize=True, compiled=False)"),
    (lambda: Heuristic(BinaryItems(), {}, 0, KEY, False), "Heuristic(maximize=False, compiled=False)"),
    (lambda: UserModel(key=KEY, model_name="tour", solver="highs"), "Model(model_name='tour', solver='highs')"),
]


@pytest.mark.parametrize("make, shown", NEW_MODELS)
def test_a_new_model_shows_its_kind_and_that_it_is_untrained(make, shown):
    assert repr(make()) == shown


def live_callback():
    """A live callback whose progress folder lies in this test's temporary folder."""
    from tovarin.optimization import GurobiHooks

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(GurobiHooks, "__file__", os.path.join(tempfile.mkdtemp(), "GurobiHooks.so"))
        return GurobiHooks.LiveCallback(10, True)


def compiled_linearizer():
    linearizer = Linearizer()
    linearizer.compile(pd.DataFrame({"a": [1, 2], "b": [[1, 2], [3, 4, 5]]}))
    return linearizer


def bounded(c, **bounds):
    b = Bounds(c)
    for key, (low, high) in bounds.items():
        b.add_relative_bound(key, low, high)
    return b


def analyzer_with(records):
    analyzer = AnalyzerCallback()
    analyzer.log.extend(range(records))
    return analyzer


OBJECTIVE_SOURCE = "def objective(p, c, x):\n    return 0\n"
METRIC_SOURCE = "def metric(p, c, x):\n    return ['a'], [1]\n"

# A new object of every other public class, and how it shows what it holds.
NEW_OTHERS = [
    (lambda: Bounds({"a": 1.0, "b": 2.0}), "Bounds(constants=2, bounds=0)"),
    (lambda: bounded({"a": 1.0, "b": 2.0}, a=(0.5, 2)), "Bounds(constants=2, bounds=1)"),
    (lambda: DecisionVars(), "DecisionVars(values=None)"),
    (lambda: Linearizer(), "Linearizer()"),
    (compiled_linearizer, "Linearizer(columns=2, positions=4)"),
    (lambda: Dataset_Linearizer(), "Dataset_Linearizer()"),
    (lambda: AES(bytes(16)), "AES(mode='CBC', key_bits=128)"),
    (lambda: AES(bytes(24), 1), "AES(mode='ECB', key_bits=192)"),
    (lambda: AES(bytes(32), 2), "AES(mode='CBC', key_bits=256)"),
    (lambda: Data({"a": 1}), "Data(solutions=0, objective_values=[], chosen_idx=None)"),
    (lambda: Data({"a": 1}, list_of_x=[{"x": 1}, {"x": 0}], pyomo_values=[3.0, 2.0]),
     "Data(solutions=2, objective_values=[3.0, 2.0], chosen_idx=None)"),
    (lambda: Dataset(), "Dataset(runs=0)"),
    (lambda: Chat(KEY), "Chat(model_name=" + repr(Chat(KEY).model_name) + ", temperature=0.2, top_p=0.95, chat_length=0)"),
    (lambda: Thinker(), "Thinker(seed=None, calls=0)"),
    (lambda: Thinker(7), "Thinker(seed=7, calls=0)"),
    (lambda: Pyomo_Function(None, True), "Pyomo_Function(maximize=True, code=None)"),
    (lambda: Python_Objective_Function(OBJECTIVE_SOURCE, "def variables(p, c):\n    return None\n", False),
     "Python_Objective_Function(maximize=False, func_code='def objective(p, c, x):\\n    return 0\\n', "
     "decision_vars_code='def variables(p, c):\\n    return None\\n')"),
    (lambda: FinetuningSavingJob(PyomoModel(0, KEY)),
     "SavingJob(model=PyomoModel(maximize=True, compiled=False), best_value=inf)"),
    (lambda: TrainingSavingJob(ProposalNet(dict(SMALL), KEY, 0), None, 4, 2, None),
     "SavingJob(model=ProposalNet(input_dim=-1, output_dim=-1, trained=False), best_value_val=inf)"),
    (lambda: ScoreFunction(METRIC_SOURCE), "ScoreFunction(func_code=\"def metric(p, c, x):\\n    return ['a'], [1]\\n\")"),
    (lambda: ReportCreator(None, "ann"), "ReportCreator(user_name='ann', metrics=[])"),
    (lambda: Interface(KEY), "Interface(user_name='anonymous', model=None)"),
    (lambda: AnalyzerCallback(), "AnalyzerCallback(records=0)"),
    (lambda: analyzer_with(3), "AnalyzerCallback(records=3)"),
    (live_callback, "LiveCallback(time_limit=10, maximize=True, best_obj=None, samples=0)"),
    (lambda: FinetuningModelTovarin(BinaryItems(), {}, True, 0, KEY, 0, dict(SMALL)),
     "FinetuningModelTovarin(mainModelType=0, alpha=1e-05, trained=False)"),
    (lambda: FinetuningModel(0, KEY, dict(SMALL), "x", True, 1, BinaryItems(), {}),
     "FinetuningModel(var='x', best_finetuned_type=0, trained=False)"),
]
NEW_OBJECTS = NEW_MODELS + NEW_OTHERS


@pytest.mark.parametrize("make, shown", NEW_OTHERS)
def test_an_object_shows_what_it_holds(make, shown):
    assert repr(make()) == shown


def public_classes():
    """Every public class that the package's modules define."""
    from test_introspection import MODULES, NOT_IMPORTED_HERE

    for name in MODULES:
        if name not in NOT_IMPORTED_HERE:
            module = importlib.import_module(name)
            yield from (v for n, v in vars(module).items()
                        if isinstance(v, type) and v.__module__ == name and not n.startswith("_"))


def test_every_public_class_shows_more_than_its_address():
    # Exceptions, enum members and torch modules show themselves through their bases.
    plain = [cls.__qualname__ for cls in public_classes() if cls.__repr__ is object.__repr__]
    assert plain == []
    shown = {type(make()) for make, _ in NEW_OBJECTS}
    own = {cls for cls in public_classes() if "__repr__" in vars(cls)}
    assert own <= shown


def test_each_class_tells_its_own_repr():
    docs = [cls.__repr__.__doc__ for cls in public_classes() if "__repr__" in vars(cls)]
    assert len(docs) == len(set(docs))
    assert AES.__repr__.__doc__.startswith("What the object holds, as AES(mode=..., key_bits=...).\n")
    assert Model.__repr__.__doc__.startswith("What the object holds, as CoreModel(finetuning_mode=..., ")


@pytest.mark.parametrize("size", [16, 24, 32])
@pytest.mark.parametrize("mode", [1, 2])
def test_a_cipher_never_shows_its_key(size, mode):
    key = bytes(range(100, 100 + size))
    cipher = AES(key, mode)
    shown = repr(cipher)
    assert shown == f"AES(mode='{['ECB', 'CBC'][mode - 1]}', key_bits={8 * size})"
    assert key.hex() not in shown and repr(key) not in shown and repr(cipher.round_keys) not in shown


@pytest.mark.parametrize("make", [lambda: PyomoModel(0, KEY), lambda: Chat(KEY), lambda: Interface(KEY),
                                  lambda: BitModel2(dict(SMALL), KEY, 0)])
def test_an_account_key_never_shows(make):
    assert KEY not in repr(make())


def test_a_trained_core_model_shows_its_variables_and_keeps_them_through_its_text():
    m, _ = trained(MixedChoice(), rows=20)
    shown = "CoreModel(finetuning_mode=-1, trained=True, variables=['b', 'n', 'y', 'k'])"
    assert repr(m) == shown
    assert repr(m.tovarinModel) == "BitModel2(output_type='binary', num_reasoning_cycles=2, trained=True)"
    assert repr(m.proposal_net) == "ProposalNet(input_dim=7, output_dim=8, trained=True)"
    loaded = Model(MixedChoice(), {}, dict(SMALL), KEY, 0, -1)
    loaded.load_from_string(m.to_string())
    assert repr(loaded) == shown
    bridge = DataBridgeModel(MixedChoice(), {}, 0, KEY, dict(SMALL))
    bridge.mainTovarinModel = m
    assert repr(bridge) == "DataBridgeModel(trained=True, variables=['b', 'n', 'y', 'k'])"


def test_the_fine_tuning_models_show_their_core_models_state():
    m, _ = trained(rows=20)
    tovarin_model = FinetuningModelTovarin(BinaryItems(), {}, True, 0, KEY, 0, dict(SMALL))
    tovarin_model.finetunedModel = m
    assert repr(tovarin_model) == "FinetuningModelTovarin(mainModelType=0, alpha=1e-05, trained=True)"
    best_of_four = FinetuningModel(0, KEY, dict(SMALL), "x", True, 1, BinaryItems(), {})
    assert repr(best_of_four) == "FinetuningModel(var='x', best_finetuned_type=0, trained=False)"


def test_what_cannot_be_read_is_left_out_and_long_values_are_cut():
    m = Model(BinaryItems(), {}, dict(SMALL), KEY, 0, -1)
    del m.finetuning_mode
    m.tovarinModel = object()
    assert repr(m) == "CoreModel(trained=False)"
    pm = PyomoModel(0, KEY)
    pm.maximize = list(range(100))
    assert repr(pm) == "PyomoModel(maximize=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ...], compiled=False)"


def test_a_subclass_shows_its_own_name():
    class ShopModel(Model):
        pass

    m = ShopModel(BinaryItems(), {}, dict(SMALL), KEY, 0, 1)
    assert repr(m) == "ShopModel(finetuning_mode=1, trained=False)"


def test_the_version_of_a_tree_that_no_distribution_holds(tmp_path):
    # A copy of the package top with no distribution beside it, as a staged
    # developer's tree is; the package under test may well be installed.
    (tmp_path / "tovarin").mkdir()
    shutil.copy(pathlib.Path(tovarin.__file__), tmp_path / "tovarin" / "__init__.py")
    code = f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\nimport tovarin\nprint(tovarin.__version__)\n"
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0+unknown\n"


def distribution(folder, version):
    info = folder / f"tovarin-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: tovarin\nVersion: {version}\n")


def test_the_version_of_the_installed_distribution(tmp_path):
    """A distribution that holds this package gives its version; one that
    lies elsewhere on the path does not."""
    installed, other = tmp_path / "site", tmp_path / "other"
    (installed / "tovarin").mkdir(parents=True)
    shutil.copy(pathlib.Path(tovarin.__file__), installed / "tovarin" / "__init__.py")
    distribution(installed, "3.4.5")
    distribution(other, "9.9.9")
    code = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = [{str(other)!r}, {str(installed)!r}]
        import tovarin
        print(tovarin.__file__.startswith({str(installed)!r}), tovarin.__version__)
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "0+unknown"]
    code = code.replace(f"{str(other)!r}, ", "")
    done = run_python(code)
    assert done.stdout.split() == ["True", "3.4.5"]
