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


class RecordingData:
    """An optimisation result as the data-set builders use it; every call
    goes into the shared log."""

    def __init__(self, list_of_x, log):
        self.list_of_x = list_of_x
        self.log = log
        self.chosen_idx = None
        self.rw_obj_value = None

    def get_list_of_x(self):
        self.log.append(("get_list_of_x",))
        return self.list_of_x

    def set_chosen_idx(self, i):
        self.log.append(("set_chosen_idx", i))
        self.chosen_idx = i

    def get_chosen_x(self):
        self.log.append(("get_chosen_x",))
        return self.list_of_x[self.chosen_idx]

    def set_rw_obj_value(self, v):
        self.log.append(("set_rw_obj_value", v))
        self.rw_obj_value = v


class RecordingDataset:
    """A data set that logs its making and every append."""

    def __init__(self, log):
        self.log = log
        self.data = []
        log.append(("Dataset",))

    def append(self, d):
        self.log.append(("append", d))
        self.data.append(d)


class RecordingModel:
    """A user-front model that logs set_verbose and optimize and hands out
    the scripted results in turn; an exception in the script is raised at
    its turn instead."""

    def __init__(self, results, log):
        self.results = list(results)
        self.log = log
        self.c = {"duration": "constants"}

    def set_verbose(self, v):
        self.log.append(("set_verbose", v))

    def optimize(self, *args, **kwargs):
        self.log.append(("optimize", args, kwargs))
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result
