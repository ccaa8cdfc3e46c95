"""How model objects show themselves at the prompt, and the package's version."""

import pathlib
import shutil
import textwrap

import pytest

import tovarin
from conftest import run_python
from core_support import KEY, SMALL, BinaryItems, MixedChoice, Model, trained
from tovarin.optimization.BlankModel import BlankModel
from tovarin.optimization.DataBridge import DataBridgeModel
from tovarin.optimization.Finetuning.Finetuning import FinetuningModel
from tovarin.optimization.Finetuning.Tovarin import FinetuningModelTovarin
from tovarin.optimization.Finetuning.TuningNets import Finetuning
from tovarin.optimization.Model import Model as UserModel
from tovarin.optimization.ModelBridge import PyomoModel
from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
from tovarin.optimization.Solver.Heuristic import Heuristic
from tovarin.optimization.Solver.TabuSearch import TabuSearch
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet


@pytest.mark.parametrize(
    "make, shown",
    [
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
    ],
)
def test_a_new_model_shows_its_kind_and_that_it_is_untrained(make, shown):
    assert repr(make()) == shown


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
