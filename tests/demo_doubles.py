"""Stand-ins for what the demos receive from the user front."""


class RecordingResult:
    """An optimisation result as plot_coverage_map reads it: the instance p,
    handed through unchanged (a table row keeps its maps as nested lists),
    and the list of solutions. Records the order of the calls."""

    def __init__(self, p, solutions):
        self.p = p
        self.solutions = solutions
        self.calls = []

    def get_p(self):
        self.calls.append("get_p")
        return self.p

    def get_list_of_x(self):
        self.calls.append("get_list_of_x")
        return self.solutions
