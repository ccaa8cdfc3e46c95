"""The interface demo end to end: a model learned from data behind an Interface,
adjusted through the loopback language-model service, saved, and loaded in an
isolated interpreter where the demo's own modules cannot be imported."""
import json
import pathlib
import subprocess
import sys

import tovarin
from loopback_servers import answer

from conftest import HANG_SECONDS

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEMO = ROOT / "examples" / "interface_demo.py"
FIX_FIRST = '```json\n{"fix": [{"var": "binary_aux", "index": 0, "value": 0}]}\n```'


def sections(out):
    """The solution lines under each heading."""
    found, current = {}, None
    for line in out.splitlines():
        if line.endswith("model:"):
            current = found.setdefault(line, [])
        elif line.startswith("  instance ") and current is not None:
            current.append(line)
    return found


def bits(line):
    return json.loads(line.split(": ", 1)[1].rsplit(" ", 1)[0])


def test_interface_demo(language_service, tmp_path):
    language_service.reply(answer(f"Fixing the first element:\n{FIX_FIRST}\n"))
    folder = tmp_path / "demo"
    saved = subprocess.run([sys.executable, str(DEMO), "save", str(folder)], capture_output=True, text=True,
                           timeout=HANG_SECONDS, cwd=tmp_path)
    assert saved.returncode == 0, saved.stderr
    assert "adjust_model: temp_model_1" in saved.stdout
    assert len(language_service.requests) == 1

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    # -I: no environment, no script folder on sys.path; only the package itself is made findable.
    root = str(pathlib.Path(tovarin.__file__).resolve().parents[1])
    code = (f"import sys, runpy\nsys.path.insert(0, {root!r})\n"
            f"sys.argv = ['interface_demo.py', 'load', {str(folder)!r}]\n"
            f"runpy.run_path({str(DEMO)!r}, run_name='__main__')\n")
    loaded = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, timeout=HANG_SECONDS,
                            cwd=elsewhere)
    assert loaded.returncode == 0, loaded.stderr
    assert "load_temp_model: Never pick element 0." in loaded.stdout

    before, after = sections(saved.stdout), sections(loaded.stdout)
    main, temporary = before["main model:"], before["temporary model:"]
    assert len(main) == len(temporary) == 9
    assert after == before
    assert all(bits(line)[0] == 0 for line in temporary)
    assert any(bits(a) != bits(b) for a, b in zip(main, temporary))
    report = json.loads((folder / "reports" / "report.json").read_text())
    assert [[int(b) for b in x["x"]] for x in report["solutions"]] == [bits(line) for line in temporary[-3:]]
