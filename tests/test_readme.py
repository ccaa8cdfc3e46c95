"""The README's quick starts run as written and print what the README says;
its links and those of the detailed page lead somewhere."""

import pathlib
import re
import subprocess
import sys

import pyomo.environ as pyo
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DETAILS = ROOT / "docs" / "details.md"


def quick_starts():
    """The first Python block under each "## Quick start" heading, by heading."""
    text = README.read_text(encoding="utf-8")
    blocks = {}
    for heading in re.finditer(r"^## (Quick start.*)$", text, flags=re.M):
        code = re.search(r"^```python\n(.*?)^```$", text[heading.end():], flags=re.M | re.S)
        blocks[heading.group(1)] = code.group(1)
    return blocks


def run_with_output(code, folder):
    """The block saved as a user's file and run there, as a user would: its
    (stdout lines, stderr)."""
    script = folder / "quick_start.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=folder, timeout=900)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines(), done.stderr


def run_as_a_script(code, folder):
    """The block's stdout lines, run as a user would."""
    return run_with_output(code, folder)[0]


def test_each_quick_start_fits_one_screen():
    blocks = quick_starts()
    assert len(blocks) == 2
    assert all(len(code.splitlines()) <= 45 for code in blocks.values())


def test_the_pyomo_quick_start_gives_the_three_best_on_each_solver(tmp_path):
    [code] = [code for heading, code in quick_starts().items() if "Pyomo model" in heading]
    lines = run_as_a_script(code, tmp_path)
    assert len(lines) == 9
    for solver, found in zip(("highs", "scip", "gurobi"), (lines[0:3], lines[3:6], lines[6:9])):
        # The two choices worth 40 tie: either may come first.
        assert found[0] == f"{solver} 41 [0, 1, 2, 5, 7]"
        assert sorted(found[1:]) == [f"{solver} 40 [0, 3, 4, 5, 7]", f"{solver} 40 [0, 4, 6, 7]"]


def test_the_learning_quick_start_keeps_the_users_constraint(tmp_path):
    [code] = [code for heading, code in quick_starts().items() if "learn" in heading]
    lines = [line for line in run_as_a_script(code, tmp_path) if re.fullmatch(r"\S+ \[[01 ]+\]", line)]
    assert len(lines) == 2
    prices = [1.0, 9.0, 3.0, 7.0, 4.0, 2.0]
    choices = [[int(bit) for bit in line.split("[")[1].rstrip("]").split()] for line in lines]
    assert all(len(choice) == 6 and sum(choice) <= 3 for choice in choices)
    assert choices[0] != choices[1]
    assert all(price < 5 for price, bit in zip(prices, choices[0]) if bit)


def test_the_learning_quick_start_prints_what_it_promises_on_every_run(tmp_path):
    # Training at verbose 0 prints only the lines it always prints: the
    # split, the sizes, one empty line per evaluation (30 epochs, every 10th).
    [code] = [code for heading, code in quick_starts().items() if "learn" in heading]
    runs = []
    for k in range(3):
        folder = tmp_path / f"run{k}"
        folder.mkdir()
        runs.append(run_with_output(code, folder))
    for lines, err in runs:
        assert err == ""
        assert lines[:5] == ["240 samples will be used for training and 60 for validation.",
                             "Dimension of p: (6,). Dimension of x: (6,).", "", "", ""]
        assert [line.split(" ", 1)[1] for line in lines[5:]] == ["[1 0 1 0 0 1]", "[1 0 0 0 1 1]"]
        assert all(float(line.split(" ", 1)[0]) <= 0 for line in lines[5:])
    assert all(lines == runs[0][0] for lines, _ in runs)


def readme_get_x():
    """The get_x of the README's part on reading solutions back."""
    text = README.read_text(encoding="utf-8")
    part = text[text.index("Reading solutions back"):]
    code = re.search(r"^```python\n(.*?)^```$", part, flags=re.M | re.S).group(1)
    namespace = {"pyo": pyo}
    exec(code, namespace)
    return namespace["get_x"]


VALUES, WEIGHTS = [12, 7, 11, 8, 9, 6, 14, 5], [4, 3, 5, 4, 4, 2, 6, 1]


def quick_start_knapsack(domain):
    m = pyo.ConcreteModel()
    m.take = pyo.Var(range(8), domain=domain, bounds=(0, 1))
    m.value = pyo.Objective(expr=sum(v * m.take[i] for i, v in enumerate(VALUES)), sense=pyo.maximize)
    m.room = pyo.Constraint(expr=sum(w * m.take[i] for i, w in enumerate(WEIGHTS)) <= 15)
    return m


@pytest.mark.parametrize("solver", ["highs", "scip", "gurobi"])
def test_the_readme_get_x_reads_each_solution_on_every_solver(solver):
    from tovarin.optimization.Solver.solver import solve_pyomo_model

    get_x = readme_get_x()
    params = {"PoolSolutions": 3, "PoolSearchMode": 2, "OutputFlag": 0, "time_limit": 10}
    # The choices and the relaxation, which has one solution and no pool on Gurobi.
    for domain, best in [(pyo.Binary, [41, 40, 40]), (pyo.Reals, [pytest.approx(125 / 3)])]:
        _, solutions, _ = solve_pyomo_model({}, {}, quick_start_knapsack(domain), solver, get_x, dict(params))
        assert [value for _, _, value in solutions] == best
        for x, _, value in solutions:
            assert value == pytest.approx(sum(v * t for v, t in zip(VALUES, x["take"])), abs=1e-6)
        assert len({tuple(x["take"]) for x, _, _ in solutions}) == len(best)


def anchors(path):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    headings = re.findall(r"^#+ (.+)$", path.read_text(encoding="utf-8"), flags=re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


@pytest.mark.parametrize("page", [README, DETAILS])
def test_every_link_leads_to_a_file_and_heading(page):
    links = re.findall(r"\]\(([^)#]*)(?:#([^)]*))?\)", page.read_text(encoding="utf-8"))
    assert links
    for target, anchor in links:
        if target.startswith("http"):
            continue
        path = (page.parent / target).resolve() if target else page
        assert path.exists(), target
        assert not anchor or anchor in anchors(path), (target, anchor)
