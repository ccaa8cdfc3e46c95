"""Demo problems, each module loaded on first access."""

_DEMOS = (
    "TourProblem",
    "TourData",
    "TourTimeWindows",
    "MultiAgentTour",
    "DistanceTable",
    "TowerPlacement",
    "ShiftRoster",
    "MoleculeForecast",
)


def __getattr__(name):
    if name in _DEMOS:
        import importlib

        module = importlib.import_module(f"{__name__}.{name}")
        globals()[name] = module
        return module
    raise AttributeError(f"module '{__name__}' has no attribute '{name}'")
