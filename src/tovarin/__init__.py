"""tovarin: an optimisation toolkit built from C++ extension modules.

It finds several good solutions of optimisation problems described in Python:
Pyomo models solved on HiGHS, SCIP and Gurobi, or on Couenne, Bonmin and
Ipopt with programs you install, since none ships with the package
(tovarin.optimization.Solver.solver, tovarin.optimization.ModelBridge),
surrogates learned from solved instances (tovarin.optimization.DataBridge,
tovarin.optimization.TovarinModel), objectives translated into Pyomo by a
language-model service (tovarin.optimization.ObjectiveBridge), tabu searches
(tovarin.optimization.Solver.TabuSearch) and fine-tuning to preferences
(tovarin.optimization.Finetuning). Decision variables are declared with
tovarin.optimization.Bounds.DecisionVars; tovarin.Demos holds demo problems.

The package top exports convert_to_pandas (problem data to a DataFrame),
Dataset (optimisation results for fine-tuning) and GUI (the graphical front
end). Importing the package loads nothing heavy; these names and tovarin.Demos
are resolved on first use.
"""

__all__ = ["convert_to_pandas", "Dataset", "GUI"]

_LAZY = {
    "convert_to_pandas": ("tovarin.utils.PublicTools", "convert_to_pandas"),
    "Dataset": ("tovarin.optimization.Data", "Dataset"),
    "GUI": ("tovarin.utils.FrontEnd", "GUI"),
}


def _installed_version():
    """The version of the installed distribution that holds this very
    package; "0+unknown" where none does (the developers' staged tree, or a
    checkout put on sys.path beside another installed copy)."""
    import pathlib
    from importlib import metadata

    try:
        distribution = metadata.distribution("tovarin")
    except metadata.PackageNotFoundError:
        return "0+unknown"
    here = pathlib.Path(__file__).resolve()
    if pathlib.Path(distribution.locate_file("tovarin/__init__.py")).resolve() != here:
        return "0+unknown"
    return distribution.version


def __getattr__(name):
    import importlib

    if name == "__version__":
        value = _installed_version()
    elif name in _LAZY:
        module_name, attribute = _LAZY[name]
        value = getattr(importlib.import_module(module_name), attribute)
    elif name == "Demos":
        value = importlib.import_module("tovarin.Demos")
    else:
        raise AttributeError(f"module 'tovarin' has no attribute '{name}'")
    globals()[name] = value
    return value
