"""A package installed where its user cannot write: the compiled tabu search
and the live progress files go below the user's cache folder, under the
names they have in the package."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tovarin

CHILD = textwrap.dedent(
    """
    import json, os, pathlib, sys
    import tovarin
    from tovarin.optimization.Functions import Python_Objective_Function
    from tovarin.optimization.GurobiHooks import LiveCallback
    from tovarin.optimization.Solver.TabuSearch import TabuSearch

    package = pathlib.Path(tovarin.__file__).parent
    try:
        (package / "probe.txt").write_text("")
        writable = True
    except OSError:
        writable = False
    objective = "import numpy as np\\ndef picks(p, c, x):\\n    return float(np.sum(x['sel'] * p['w']))\\n"
    selection = ("from tovarin.optimization.Bounds import DecisionVars\\ndef sel(p, c):\\n"
                 "    d = DecisionVars()\\n    d.add_binary_vars('sel', 6)\\n    return d\\n")
    search = TabuSearch("key", "shop_picks", Python_Objective_Function(objective, selection, True), True)
    import numpy as np
    best = search.search({"w": np.arange(6.0)}, {}, 1.0)[0]
    kernel = sys.modules.get("tovarin.optimization.Solver.MAC.scip.docs.shop_picks")
    progress = LiveCallback(10, True)
    print(json.dumps({
        "package": str(package),
        "writable": writable,
        "kernel": getattr(kernel, "__file__", None),
        "best": best[2],
        "progress": [progress.svg_file_path, progress.info_dict_file_path, progress.interrupt_flag_path],
    }))
    """
)


def read_only_prefix(folder):
    """The command prefix under which a child sees folder read-only: plain
    file modes for a user, a private read-only bind mount for root (whom
    modes do not stop)."""
    if os.geteuid() != 0:
        for path in [folder, *folder.rglob("*")]:
            path.chmod(path.stat().st_mode & 0o555)
        return []
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no way to make a read-only folder here: running as root without mount namespaces")
    return [unshare, "-m", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(folder)]


@pytest.fixture
def read_only_install(tmp_path):
    """A copy of the installed package in a folder the child cannot write,
    without what earlier runs generated in it."""
    site = tmp_path / "site"
    shutil.copytree(pathlib.Path(tovarin.__file__).parent, site / "tovarin",
                    ignore=shutil.ignore_patterns("__pycache__", "docs", "GUI"))
    prefix = read_only_prefix(site)
    yield site, prefix
    for path in [site, *site.rglob("*")]:
        if not path.is_symlink():
            path.chmod(path.stat().st_mode | 0o700)


def run_child(site, prefix, home, cache):
    env = {k: v for k, v in os.environ.items() if k not in ("NUMBA_CACHE_DIR", "PYTHONPATH")}
    env.update(PYTHONPATH=str(site), HOME=str(home), XDG_CACHE_HOME=str(cache))
    done = subprocess.run([*prefix, sys.executable, "-c", CHILD], capture_output=True, text=True, env=env,
                          cwd=home, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.slow
def test_the_compiled_search_and_the_progress_files_use_the_users_cache(read_only_install, tmp_path):
    site, prefix = read_only_install
    home, cache = tmp_path / "home", tmp_path / "cache"
    home.mkdir()
    first = run_child(site, prefix, home, cache)
    assert first["package"] == str(site / "tovarin") and first["writable"] is False
    docs = cache / "tovarin" / "optimization" / "Solver" / "MAC" / "scip" / "docs"
    assert first["kernel"] == str(docs / "shop_picks.py")
    assert first["best"] == 15.0
    temp = cache / "tovarin" / "optimization" / "GUI" / "Temp"
    assert first["progress"] == [str(temp / name) for name in ("progress.svg", "progress.pkl", "interrupt.txt")]
    assert temp.is_dir() and (temp.stat().st_mode & 0o777) == 0o700
    assert not (site / "tovarin" / "optimization" / "Solver" / "MAC" / "scip" / "docs").exists()

    # A second process finds the kernel it compiled in the cache and runs it.
    again = run_child(site, prefix, home, cache)
    assert again["kernel"] == first["kernel"] and again["best"] == 15.0


def test_without_a_cache_setting_the_home_cache_is_used(read_only_install, tmp_path):
    site, prefix = read_only_install
    home = tmp_path / "home"
    home.mkdir()
    code = ("from tovarin.optimization.GurobiHooks import LiveCallback\n"
            "print(LiveCallback(10, True).svg_file_path)")
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "PYTHONPATH")}
    for setting in (None, "relative/cache"):
        if setting is not None:
            env["XDG_CACHE_HOME"] = setting
        env.update(PYTHONPATH=str(site), HOME=str(home))
        done = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True, env=env,
                              cwd=home, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == str(home / ".cache" / "tovarin" / "optimization" / "GUI" / "Temp" / "progress.svg")
