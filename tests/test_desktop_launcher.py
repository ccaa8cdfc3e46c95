import json
import os
import platform
import plistlib
import re
import shutil
import stat
import subprocess
import sys
import types

import pytest

import tovarin
import tovarin.utils.PublicTools as PublicTools

from conftest import HANG_SECONDS

REAL_PYTHON = sys.executable
INSTALLED = os.path.dirname(PublicTools.__file__)
PROGRAM = "import tovarin; tovarin.GUI();"
MAC_PROGRAM = "import tovarin; tovarin.GUI()"
NO_CONDA = "No active conda environment detected. Falling back to system Python."
NOT_CONFIGURED = "Conda is not properly configured. Using system Python."
HOSTILE_NAMES = ['a"b', "$(touch pwned)", "`touch pwned`", "x';touch pwned;'", "50%", "a\\b", "a b", "ü"]
HOSTILE_INTERPRETERS = ['py"thon', "py'thon", "py$thon", "py thon", "py%thon"]
CONTROL_CHARACTERS = ["\n", "\t", "\x1b"]


class Desk:
    """A home folder with a Desktop, a search path of fakes only, a module
    folder with or without icons and an interpreter of our choosing."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp, self.monkeypatch = tmp_path, monkeypatch
        self.home = tmp_path / "home"
        self.desktop = self.home / "Desktop"
        self.bin = tmp_path / "bin"
        self.work = tmp_path / "work"
        for folder in (self.desktop, self.bin, self.work):
            folder.mkdir(parents=True)
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.setenv("PATH", str(self.bin))
        monkeypatch.delenv("CONDA_DEFAULT_ENV", raising=False)
        self.module_folder(tmp_path / "module")
        self.python = self.interpreter("python")

    def module_folder(self, folder):
        folder.mkdir()
        self.module = folder
        self.monkeypatch.setattr(PublicTools, "__file__", str(folder / os.path.basename(PublicTools.__file__)))

    def system(self, name):
        self.monkeypatch.setattr(platform, "system", lambda: name)

    def conda_env(self, name):
        self.monkeypatch.setenv("CONDA_DEFAULT_ENV", name)

    def icons(self):
        for name in ("tovarin.ico", "tovarin.icns"):
            shutil.copy(os.path.join(INSTALLED, name), self.module / name)
            os.chmod(self.module / name, 0o640)
        return self.module / "tovarin.ico", self.module / "tovarin.icns"

    def interpreter(self, name):
        """A link to the real interpreter under the given name, as sys.executable."""
        folder = self.tmp / "interpreters"
        folder.mkdir(exist_ok=True)
        link = folder / name
        link.symlink_to(REAL_PYTHON)
        self.executable(str(link))
        return str(link)

    def executable(self, path):
        self.monkeypatch.setattr(sys, "executable", path)

    def fake(self, name, body):
        """A program on the search path; returns what it recorded, one list per run."""
        record = self.tmp / f"{name}.runs"
        script = self.bin / name
        script.write_text(f"#!{REAL_PYTHON}\nimport json, os, sys\nRECORD = {str(record)!r}\n"
                          "def record(entry):\n"
                          "    with open(RECORD, 'a') as f:\n"
                          "        f.write(json.dumps(entry) + '\\n')\n" + body)
        script.chmod(0o755)
        return lambda: [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []

    def fake_conda(self, base=None):
        """conda whose `info --base` prints base (or fails without one)."""
        return self.fake("conda", f"""
if sys.argv[1:] == ["info", "--base"]:
    if {base is None}:
        sys.exit(1)
    print({str(base)!r})
else:
    record(sys.argv[1:])
""")

    def conda_base(self, name="conda"):
        base = self.tmp / name
        (base / "etc" / "profile.d").mkdir(parents=True)
        (base / "etc" / "profile.d" / "conda.sh").write_text("# conda's shell functions\n")
        return base

    def fake_where(self, lines=None):
        return self.fake("where", f"""
record(sys.argv[1:])
if {lines is None}:
    sys.exit(1)
for line in {lines!r}:
    print(line)
""")

    def fake_osacompile(self, fails=False):
        return self.fake("osacompile", f"""
app, script = sys.argv[2], sys.argv[3]
record({{"argv": sys.argv[1:], "script": open(script).read()}})
if {fails}:
    sys.exit(1)
import plistlib
os.makedirs(os.path.join(app, "Contents"))
with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
    plistlib.dump({{"CFBundleName": "Tovarin"}}, f)
""")

    def files(self):
        return sorted(os.listdir(self.desktop))


@pytest.fixture
def desk(tmp_path, monkeypatch):
    return Desk(tmp_path, monkeypatch)


def shortcut_output(capsys):
    assert PublicTools.create_shortcut() is None
    out, err = capsys.readouterr()
    assert err == ""
    return out.splitlines()


def entry(exec_value, icon):
    return f"[Desktop Entry]\nType=Application\nName=Tovarin\nExec={exec_value}\nIcon={icon}\nTerminal=false\n"


DESKTOP_STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}


def exec_argv(value):
    """The argument vector of an Exec value, read by the Desktop Entry rules."""
    text = re.sub(r"\\(.)", lambda m: DESKTOP_STRING_ESCAPES[m.group(1)], value)
    argv, current, quoted, started, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\":
            assert text[i + 1] in '"`$\\'
            current += text[i + 1]
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                argv.append(current)
            current, started = "", False
        else:
            assert quoted or c not in '"`$\\', f"reserved character {c!r} outside quotes"
            current += c
            started = True
        i += 1
    assert not quoted
    if started:
        argv.append(current)
    return [arg.replace("%%", "%") for arg in argv]


def desktop_exec(desk):
    lines = (desk.desktop / "Tovarin.desktop").read_text().split("\n")
    assert len(lines) == 7 and lines[6] == "" and lines[3].startswith("Exec=")
    return exec_argv(lines[3][len("Exec="):])


def applescript_command(content):
    """The shell command of `do shell script "..."`, unescaped."""
    match = re.fullmatch(r'do shell script "((?:[^"\\]|\\["\\])*)"', content)
    assert match, content
    return re.sub(r'\\(["\\])', r"\1", match.group(1))


def vbscript_command(content):
    lines = content.split("\n")
    assert len(lines) == 3 and lines[0] == 'Set WshShell = CreateObject("WScript.Shell")' and lines[2] == ""
    match = re.fullmatch(r'WshShell\.Run "((?:[^"]|"")*)", 0, False', lines[1])
    assert match, lines[1]
    return match.group(1).replace('""', '"')


def run_and_mark(desk, argv):
    marker = desk.tmp / "started"
    # A renamed link to the interpreter no longer finds its virtual environment,
    # so the package's own folder is handed over explicitly.
    package_root = os.path.dirname(os.path.dirname(tovarin.__file__))
    path = os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "TOVARIN_GUI_MARKER": str(marker), "PYTHONPATH": path}
    subprocess.run(argv, cwd=desk.work, env=env, check=True, timeout=HANG_SECONDS)
    assert os.listdir(desk.work) == []
    return marker.read_text() if marker.exists() else None


class TestLinux:
    @pytest.mark.parametrize("env", [None, "", "ml"])
    @pytest.mark.parametrize("with_icon", [True, False], ids=["icon", "no icon"])
    def test_entry(self, desk, capsys, env, with_icon):
        desk.system("Linux")
        if env is not None:
            desk.conda_env(env)
        icon = str(desk.icons()[0]) if with_icon else "python"
        out = shortcut_output(capsys)
        path = desk.desktop / "Tovarin.desktop"
        exec_value = f'conda run -n "ml" python -c "{PROGRAM}"' if env else f'"{desk.python}" -c "{PROGRAM}"'
        assert path.read_text() == entry(exec_value, icon)
        assert stat.S_IMODE(path.stat().st_mode) == 0o755
        assert out == ([] if env else [NO_CONDA]) + [f"Desktop shortcut created: {path}"]
        assert desk.files() == ["Tovarin.desktop"]

    def test_the_entry_starts_the_front_end(self, desk, capsys):
        desk.system("Linux")
        shortcut_output(capsys)
        argv = desktop_exec(desk)
        assert argv == [desk.python, "-c", PROGRAM]
        assert run_and_mark(desk, argv) == "started\n"

    @pytest.mark.parametrize("name", HOSTILE_NAMES)
    def test_environment_names_stay_one_argument(self, desk, capsys, name):
        desk.system("Linux")
        desk.conda_env(name)
        runs = desk.fake_conda()
        shortcut_output(capsys)
        argv = desktop_exec(desk)
        assert argv == ["conda", "run", "-n", name, "python", "-c", PROGRAM]
        run_and_mark(desk, argv)
        assert runs() == [argv[1:]]

    @pytest.mark.parametrize("name", HOSTILE_INTERPRETERS)
    def test_interpreter_paths_stay_one_argument(self, desk, capsys, name):
        desk.system("Linux")
        python = desk.interpreter(name)
        shortcut_output(capsys)
        argv = desktop_exec(desk)
        assert argv == [python, "-c", PROGRAM]
        assert run_and_mark(desk, argv) == "started\n"


def refused(value):
    return f"An error occurred in create_shortcut: Cannot write a launcher: {value!r} contains a control character."


class TestControlCharacters:
    @pytest.mark.parametrize("character", CONTROL_CHARACTERS, ids=["newline", "tab", "escape"])
    @pytest.mark.parametrize("system, target", [
        ("Linux", "env"), ("Linux", "interpreter"), ("Linux", "icon"),
        ("Darwin", "env"), ("Darwin", "interpreter"), ("Windows", "interpreter"),
    ])
    def test_no_launcher_is_written(self, desk, capsys, character, system, target):
        desk.system(system)
        if target == "env":
            desk.conda_env(value := f"ml{character}x")
            desk.fake_conda(desk.conda_base())
        elif target == "interpreter":
            desk.executable(value := str(desk.tmp / f"py{character}thon"))
        else:
            desk.module_folder(desk.tmp / f"mod{character}ule")
            value = str(desk.icons()[0])
        desk.fake_osacompile()
        out = shortcut_output(capsys)
        assert out[-1] == refused(value) and desk.files() == []


class FakeShortcut:
    def __init__(self, log):
        object.__setattr__(self, "_log", log)

    def __setattr__(self, name, value):
        self._log.append((name, value))

    def save(self):
        self._log.append(("save",))


@pytest.fixture
def win32com(monkeypatch):
    """pywin32's Dispatch, recording the shortcut it hands out."""
    log = []

    def dispatch(name):
        log.append(("Dispatch", name))
        return types.SimpleNamespace(CreateShortCut=lambda path: log.append(("CreateShortCut", path)) or FakeShortcut(log))

    client = types.ModuleType("win32com.client")
    client.Dispatch = dispatch
    package = types.ModuleType("win32com")
    package.client = client
    monkeypatch.setitem(sys.modules, "win32com", package)
    monkeypatch.setitem(sys.modules, "win32com.client", client)
    return log


def windows_interpreter(desk, with_pythonw):
    folder = desk.tmp / "Python311"
    folder.mkdir()
    (folder / "python.exe").touch()
    if with_pythonw:
        (folder / "pythonw.exe").touch()
    desk.executable(str(folder / "python.exe"))
    return folder


def vbscript(python):
    return ('Set WshShell = CreateObject("WScript.Shell")\n'
            f'WshShell.Run """{python}"" -c ""{PROGRAM}""", 0, False\n')


class TestWindows:
    @pytest.mark.parametrize("with_icon", [True, False], ids=["icon", "no icon"])
    def test_shortcut_to_pythonw(self, desk, capsys, win32com, with_icon):
        desk.system("Windows")
        folder = windows_interpreter(desk, with_pythonw=True)
        pythonw = str(folder / "pythonw.exe")
        icon = str(desk.icons()[0]) if with_icon else pythonw
        out = shortcut_output(capsys)
        path = str(desk.desktop / "Tovarin.lnk")
        arguments = f'-c "{PROGRAM}"'
        assert len(arguments) == 35
        assert win32com == [("Dispatch", "WScript.Shell"), ("CreateShortCut", path), ("Targetpath", pythonw),
                            ("Arguments", arguments), ("WorkingDirectory", str(folder)), ("IconLocation", icon),
                            ("WindowStyle", 1), ("save",)]
        assert out == [NO_CONDA, f"Desktop shortcut created: {path}"]

    def test_without_pywin32(self, desk, capsys, monkeypatch):
        desk.system("Windows")
        windows_interpreter(desk, with_pythonw=True)
        monkeypatch.setitem(sys.modules, "win32com", None)
        monkeypatch.setitem(sys.modules, "win32com.client", None)
        assert shortcut_output(capsys) == [
            NO_CONDA, "pywin32 is required on Windows to create a shortcut. Install it via 'pip install pywin32'."]
        assert desk.files() == []

    @pytest.mark.parametrize("where", ["absent", "fails", "names missing paths"])
    def test_vbscript_without_pythonw(self, desk, capsys, win32com, where):
        desk.system("Windows")
        folder = windows_interpreter(desk, with_pythonw=False)
        if where == "fails":
            desk.fake_where()
        elif where == "names missing paths":
            desk.fake_where(["C:\\Python\\pythonw.exe", str(desk.tmp / "gone" / "pythonw.exe"), ""])
        out = shortcut_output(capsys)
        path = desk.desktop / "RunTovarinGUI.vbs"
        assert path.read_text() == vbscript(folder / "python.exe")
        assert out == [NO_CONDA, f"VBScript created on Desktop: {path}. Double-click it to run without a terminal."]
        assert win32com == []

    def test_where_finds_pythonw(self, desk, capsys, win32com):
        desk.system("Windows")
        windows_interpreter(desk, with_pythonw=False)
        elsewhere = desk.tmp / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "pythonw.exe").touch()
        runs = desk.fake_where(["C:\\missing\\pythonw.exe", f"  {elsewhere / 'pythonw.exe'}  "])
        shortcut_output(capsys)
        assert runs() == [["pythonw.exe"]]
        assert ("Targetpath", str(elsewhere / "pythonw.exe")) in win32com
        assert ("WorkingDirectory", str(elsewhere)) in win32com

    @pytest.mark.parametrize("name", HOSTILE_INTERPRETERS)
    def test_vbscript_quoting(self, desk, capsys, name):
        desk.system("Windows")
        python = str(desk.tmp / name / "python.exe")
        desk.executable(python)
        shortcut_output(capsys)
        content = (desk.desktop / "RunTovarinGUI.vbs").read_text()
        assert vbscript_command(content) == f'"{python}" -c "{PROGRAM}"'


class TestMacOS:
    def compiled_script(self, runs):
        (run,) = runs()
        return run["script"]

    def test_plain_form(self, desk, capsys):
        desk.system("Darwin")
        runs = desk.fake_osacompile()
        out = shortcut_output(capsys)
        app = desk.desktop / "Tovarin.app"
        assert self.compiled_script(runs) == rf'''do shell script "'{desk.python}' -c \"{MAC_PROGRAM}\""'''
        assert runs()[0]["argv"] == ["-o", str(app), str(desk.desktop / "run_tovarin_gui.scpt")]
        assert out == [NO_CONDA, f"Desktop shortcut created: {app}"]
        assert desk.files() == ["Tovarin.app"]
        with open(app / "Contents" / "Info.plist", "rb") as f:
            assert f.read() == plistlib.dumps({"CFBundleName": "Tovarin"})

    @pytest.mark.parametrize("conda", ["absent", "fails", "no conda.sh"])
    def test_falls_back_to_the_interpreter(self, desk, capsys, conda):
        desk.system("Darwin")
        desk.conda_env("ml")
        expected = [NOT_CONFIGURED]
        if conda == "fails":
            desk.fake_conda()
            expected.insert(0, "Failed to get conda base: Command '['conda', 'info', '--base']' "
                               "returned non-zero exit status 1.")
        elif conda == "no conda.sh":
            desk.fake_conda(desk.tmp / "conda")
            expected.insert(0, f"Conda initialization script not found at {desk.tmp / 'conda/etc/profile.d/conda.sh'}"
                               ". Falling back to system Python.")
        runs = desk.fake_osacompile()
        out = shortcut_output(capsys)
        assert out == expected + [f"Desktop shortcut created: {desk.desktop / 'Tovarin.app'}"]
        assert self.compiled_script(runs) == rf'''do shell script "'{desk.python}' -c \"{MAC_PROGRAM}\""'''

    def test_conda_form(self, desk, capsys):
        desk.system("Darwin")
        desk.conda_env("ml")
        conda_sh = desk.conda_base() / "etc" / "profile.d" / "conda.sh"
        desk.fake_conda(conda_sh.parents[2])
        runs = desk.fake_osacompile()
        assert shortcut_output(capsys) == [f"Desktop shortcut created: {desk.desktop / 'Tovarin.app'}"]
        assert self.compiled_script(runs) == (
            rf'''do shell script "source '{conda_sh}'; conda run -n 'ml' python -c \"{MAC_PROGRAM}\""''')

    def test_failing_compilation_keeps_the_script(self, desk, capsys):
        desk.system("Darwin")
        desk.fake_osacompile(fails=True)
        out = shortcut_output(capsys)
        app, script = desk.desktop / "Tovarin.app", desk.desktop / "run_tovarin_gui.scpt"
        assert out == [NO_CONDA, "Failed to compile AppleScript into an app: Command "
                                 f"'['osacompile', '-o', '{app}', '{script}']' returned non-zero exit status 1."]
        assert desk.files() == ["run_tovarin_gui.scpt"]
        assert script.read_text().startswith("do shell script ")

    def test_icon_and_bundle_keys(self, desk, capsys):
        desk.system("Darwin")
        _, icns = desk.icons()
        desk.fake_osacompile()
        shortcut_output(capsys)
        contents = desk.desktop / "Tovarin.app" / "Contents"
        copied = contents / "Resources" / "tovarin.icns"
        assert copied.read_bytes() == icns.read_bytes()
        assert stat.S_IMODE(copied.stat().st_mode) == 0o640
        with open(contents / "Info.plist", "rb") as f:
            assert plistlib.load(f) == {"CFBundleName": "Tovarin", "CFBundleIconFile": "tovarin.icns",
                                        "LSUIElement": True}
        assert desk.files() == ["Tovarin.app"]

    @pytest.mark.parametrize("name", HOSTILE_NAMES)
    def test_environment_names_reach_conda_intact(self, desk, capsys, name):
        desk.system("Darwin")
        desk.conda_env(name)
        conda_runs = desk.fake_conda(desk.conda_base("con da's $HOME"))
        runs = desk.fake_osacompile()
        shortcut_output(capsys)
        command = applescript_command(self.compiled_script(runs))
        run_and_mark(desk, ["/bin/bash", "-c", command])
        assert conda_runs() == [["run", "-n", name, "python", "-c", MAC_PROGRAM]]

    @pytest.mark.parametrize("name", HOSTILE_INTERPRETERS)
    def test_interpreter_paths_reach_the_shell_intact(self, desk, capsys, name):
        desk.system("Darwin")
        desk.interpreter(name)
        runs = desk.fake_osacompile()
        shortcut_output(capsys)
        command = applescript_command(self.compiled_script(runs))
        assert run_and_mark(desk, ["/bin/bash", "-c", command]) == "started\n"


class TestOtherCases:
    def test_unsupported_system(self, desk, capsys):
        desk.system("FreeBSD")
        assert shortcut_output(capsys) == [NO_CONDA, "Unsupported OS: FreeBSD"]
        assert desk.files() == []

    def test_no_desktop_folder(self, desk, capsys):
        desk.system("Linux")
        desk.desktop.rmdir()
        path = desk.desktop / "Tovarin.desktop"
        assert shortcut_output(capsys) == [
            NO_CONDA, f"An error occurred in create_shortcut: [Errno 2] No such file or directory: '{path}'"]

    def test_ctrl_c_is_not_intercepted(self, desk, capsys, monkeypatch):
        def interrupted():
            raise KeyboardInterrupt

        monkeypatch.setattr(platform, "system", interrupted)
        with pytest.raises(KeyboardInterrupt):
            PublicTools.create_shortcut()
        assert capsys.readouterr() == ("", "")
