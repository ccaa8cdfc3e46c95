import hashlib
import importlib
import json
import os
import pathlib
import sys
import textwrap

import numpy as np
import pytest
from conftest import HANG_SECONDS, SEARCH_FOLDER_CHILD, error_records, run_python, search_folder_at

import tovarin.optimization.Solver.TabuSearch as T
from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

ROOT = pathlib.Path(__file__).resolve().parent.parent

# --- the kernel as plain Python: the order of its trials -------------------------

TRIALS = textwrap.dedent("""
    import json, sys
    import numpy as np
    from tovarin.optimization.Functions import Python_Objective_Function
    from tovarin.optimization.Solver.TabuSearch import TabuSearch

    OBJ = '''
    def obj(p, c, x):
        p["trace"].append(float(x["level"][0]))
        return p["gain"] * float(x["level"][0])
    '''
    DVARS = '''
    from tovarin.optimization.Bounds import DecisionVars
    def dvars(p, c):
        d = DecisionVars()
        d.add_integer_vars("level", 2, 0, 9)
        return d
    '''
    ts = TabuSearch("k", "t_trials", Python_Objective_Function(OBJ, DVARS, True), True)
    ts.compile_from_objective({"trace": [], "gain": -1.0}, {})
    from tovarin.optimization.Solver.MAC.scip.docs.t_trials import optimize_func_tabusearch

    out = []
    for row in json.loads(sys.argv[1]):
        np.random.seed(0)
        trace = []
        start = np.array([float(row["start"])])
        args = dict(maximize=True, min_evaluations=10, cont_divisor=10000, tabu_size=1, time_limit=1e-9,
                    reset_after=1000, min_distance=3)
        args.update(row.get("args", {}))
        previous = tuple((np.array([float(v)]),) for v in row.get("previous", []))
        best, value, counter = optimize_func_tabusearch(
            (start,), (trace, row.get("gain", -1.0)), minimum_bounds=[row["lo"]], maximum_bounds=[row["hi"]],
            types=[row["type"]], previous_solutions=((start.copy(),),) + previous, **args)
        out.append({"trials": trace, "result": [float(v) for v in best[0]], "working": start.tolist(),
                    "counter": counter})
    print(json.dumps(out))
""")


def python_kernel(rows, base):
    env = dict(os.environ, NUMBA_DISABLE_JIT="1")
    code = SEARCH_FOLDER_CHILD.format(base=str(base)) + TRIALS.replace("sys.argv[1]", repr(json.dumps(rows)))
    done = run_python(code, timeout=HANG_SECONDS, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


ROWS = {
    "integer": dict(type=1, lo=-100.0, hi=100.0, start=50),
    "continuous": dict(type=2, lo=0.0, hi=1.0, start=0.5, args={"cont_divisor": 100}),
    "categorical": dict(type=3, lo=0.0, hi=4.0, start=2),
    "binary": dict(type=0, lo=0.0, hi=1.0, start=1),
    "f2_integer": dict(type=1, lo=0.0, hi=1e17, start=5e16),
    "f2_continuous": dict(type=2, lo=1e9, hi=1e9 + 1e-3, start=1e9 + 5e-4, args={"cont_divisor": 10**7}),
    "f3_binary": dict(type=0, lo=0.0, hi=1.0, start=0.5),
    "f3_integer": dict(type=1, lo=0.0, hi=0.5, start=0),
    "f4": dict(type=1, lo=5.0, hi=10.0, start=7, args={"tabu_size": 50}),
    "distance_same": dict(type=1, lo=5.0, hi=10.0, start=7, previous=[5.0], args={"tabu_size": 50, "min_distance": 1}),
    "distance_far": dict(type=1, lo=5.0, hi=10.0, start=7, previous=[6.0], args={"tabu_size": 50, "min_distance": 1}),
    "distance_none": dict(type=1, lo=5.0, hi=10.0, start=7, args={"tabu_size": 50, "min_distance": 1}),
    "distance_wide": dict(type=1, lo=0.0, hi=10.0, start=1, previous=[1.0], args={"tabu_size": 50, "min_distance": 1}),
    "distance_narrow": dict(type=1, lo=0.0, hi=5.0, start=1, previous=[1.0], args={"tabu_size": 50, "min_distance": 1}),
    "gain_zero": dict(type=1, lo=0.0, hi=10.0, start=4, gain=0.0),
}


@pytest.fixture(scope="module")
def kernel_runs(tmp_path_factory):
    return dict(zip(ROWS, python_kernel(list(ROWS.values()), tmp_path_factory.mktemp("search"))))


@pytest.mark.parametrize(
    "row, prefix",
    [
        ("integer", [50, 49, 48, 46, 42, 34, 18, -14, -78, -100, 51, 51]),
        ("continuous", [0.5, 0.49, 0.48, 0.46, 0.42, 0.34, 0.18, 0.0, 0.51, 0.51]),
        ("categorical", [2, 0, 1, 3, 4]),
        ("binary", [1, 0]),
    ],
)
def test_trial_order(kernel_runs, row, prefix):
    assert kernel_runs[row]["trials"][:len(prefix)] == pytest.approx(prefix)


@pytest.mark.parametrize("row", ["f2_integer", "f2_continuous"])
def test_a_step_that_cannot_move_ends_its_direction(kernel_runs, row):
    spec, run = ROWS[row], kernel_runs[row]
    assert run["counter"] >= 10
    assert abs(run["trials"][1] - spec["start"]) >= 0.1 * (spec["hi"] - spec["lo"])


@pytest.mark.parametrize("row", ["f3_binary", "f3_integer"])
def test_diversification_draws_are_capped(kernel_runs, row):
    run = kernel_runs[row]
    assert run["counter"] == 10 and run["result"] == [ROWS[row]["start"]]


def test_no_candidate_makes_no_move(kernel_runs):
    run = kernel_runs["f4"]
    assert run["trials"] == [7, 6, 5, 8, 8] and run["working"] == [5.0] and run["result"] == [5.0]


@pytest.mark.parametrize(
    "row, result",
    [("distance_same", [7.0]), ("distance_far", [5.0]), ("distance_none", [5.0]), ("distance_wide", [1.0]),
     ("distance_narrow", [0.0])],
)
def test_distance_to_earlier_results(kernel_runs, row, result):
    assert kernel_runs[row]["result"] == result


def test_a_flat_objective_keeps_the_start(kernel_runs):
    run = kernel_runs["gain_zero"]
    assert run["result"] == [4.0] and run["counter"] == 10


# --- the compiled kernel -------------------------------------------------------

PROBE_OBJ = ("import numpy as np\ndef obj(p, c, x):\n"
             "    return c['rate'] * np.sum(x['units'] * p['unit_gain']) + np.sum(x['share'] * p['share_gain'])\n")
PROBE_DVARS = '''
import numpy as np
from tovarin.optimization.Bounds import DecisionVars
def dvars(p, c):
    d = DecisionVars()
    d.add_integer_vars("units", 3, 0, 5)
    d.add_continuous_vars("share", 2, np.float64(0.0), np.float64(1.5))
    return d
'''
PROBE_P = {"unit_gain": np.array([1.0, -1.0, 2.0]), "share_gain": np.array([3.0, -2.0])}
PROBE_C = {"rate": 2.0}


def objective(units, share, p=PROBE_P):
    return 2.0 * float(np.sum(units * p["unit_gain"])) + float(np.sum(share * p["share_gain"]))


@pytest.fixture(scope="module")
def probe_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("search")


@pytest.fixture(scope="module")
def probe(probe_folder):
    with search_folder_at(probe_folder):
        ts = TabuSearch("k", "t_probe", Python_Objective_Function(PROBE_OBJ, PROBE_DVARS, True), True)
        ts.compile_from_objective(PROBE_P, PROBE_C)
        module = importlib.import_module("tovarin.optimization.Solver.MAC.scip.docs.t_probe")
    return ts, module.optimize_func_tabusearch


def run_probe(kernel, types, maximize=True, p=PROBE_P, previous=0, **changes):
    lows = [0.0, 0.0]
    highs = [5.0 if types[0] != 0 else 1.0, {0: 1.0, 2: 1.5}.get(types[1], 3.0)]
    units, share = np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0])
    start = (units.copy(), share.copy())
    args = dict(maximize=maximize, min_evaluations=10, cont_divisor=10000, tabu_size=1, minimum_bounds=lows,
                maximum_bounds=highs, types=list(types), time_limit=0.02, reset_after=1000,
                previous_solutions=(start,) + tuple((np.zeros(3), np.zeros(2)) for _ in range(previous)),
                min_distance=3)
    args.update(changes)
    best, value, counter = kernel((units, share), (2.0, p["unit_gain"], p["share_gain"]), **args)
    return start, (units, share), best, value, counter, args


@pytest.mark.parametrize("types", [[0, 0], [1, 1], [2, 2], [3, 3], [1, 2]])
@pytest.mark.parametrize("maximize", [True, False])
def test_compiled_results(probe, types, maximize):
    _, kernel = probe
    start, working, best, value, counter, args = run_probe(kernel, types, maximize)
    assert counter >= 10 and len(best) == 2
    for k, array in enumerate(best):
        assert array.dtype == np.float64 and array.shape == start[k].shape and array is not working[k]
        assert np.all(array >= args["minimum_bounds"][k]) and np.all(array <= args["maximum_bounds"][k])
        if types[k] != 2:
            assert np.array_equal(array, np.round(array))
    assert value == pytest.approx(objective(*best))


def test_zero_weights_keep_the_start(probe):
    _, kernel = probe
    flat = {"unit_gain": np.zeros(3), "share_gain": np.zeros(2)}
    start, _, best, value, _, _ = run_probe(kernel, [1, 2], p=flat)
    assert all(np.array_equal(b, s) for b, s in zip(best, start)) and value == 0.0


def test_earlier_results_keep_their_distance(probe):
    _, kernel = probe
    start, _, best, value, _, args = run_probe(kernel, [1, 2], previous=1, min_distance=5)
    if not all(np.array_equal(b, s) for b, s in zip(best, start)):
        differing = np.sum(np.abs(best[0]) > 0.5) + np.sum(np.abs(best[1]) > 0.15)
        assert differing >= 5


@pytest.mark.parametrize("changes", [{"reset_after": 1}, {"tabu_size": 0}, {"tabu_size": 50},
                                     {"minimum_bounds": [0, 0], "maximum_bounds": [5, 1]}])
def test_settings_keep_results_valid(probe, changes):
    _, kernel = probe
    start, _, best, value, counter, args = run_probe(kernel, [1, 2], **changes)
    assert np.all(best[0] >= 0) and np.all(best[0] <= 5) and np.all(best[1] <= args["maximum_bounds"][1])
    assert value == pytest.approx(objective(*best))


def test_search_takes_the_compiled_route(probe, shown):
    ts, _ = probe
    x0 = {"units": np.array([1, 0, 1]), "share": np.array([0.0, 1.0])}
    shown()
    results = ts.search(PROBE_P, PROBE_C, 0.5, num_solutions=2, model_solutions=[(x0, x0, 0.0)])
    assert shown() == "" and error_records() == ""
    assert len(results) == 2 and results[0][2] >= results[1][2]
    for x, copy, value, again in results:
        assert x["units"].dtype == np.float64 and x["share"].dtype == np.float64 and copy is not x
        assert value == pytest.approx(ts.python_objective_function.evaluate(PROBE_P, PROBE_C, x)) and again is value
    assert x0["units"].tolist() == [1, 0, 1] and x0["units"].dtype != np.float64
    assert ts.minimum_bounds == [0, 0.0] and ts.maximum_bounds == [5, 1.5]


TOWER_SEARCHES = textwrap.dedent('''
    import numpy as np
    import tovarin.Demos.TowerPlacement as towers
    from tovarin.optimization.Functions import Python_Objective_Function
    from tovarin.optimization.Solver.TabuSearch import TabuSearch

    OBJ = """
    def towers(p, c, x):
        grid = x["tower_placements"]
        wanted = p["desired_coverage"]
        size = p["size"]
        scale = len(wanted) // size
        total = 0.0
        for i in range(size):
            for j in range(size):
                total += 100.0 * grid[i, j]
        for a in range(len(wanted)):
            for b in range(len(wanted)):
                if grid[a // scale, b // scale] < wanted[a][b]:
                    total += 1.0
        return total
    """
    DVARS = """
    from tovarin.optimization.Solver.dev import casebook
    def dvars(p, c):
        return casebook.get_decision_vars_tovarin(p, c)
    """
    np.random.seed(0)
    frame = towers.generate_P(n=20, size=10)
    ts = TabuSearch("k", "t_tower", Python_Objective_Function(OBJ, DVARS, False), False)
    for row in range(40):
        p = frame.iloc[row % 20]
        (x, _, value, _), = ts.search(p, {}, 0.02)
        assert value == ts.python_objective_function.evaluate(p, {}, x), row
    print(ts.problem_var_names)
''')


def test_the_casebook_tower_instances_take_the_compiled_route(tmp_path):
    # Their keys (size among them) are names the generated code binds, and
    # their coverage maps lists of lists, which numba passes on only as typed
    # Lists: searched again and again, in a fresh interpreter.
    done = run_python(SEARCH_FOLDER_CHILD.format(base=str(tmp_path)) + TOWER_SEARCHES, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == "['size', 'num_towers', 'desired_coverage', 'desired_coverage_coarse']\n"


def cache_folder(docs):
    base = pathlib.Path(os.environ["NUMBA_CACHE_DIR"])
    return base / ("docs_" + hashlib.sha1(os.path.abspath(docs).encode()).hexdigest())


def test_kernels_are_cached_and_a_changed_compile_evicts_its_own(probe, probe_folder, search_folder):
    run_probe(probe[1], [1, 2])
    assert list(cache_folder(probe_folder / "MAC" / "scip" / "docs").glob("t_probe.optimize_func_tabusearch-*.nbi"))
    planted = []
    for folder in (cache_folder(search_folder), search_folder / "__pycache__"):
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("t_evict", "t_evict2"):
            for suffix in ("nbi", "1.nbc"):
                path = folder / f"{name}.optimize_func_tabusearch-30.py311.{suffix}"
                path.write_text("stale")
                planted.append(path)
    own = [p for p in planted if p.name.startswith("t_evict.")]
    other = [p for p in planted if p.name.startswith("t_evict2.")]

    def compile_with(factor):
        obj = PROBE_OBJ.replace("c['rate'] *", f"{factor} * c['rate'] *")
        TabuSearch("k", "t_evict", Python_Objective_Function(obj, PROBE_DVARS, True), True).compile_from_objective(
            PROBE_P, PROBE_C)

    compile_with("1.0")
    for path in own:
        path.write_text("stale")
    compile_with("1.0")
    assert all(p.exists() for p in planted)
    compile_with("2.0")
    assert not any(p.exists() for p in own) and all(p.exists() for p in other)
    for path in other:
        path.unlink()


def test_the_example_end_to_end(tmp_path):
    done = run_python(SEARCH_FOLDER_CHILD.format(base=str(tmp_path)) +
                      f"import runpy\nrunpy.run_path({str(ROOT / 'examples' / 'tabu_compiled.py')!r}, "
                      "run_name='__main__')\n", timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    notice, rest = done.stdout.split("\n", 1)
    assert notice.startswith("Searching three models with the compiled tabu search: numba compiles")
    assert rest == ("route: compiled\nresults: 2\nbest: 5.0\nvalue matches evaluate: True\ndtype: float64\n"
                    "recompiled: 10.0 -> 20.0\nfallback results: 1\n")
    assert done.stderr == "Objective function is not jit compatible. Fallback to pure Python.\n"
