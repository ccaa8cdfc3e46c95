"""tovarin: an optimisation toolkit built from C++ extension modules.

Importing the package loads nothing heavy; its exported names are resolved on
first use.
"""

__all__ = ["convert_to_pandas", "Dataset", "GUI"]

_LAZY = {
    "convert_to_pandas": ("tovarin.utils.PublicTools", "convert_to_pandas"),
    "Dataset": ("tovarin.optimization.Data", "Dataset"),
    "GUI": ("tovarin.utils.FrontEnd", "GUI"),
}


def __getattr__(name):
    import importlib

    if name in _LAZY:
        module_name, attribute = _LAZY[name]
        value = getattr(importlib.import_module(module_name), attribute)
    elif name == "Demos":
        value = importlib.import_module("tovarin.Demos")
    else:
        raise AttributeError(f"module 'tovarin' has no attribute '{name}'")
    globals()[name] = value
    return value
