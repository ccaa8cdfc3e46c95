"""Demo problems, each module loaded on first access.

TourProblem, TourData, TourTimeWindows, MultiAgentTour and DistanceTable:
travelling-salesman instances and data; TowerPlacement: tower placement with
coverage maps and figures; ShiftRoster: shift rosters with employee
preferences; MoleculeForecast: molecule property data (needs RDKit).
"""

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
