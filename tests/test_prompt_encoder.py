"""The prompt example encoder, always run in a child interpreter against a
copy of the installed package, never against the installation itself."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tovarin
import tovarin.optimization.User.Access as Access
from tovarin.utils.utils import _example_file_key, xor_decrypt

from conftest import HANG_SECONDS

INSTALLED = pathlib.Path(tovarin.__path__[0])
ACCESS = pathlib.Path(Access.__path__[0])
OUTPUTS = ["frequent_faults_enc.txt", "pyomo_samples.txt", "pyomo_samples_enc.txt", "metric_samples_enc.txt"]
FAULTS = "Fault 1 ≥ ü\nwrong\ncorrected\n"
METRICS = "def metric(p, c, x):\n    return labels, values\n"
DEMOS = ["A", "", "l1\r\nl2\r\n", "x\ry", "\ufeffBOM", "```python\nprint(1)\n```\n", "7", "8", "NINE", "TEN", "ELEVEN"]
IMPORT = "import tovarin.optimization.User.Access.encode"


def demo_path(i):
    return os.path.join("server", "ObjectiveBridgePrompt", f"demo{i}", "pyomo_demo.txt")


def block(text):
    return "```python\n" + text.replace("\r\n", "\n").replace("\r", "\n") + "\n```\n\n"


def folder_digest(folder):
    digest = hashlib.sha256()
    for path in sorted(folder.rglob("*")):
        if "__pycache__" in path.parts:
            continue
        digest.update(str(path.relative_to(folder)).encode())
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()


@pytest.fixture(scope="module", autouse=True)
def installation_untouched():
    before = folder_digest(ACCESS)
    yield
    assert folder_digest(ACCESS) == before


class Sandbox:
    def __init__(self, tmp_path):
        self.site, self.work = tmp_path / "site", tmp_path / "work"
        package = self.site / "tovarin"
        for init in ["__init__.py", "optimization/__init__.py", "optimization/User/__init__.py"]:
            (package / init).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(INSTALLED / init, package / init)
        shutil.copytree(INSTALLED / "utils", package / "utils")
        self.access = package / "optimization" / "User" / "Access"
        shutil.copytree(ACCESS, self.access, ignore=shutil.ignore_patterns("*.txt", "__pycache__"))
        self.work.mkdir()

    def collections(self, faults=FAULTS, metrics=METRICS):
        for name, text in (("frequent_faults.txt", faults), ("metric_samples.txt", metrics)):
            if text is not None:
                (self.access / name).write_text(text, encoding="utf-8", newline="")

    def demos(self, texts=DEMOS, raw=None):
        for i, text in enumerate(texts, start=1):
            if text is None:
                continue
            path = self.work / demo_path(i)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(text.encode("utf-8") if raw is None or i not in raw else raw[i])

    def seed(self):
        for name in OUTPUTS:
            (self.access / name).write_bytes(f"SEED {name}".encode())

    def outputs(self):
        return {name: (self.access / name).read_bytes() for name in OUTPUTS if (self.access / name).exists()}

    def run(self, body=IMPORT):
        script = textwrap.dedent(
            f"""
            import os, sys
            import tovarin.optimization.User.Access as A
            if not os.path.abspath(A.__path__[0]).startswith({str(self.site)!r}):
                sys.exit(3)
            """
        ) + textwrap.dedent(body)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PYTHONPATH"] = str(self.site)
        return subprocess.run([sys.executable, "-c", script], cwd=self.work, env=env, capture_output=True,
                              text=True, timeout=HANG_SECONDS)

    def unscrambled(self, name):
        return xor_decrypt((self.access / name).read_text(encoding="utf-8"), _example_file_key())


@pytest.fixture
def sandbox(tmp_path):
    box = Sandbox(tmp_path)
    box.collections()
    box.demos()
    return box


def last_line(done):
    return done.stderr.strip().splitlines()[-1]


def test_builds_the_four_files(sandbox):
    sandbox.seed()
    done = sandbox.run(
        IMPORT
        + textwrap.dedent(
            """
            from tovarin.utils.utils import _example_file_key
            module = sys.modules["tovarin.optimization.User.Access.encode"]
            if any(isinstance(v, str) and _example_file_key() in v for v in vars(module).values()):
                sys.exit(4)
            """
        )
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    samples = "".join(block(text) for text in DEMOS)
    assert (sandbox.access / "pyomo_samples.txt").read_bytes() == samples.encode("utf-8")
    assert samples.startswith("```python\nA\n```\n\n```python\n\n```\n\n```python\nl1\nl2\n\n```\n\n")
    assert "```python\n\ufeffBOM\n```\n\n" in samples and samples.endswith("```python\nTEN\n```\n\n```python\nELEVEN\n```\n\n")
    assert sandbox.unscrambled("pyomo_samples_enc.txt") == samples
    assert sandbox.unscrambled("frequent_faults_enc.txt") == FAULTS
    assert sandbox.unscrambled("metric_samples_enc.txt") == METRICS
    assert all(b"\r" not in data for data in sandbox.outputs().values())


def test_non_ascii_round_trip_and_a_twelfth_demo_ignored(sandbox):
    sandbox.collections(faults="≥ ü", metrics="≥ ü return labels, values")
    sandbox.demos(DEMOS + ["TWELVE"])
    done = sandbox.run()
    assert done.returncode == 0, done.stderr
    assert sandbox.unscrambled("frequent_faults_enc.txt") == "≥ ü"
    assert sandbox.unscrambled("metric_samples_enc.txt") == "≥ ü return labels, values"
    assert "TWELVE" not in sandbox.unscrambled("pyomo_samples_enc.txt")


@pytest.mark.parametrize("case", ["demo5 missing", "no server folder", "demo7 not UTF-8"])
def test_demo_failure_keeps_later_outputs(tmp_path, case):
    box = Sandbox(tmp_path)
    box.collections()
    if case == "demo5 missing":
        box.demos([None if i == 5 else text for i, text in enumerate(DEMOS, start=1)])
    elif case == "demo7 not UTF-8":
        box.demos(raw={7: b"bad \xff byte"})
    box.seed()
    seeded = box.outputs()
    done = box.run()
    assert done.returncode == 1
    if case == "demo7 not UTF-8":
        assert last_line(done).startswith("UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff")
    else:
        missing = demo_path(5 if case == "demo5 missing" else 1)
        assert last_line(done) == f"FileNotFoundError: [Errno 2] No such file or directory: {missing!r}"
    outputs = box.outputs()
    assert box.unscrambled("frequent_faults_enc.txt") == FAULTS
    assert {name: outputs[name] for name in OUTPUTS[1:]} == {name: seeded[name] for name in OUTPUTS[1:]}


@pytest.mark.parametrize("missing", ["frequent_faults.txt", "metric_samples.txt"])
def test_missing_collection(tmp_path, missing):
    box = Sandbox(tmp_path)
    box.collections(**{"faults" if missing.startswith("frequent") else "metrics": None})
    box.demos()
    box.seed()
    seeded = box.outputs()
    done = box.run()
    assert done.returncode == 1
    assert last_line(done) == f"FileNotFoundError: [Errno 2] No such file or directory: {str(box.access / missing)!r}"
    outputs = box.outputs()
    if missing == "frequent_faults.txt":
        assert outputs == seeded
    else:
        assert outputs["metric_samples_enc.txt"] == seeded["metric_samples_enc.txt"]
        assert all(outputs[name] != seeded[name] for name in OUTPUTS[:3])


def test_failed_write_keeps_the_old_file(sandbox):
    sandbox.seed()
    done = sandbox.run(
        """
        import tovarin.utils.utils as utils
        utils.xor_encrypt = lambda text, key: "\\ud800"
        """
        + IMPORT
    )
    assert done.returncode == 1 and last_line(done).startswith("UnicodeEncodeError:")
    assert sandbox.outputs()["frequent_faults_enc.txt"] == b"SEED frequent_faults_enc.txt"
    assert sorted(p.name for p in sandbox.access.iterdir() if p.name.startswith(".")) == []


def test_runs_once_per_process(sandbox):
    done = sandbox.run(
        f"""
        {IMPORT}
        for name in {OUTPUTS!r}:
            os.remove(os.path.join(A.__path__[0], name))
        del sys.modules["tovarin.optimization.User.Access.encode"]
        {IMPORT}
        """
    )
    assert done.returncode == 0, done.stderr
    assert sandbox.outputs() == {}


def test_failed_import_runs_again_from_the_start(tmp_path):
    box = Sandbox(tmp_path)
    box.collections()
    box.demos([None if i == 3 else text for i, text in enumerate(DEMOS, start=1)])
    box.seed()
    done = box.run(
        f"""
        try:
            {IMPORT}
        except FileNotFoundError:
            print("first import failed")
        os.makedirs(os.path.dirname({demo_path(3)!r}))
        with open({demo_path(3)!r}, "w", encoding="utf-8") as f:
            f.write({DEMOS[2]!r})
        {IMPORT}
        """
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "first import failed\n", "")
    assert box.unscrambled("pyomo_samples_enc.txt") == "".join(block(text) for text in DEMOS)
    assert box.unscrambled("metric_samples_enc.txt") == METRICS


def test_utility_module_without_xor_encrypt(sandbox):
    sandbox.seed()
    seeded = sandbox.outputs()
    done = sandbox.run(
        """
        import types
        import tovarin.utils
        sys.modules["tovarin.utils.utils"] = types.ModuleType("tovarin.utils.utils")
        """
        + IMPORT
    )
    assert done.returncode == 1
    assert last_line(done).startswith("ImportError: cannot import name 'xor_encrypt' from 'tovarin.utils.utils'")
    assert sandbox.outputs() == seeded
