import collections
import math
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import tovarin.optimization.User.ScoreFunction as module
from conftest import HANG_SECONDS, run_python
from hostile_metrics import child_pids, holding, settle
from libc_doubles import SETUP_CALLS, libc_doubles  # noqa: F401  (fixture)
from metric_support import M, OutputRefused, assembled, crossed, reference, same
from tovarin.optimization.User.ScoreFunction import ScoreFunction

TIMEOUT_TRACE = "TimeoutError: The metric did not finish within 10 seconds.\n"
COUNT = "def metric(p, c, x):\n    return ['n'], [len(x)]"
ENDLESS = "def metric(p, c, x):\n    while True:\n        pass"


def returning(expression, before=""):
    body = textwrap.indent(before, "    ") if before else ""
    return f"def metric(p, c, x):\n    import numpy as np\n{body}    return {expression}\n"


@pytest.fixture
def logged(monkeypatch):
    """The failure records filed, through a recorder on the module's error_log."""
    records = []
    monkeypatch.setattr(module, "error_log", lambda key, text: records.append((key, text)))
    return records


@pytest.fixture
def unchecked(monkeypatch):
    """The code check passes every source: what the metric process itself
    holds is under test, not the check."""
    monkeypatch.setattr(module, "check_func_code", lambda source: None)


@pytest.fixture
def checked(monkeypatch):
    """The sources handed to the code check, which still decides."""
    seen = []
    real = module.check_func_code

    def check(source):
        seen.append(source)
        return real(source)

    monkeypatch.setattr(module, "check_func_code", check)
    return seen


class TestClassAndModule:
    def test_plain_class(self):
        s = ScoreFunction(COUNT)
        assert ScoreFunction.__bases__ == (object,) and ScoreFunction.__module__ == module.__name__
        assert vars(s) == {"func_code": COUNT}
        assert ScoreFunction(func_code=COUNT).func_code == COUNT

    def test_names_in_load_order(self):
        names = [name for name in vars(module) if not name.startswith("__")]
        assert names == ["np", "traceback", "copy", "re", "json", "textwrap", "error", "assert_error", "info",
                         "warning", "error_log", "check_func_code", "Chat", "metric_samples", "ScoreFunction",
                         "generate_metric", "get_metric_name", "get_metric_description"]
        from tovarin.optimization.Chat import Chat
        from tovarin.optimization.User.Access import metric_samples
        from tovarin.utils import utils

        assert module.np is np and module.Chat is Chat and module.metric_samples is metric_samples
        assert module.check_func_code is utils.check_func_code and module.error_log is utils.error_log

    def test_the_host_starts_at_the_first_run(self, tmp_path):
        code = f"""
import os, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from hostile_metrics import child_pids
from tovarin.optimization.User.ScoreFunction import ScoreFunction
s = ScoreFunction({COUNT!r})
print(len(child_pids(os.getpid())))
print(s.evaluate({{}}, {{}}, {{"a": 1}}))
print(len(child_pids(os.getpid())))
print(s.evaluate({{}}, {{}}, {{}}))
print(len(child_pids(os.getpid())))
"""
        done = run_python(code, env={**os.environ, "TMPDIR": str(tmp_path)})
        assert done.returncode == 0, done.stderr
        assert done.stdout == "0\n(['n'], [1])\n1\n(['n'], [0])\n1\n"


class TestConstructor:
    def test_not_a_string_is_refused_before_the_check(self, checked, reported):
        with reported("'func_code' must be a string, but got type <class 'int'>"):
            ScoreFunction(5)
        assert checked == []

    def test_every_construction_checks(self, checked):
        ScoreFunction(COUNT)
        ScoreFunction(COUNT)
        assert checked == [COUNT, COUNT]

    def test_refused_source_makes_no_object(self, reported, monkeypatch):
        made = []
        real_init = ScoreFunction.__init__
        monkeypatch.setattr(ScoreFunction, "__init__", lambda self, code: (made.append(self), real_init(self, code)))
        with reported("Metric code rejected: line 1: import of 'os' is not allowed"):
            ScoreFunction("import os\n" + COUNT)
        assert len(made) == 1 and vars(made[0]) == {"func_code": "import os\n" + COUNT}


class TestArguments:
    @pytest.mark.parametrize(
        "p, c, x, message",
        [
            ([1], None, pd.Series([1]), "'p' must be a dict, but got type <class 'list'>"),
            ({}, None, pd.Series([1]), "'c' must be a dict, but got type <class 'NoneType'>"),
            ({}, {}, pd.Series([1]), "'x' must be a dict, but got type <class 'pandas.core.series.Series'>"),
        ],
    )
    def test_messages_in_order(self, p, c, x, message, reported, checked):
        s = ScoreFunction(COUNT)
        with reported(message):
            s.evaluate(p, c, x)
        assert checked == [COUNT]

    def test_dict_subclasses_pass(self):
        p = collections.OrderedDict(a=1)
        assert ScoreFunction(returning("['t'], [list(p)]")).evaluate(p, {}, {}) == (["t"], ["a\n"])

    def test_keywords(self):
        assert ScoreFunction(COUNT).evaluate(x={"a": 1}, c={}, p={}) == (["n"], [1])


RESULTS = [
    ("[], []", {}),
    ("['v'] * 9, [4.5, 't', 7, True, np.int64(3), np.float32(0.1), 2**100, float('nan'), float('inf')]", {}),
    ("['l'], [[1, 2]]", {}),
    ("['t'], [('a', 'b')]", {}),
    ("['d'], [{'k': 3}]", {}),
    ("['e', 'f'], [[], {}]", {}),
    ("['n'], [[[1, 2]]]", {}),
    ("[Label('s')] * 5, [np.uint8(7), np.float16(1.5), -float('inf'), Number(5), np.longdouble(1) / 3]",
     {"before": "class Label(str):\n    pass\nclass Number(int):\n    pass\n"}),
    ("['x'] * 3, [x['a'] * 2, p['b'][1], c['k']]", {}),
]


class TestResults:
    @pytest.mark.parametrize("expression, extra", RESULTS)
    def test_equal_to_the_reference(self, expression, extra, unchecked, logged):
        # Classes are refused by the code check; the conversion must still
        # hand back base types for what a metric may return.
        source = returning(expression, extra.get("before", ""))
        p, c, x = {"b": np.arange(3)}, {"k": 2.5}, {"a": 4}
        expected = crossed(reference(source, p, c, x)[0])
        got = ScoreFunction(source).evaluate(p, c, x)
        assert type(got) is tuple and same(got, expected), (got, expected)
        assert logged == []

    def test_numpy_scalars_keep_dtype_and_value(self):
        got = ScoreFunction(returning("['a', 'b'], [np.float32(0.1), np.int64(-2**63)]")).evaluate({}, {}, {})
        assert type(got[1][0]) is np.float32 and got[1][0] == np.float32(0.1)
        assert type(got[1][1]) is np.int64 and got[1][1] == -(2**63)


OUTPUT_ERRORS = [
    ("[3], [1]", M),
    ("['a'], [None]", M + " (<class 'NoneType'>, None)"),
    ("['a'], [np.array([1, 2])]", M + " (<class 'numpy.ndarray'>, array([1, 2]))"),
    ("['a'], [{1}]", M + " (<class 'set'>, {1})"),
    ("['a', 'b'], [1, b'x']", M + " (<class 'bytes'>, b'x')"),
    ("[['a'], [1]]", M),
    ("['a'], [1], []", M),
    ("('a',), [1]", M),
    ("['a'], (1,)", M),
    ("None", M),
    ("['a', 'b', 'c'], [1, 2]", M),
    ("['a'], [1, 2]", M),
    ("[], [1]", M),
    ("['a'], []", M),
    ("['a', 'b'], [None]", M),
    ("['a', 'b'], [[1], [2], [3]]", M),
]


class TestOutputChecks:
    @pytest.mark.parametrize("expression, message", OUTPUT_ERRORS)
    def test_refused_output(self, expression, message, reported, logged):
        source = returning(expression)
        with pytest.raises(OutputRefused) as caught:
            reference(source, {}, {}, {})
        assert str(caught.value) == message
        with reported(message):
            ScoreFunction(source).evaluate({}, {}, {})
        assert logged == []


FAILURES = [
    "def metric(p, c, x):\n    return 1 / 0",
    "def metric(p, c, x):\n    return [], [] +",
    "def helper(p, c, x):\n    return [], []",
    "def helper(v):\n    return v['missing']\n\ndef metric(p, c, x):\n    return ['a'], [helper(x)]",
    "def metric(p, c, x):\n    raise ValueError('bad ' + str(len(p)))",
    "def metric(p, c, x):\n    def metric(p, c, x):\n        return 1 / 0\n    return metric(p, c, x)",
]


class TestFailurePairs:
    @pytest.mark.parametrize("source", FAILURES, ids=["zero", "syntax", "no-metric", "helper", "raise", "nested"])
    def test_equal_to_the_reference(self, source, logged):
        pair, text = reference(source, {"a": 1}, {}, {})
        assert ScoreFunction(source).evaluate({"a": 1}, {}, {}) == pair
        assert logged == [("None", text)]

    def test_no_traceback_header_for_a_syntax_error(self):
        labels, values = ScoreFunction("def metric(p, c, x):\n    return (").evaluate({}, {}, {})
        assert labels == ["RUNTIME ERROR"] and values[0].startswith('  File "<string>", line 2')

    @pytest.mark.parametrize(
        "statement, last",
        [
            ("bytearray(5 * 2**30)", "MemoryError"),
            ("np.zeros(3 * 2**20).tofile('big.bin')", "OSError: "),
        ],
    )
    def test_limits_give_ordinary_failures(self, statement, last, logged, tmp_path, monkeypatch, unchecked):
        monkeypatch.chdir(tmp_path)
        source = f"def metric(p, c, x):\n    import numpy as np\n    {statement}\n    return [], []"
        labels, values = ScoreFunction(source).evaluate({}, {}, {})
        assert labels == ["RUNTIME ERROR"]
        assert values[0].startswith("Traceback (most recent call last):\n")
        assert values[0].splitlines()[-1].startswith(last)
        assert logged == [("None", values[0] + "\n\n\n" + source + "\n\noutput = metric(p, c, x)")]
        assert list(tmp_path.iterdir()) == []
        assert ScoreFunction(COUNT).evaluate({}, {}, {}) == (["n"], [0])


class TestNotHandled:
    def test_keyboard_interrupt(self, logged):
        with pytest.raises(KeyboardInterrupt):
            ScoreFunction("def metric(p, c, x):\n    raise KeyboardInterrupt").evaluate({}, {}, {})
        assert logged == []
        assert ScoreFunction(COUNT).evaluate({}, {}, {}) == (["n"], [0])

    @pytest.mark.parametrize("code", [3, None, "bye"])
    def test_system_exit(self, code, logged):
        with pytest.raises(SystemExit) as caught:
            ScoreFunction(f"def metric(p, c, x):\n    raise SystemExit({code!r})").evaluate({}, {}, {})
        assert caught.value.code == code and logged == []

    @pytest.mark.parametrize("first", ["raise KeyboardInterrupt", "raise KeyError('k')", "return p['missing']"])
    def test_the_second_answer_runs_when_the_first_raises(self, first, logged):
        source = assembled(f"def metric(p, c, x):\n    {first}\n", "def metric(p, c, x):\n    return ['w'], [2]")
        assert ScoreFunction(source).evaluate({}, {}, {}) == (["w"], [2]) == reference(source, {}, {}, {})[0]
        assert logged == []

    def test_both_answers_raise(self, logged):
        source = assembled("def metric(p, c, x):\n    raise KeyError('k')\n",
                           "def metric(p, c, x):\n    return ['w'], [1 / 0]")
        pair, text = reference(source, {}, {}, {})
        got = ScoreFunction(source).evaluate({}, {}, {})
        assert got == pair and got[1][0].splitlines()[-1] == "ZeroDivisionError: division by zero"
        assert "During handling of the above exception" in got[1][0]
        assert logged == [("None", text)]


class TestIsolation:
    def test_arguments_are_copies(self):
        p = {"a": np.array([1.0, 2.0])}
        source = returning("['a', 'n'], [float(p['a'][0]), len(p)]", "p['new'] = 1\np['a'][0] = 99.0\n")
        s = ScoreFunction(source)
        assert s.evaluate(p, {}, {}) == (["a", "n"], [99.0, 2])
        assert list(p) == ["a"] and p["a"].tolist() == [1.0, 2.0]
        assert s.evaluate(p, {}, {}) == (["a", "n"], [99.0, 2])

    def test_nothing_carries_over_between_calls(self, unchecked):
        marker = ScoreFunction(returning("['m'], [before]", "before = hasattr(np, 'marker')\nnp.marker = 1\n"))
        assert marker.evaluate({}, {}, {}) == (["m"], [False])
        assert marker.evaluate({}, {}, {}) == (["m"], [False])
        bound = "def metric(p, c, x):\n    return ['seen'], ['seen' in p]"
        assert ScoreFunction(bound).evaluate({}, {}, {}) == (["seen"], [False])

    def test_files_land_in_a_private_folder(self, tmp_path, monkeypatch, unchecked):
        monkeypatch.chdir(tmp_path)
        source = returning("['f'], [len(np.load('probe.npy'))]", "np.save('probe.npy', np.arange(4))\n")
        assert ScoreFunction(source).evaluate({}, {}, {}) == (["f"], [4])
        assert list(tmp_path.iterdir()) == []


class TestTimeLimit:
    def test_an_endless_metric_is_stopped(self, logged):
        got = ScoreFunction(ENDLESS).evaluate({}, {}, {})
        assert got == (["RUNTIME ERROR"], [TIMEOUT_TRACE])
        assert logged == [("None", TIMEOUT_TRACE + "\n\n\n" + ENDLESS + "\n\noutput = metric(p, c, x)")]
        assert ScoreFunction(COUNT).evaluate({}, {}, {"a": 1}) == (["n"], [1])

    def test_only_the_endless_solution_fails(self, logged):
        source = "def metric(p, c, x):\n    while x['stuck']:\n        pass\n    return ['k'], [x['k']]"
        xs = [{"stuck": False, "k": 1}, {"stuck": True, "k": 2}, {"stuck": False, "k": 3}]
        got = ScoreFunction(source).evaluate_many({}, {}, xs)
        assert got == [(["k"], [1]), (["RUNTIME ERROR"], [TIMEOUT_TRACE]), (["k"], [3])]
        assert len(logged) == 1


class TestEvaluateMany:
    def test_equal_to_the_loop(self, monkeypatch):
        source = "def metric(p, c, x):\n    return ['q'], [p['n'] / x['d']]"
        xs = [{"d": 1}, {"d": 0}, {"d": 4}, {"d": 0}, {"d": 5}]
        s = ScoreFunction(source)
        records = []
        monkeypatch.setattr(module, "error_log", lambda key, text: records.append((key, text)))
        one_by_one = [s.evaluate({"n": 2}, {}, x) for x in xs]
        loop_records, records[:] = list(records), []
        together = s.evaluate_many({"n": 2}, {}, xs)
        assert together == one_by_one and records == loop_records and len(records) == 2
        assert s.evaluate_many({"n": 2}, {}, tuple(xs)) == one_by_one

    def test_empty(self, checked):
        assert ScoreFunction(COUNT).evaluate_many({}, {}, []) == []
        assert checked == [COUNT]

    def test_output_error_after_a_failure(self, reported, logged):
        source = "def metric(p, c, x):\n    return ['a'], [1 / x['d'] if x['d'] else None]"
        with reported(M + " (<class 'NoneType'>, None)"):
            ScoreFunction(source).evaluate_many({}, {}, [{"d": "s"}, {"d": 0}, {"d": 1}])
        assert len(logged) == 1
        assert logged[0][1].split("\n\n\n")[0].splitlines()[-1] == (
            "TypeError: unsupported operand type(s) for /: 'int' and 'str'")

    def test_interrupt_at_the_second(self, logged):
        source = "def metric(p, c, x):\n    if x['stop']:\n        raise KeyboardInterrupt\n    return ['a'], [1]"
        with pytest.raises(KeyboardInterrupt):
            ScoreFunction(source).evaluate_many({}, {}, [{"stop": False}, {"stop": True}, {"stop": False}])
        assert logged == []

    @pytest.mark.parametrize(
        "xs, message",
        [
            ({"a": 1}, "'list_of_x' must be a list, but got type <class 'dict'>"),
            ([{}, [1]], "'x' must be a dict, but got type <class 'list'>"),
            ("ab", "'list_of_x' must be a list, but got type <class 'str'>"),
        ],
    )
    def test_argument_messages(self, xs, message, reported, checked):
        s = ScoreFunction(COUNT)
        with reported(message):
            s.evaluate_many({}, {}, xs)
        assert checked == [COUNT]

    def test_p_and_c_first(self, reported):
        with reported("'c' must be a dict, but got type <class 'list'>"):
            ScoreFunction(COUNT).evaluate_many({}, [], 5)

    def test_each_solution_gets_fresh_copies(self):
        p = {"a": np.zeros(2)}
        source = returning("['a'], [float(p['a'][0])]", "before = float(p['a'][0])\np['a'][0] += x['add']\n")
        got = ScoreFunction(source).evaluate_many(p, {}, [{"add": 1.0}, {"add": 5.0}])
        assert got == [(["a"], [1.0]), (["a"], [5.0])] and p["a"].tolist() == [0.0, 0.0]


class TestPrinted:
    def test_printed_output_reaches_the_callers_streams(self, capsys):
        source = returning("['a'], [1]", "print('hello')\nprint('oops', end='!\\n')\n")
        assert ScoreFunction(source).evaluate({}, {}, {}) == (["a"], [1])
        assert capsys.readouterr() == ("hello\noops!\n", "")


class TestRecheck:
    def test_a_reassigned_source_is_checked_again(self, reported, tmp_path, monkeypatch, logged):
        monkeypatch.chdir(tmp_path)
        s = ScoreFunction(COUNT)
        s.func_code = "import os\ndef metric(p, c, x):\n    os.system('touch marker')\n    return [], []"
        with reported("Metric code rejected: line 1: import of 'os' is not allowed"):
            s.evaluate({}, {}, {})
        assert list(tmp_path.iterdir()) == [] and logged == []


class TestInputs:
    def test_an_unpicklable_input_fails_as_pickle_does(self):
        with pytest.raises(Exception) as caught:
            ScoreFunction(COUNT).evaluate({"f": lambda: 1}, {}, {})
        assert type(caught.value).__module__ in ("_pickle", "pickle", "builtins")
        assert "pickle" in str(caught.value).lower()

    def test_an_input_the_metric_process_cannot_read(self):
        code = f"""
from tovarin.optimization.User.ScoreFunction import ScoreFunction
class Local:
    pass
try:
    ScoreFunction({COUNT!r}).evaluate({{"v": Local()}}, {{}}, {{}})
except RuntimeError as e:
    print(str(e).split(":")[0])
print(ScoreFunction({COUNT!r}).evaluate({{}}, {{}}, {{}}))
"""
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "The metric process could not read its input\n(['n'], [0])\n"


PROBE_METRIC = r"""def metric(p, c, x):
    import os, resource
    def limit(name):
        return list(resource.getrlimit(getattr(resource, "RLIMIT_" + name)))
    def is_open(fd):
        try:
            os.fstat(fd)
            return True
        except OSError:
            return False
    facts = {"environ": dict(os.environ), "folder": os.listdir("."), "fds": [fd for fd in range(256) if is_open(fd)]}
    facts.update({name: limit(name) for name in ("CPU", "AS", "FSIZE", "NPROC", "CORE")})
    return ["facts"], [repr(facts)]
"""
PROBE = f"""
import os, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from hostile_metrics import child_pids
import tovarin.optimization.User.ScoreFunction as module
module.check_func_code = lambda source: None
labels, values = module.ScoreFunction({PROBE_METRIC!r}).evaluate({{}}, {{}}, {{}})
print(values[0])
with open("/proc/%d/environ" % child_pids(os.getpid())[0], "rb") as f:
    print(repr(sorted(f.read().decode().split("\\0"))))
"""

# A child interpreter whose own thread sends it Ctrl-C (SIGINT) at the
# moment named, however short it lasts, while a call is under way: as the
# call makes its scratch folder, as the metric host starts, or once the host
# has a child of its own (its layer probe or the metric).
CTRL_C_AT = """
import os, signal, threading
from tovarin.optimization.User.ScoreFunction import ScoreFunction

me, folder = os.getpid(), os.environ["TMPDIR"]
parents = {{}}


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def children_of(pids):
    # Each process's parent is read once: the watch has to be quick.
    for entry in os.scandir("/proc"):
        if entry.name.isdigit() and int(entry.name) not in parents:
            parents[int(entry.name)] = parent_of(int(entry.name))
    return [pid for pid, parent in parents.items() if parent in pids]


own = cmdline(me)


def hosts():
    # Children that run a program of their own, not yet a copy of this one.
    return [pid for pid in children_of({{me}}) if cmdline(pid) not in (b"", own)]


MOMENTS = {{
    "folder": lambda: any(entry.is_dir() for entry in os.scandir(folder)),
    "host": lambda: hosts() != [],
    "host's child": lambda: children_of(set(hosts())) != [],
}}


def ctrl_c():
    arrived = MOMENTS[{moment!r}]
    while not arrived():
        pass
    os.kill(me, signal.SIGINT)


threading.Thread(target=ctrl_c, daemon=True).start()
ScoreFunction({metric!r}).evaluate({{}}, {{}}, {{}})
"""
# Rounds of each moment. A Ctrl-C at the host's start once left the host and
# its folder behind in about half the rounds.
CTRL_C_ROUNDS = 8


class TestProcess:
    def test_process_facts(self, tmp_path):
        env = {**os.environ, "TOVARIN_PROBE": "leak", "TMPDIR": str(tmp_path)}
        done = run_python(PROBE, env=env)
        assert done.returncode == 0, done.stderr
        facts, host_environ = (eval(line) for line in done.stdout.splitlines())
        assert facts["environ"] == {} and facts["folder"] == []
        assert host_environ == ["", "OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"]
        # The standard streams and the pipe to the host, nothing else.
        assert facts["fds"][:3] == [0, 1, 2] and len(facts["fds"]) == 4
        assert facts["CPU"] == [11, 12] and facts["AS"] == [4 << 30] * 2 and facts["FSIZE"] == [16 << 20] * 2
        assert facts["NPROC"] == [0, 0] and facts["CORE"] == [0, 0]
        assert settle(lambda: list(tmp_path.iterdir()) == [])

    def test_no_end_of_the_hosts_pipes_is_ever_inheritable(self, tmp_path, libc_doubles):
        """A program that another thread starts while the host starts inherits
        no end of the host's pipes: each is close-on-exec from the moment the
        pipe exists, not from a call after it."""
        temporary, log = tmp_path / "tmp", tmp_path / "pipes"
        temporary.mkdir()
        code = f"""
import os
from tovarin.optimization.User.ScoreFunction import ScoreFunction
os.environ["TOVARIN_PIPE_LOG"] = {str(log)!r}
print(ScoreFunction({COUNT!r}).evaluate({{}}, {{}}, {{}}))
"""
        done = run_python(code, env={**os.environ, "TMPDIR": str(temporary), "LD_PRELOAD": str(libc_doubles)})
        assert done.returncode == 0 and done.stdout == "(['n'], [0])\n", done.stderr
        made = log.read_text().splitlines()
        assert len(made) >= 2 and set(made) == {"close-on-exec"}

    @pytest.mark.parametrize("call", SETUP_CALLS)
    def test_a_failing_set_up_call_is_reported_and_starts_nothing(self, tmp_path, libc_doubles, call):
        code = f"""
import os
from tovarin.optimization.User.ScoreFunction import ScoreFunction
try:
    ScoreFunction({COUNT!r}).evaluate({{}}, {{}}, {{}})
except RuntimeError as e:
    print(e)
print(os.listdir({str(tmp_path)!r}))
"""
        env = {**os.environ, "TMPDIR": str(tmp_path), "LD_PRELOAD": str(libc_doubles), "TOVARIN_FAILING_CALL": call}
        done = run_python(code, env=env)
        assert done.returncode == 0, done.stderr
        assert done.stdout == f"The metric process could not start: [Errno 12] Cannot allocate memory: " \
                              f"{sys.executable!r}\n[]\n"

    def test_ctrl_c_ends_the_call_and_the_host(self, tmp_path, ctrl_c_child):
        code = f"""
from tovarin.optimization.User.ScoreFunction import ScoreFunction
print("running", flush=True)
ScoreFunction({ENDLESS!r}).evaluate({{}}, {{}}, {{}})
"""
        env = {**os.environ, "TMPDIR": str(tmp_path)}
        # Ctrl-C once the call is under way: its metric host is running.
        status, _, err = ctrl_c_child(code, marker="running", env=env, ready=lambda: holding(tmp_path) != [])
        # The interpreter ends an uncaught interrupt with the signal itself.
        assert status == -signal.SIGINT
        assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
        assert settle(lambda: holding(tmp_path) == [])
        assert settle(lambda: list(tmp_path.iterdir()) == [])

    @pytest.mark.parametrize("moment", ["folder", "host", "host's child"])
    def test_ctrl_c_at_any_moment_ends_the_call_and_the_host(self, tmp_path, moment):
        code = CTRL_C_AT.format(moment=moment, metric=ENDLESS)
        children = {}
        try:
            for number in range(CTRL_C_ROUNDS):
                folder = tmp_path / str(number)
                folder.mkdir()
                children[folder] = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.PIPE, text=True,
                                                    env={**os.environ, "TMPDIR": str(folder)})
            errs = {folder: child.communicate(timeout=HANG_SECONDS)[1] for folder, child in children.items()}
        finally:
            for child in children.values():
                if child.poll() is None:
                    child.kill()
                    child.wait()
        faults = []
        for folder, err in errs.items():
            status = children[folder].returncode
            host_gone = settle(lambda: holding(folder) == [])
            left = [] if settle(lambda: list(folder.iterdir()) == []) else sorted(p.name for p in folder.iterdir())
            if status != -signal.SIGINT or err.rstrip().splitlines()[-1:] != ["KeyboardInterrupt"] or not host_gone \
                    or left:
                faults.append((folder.name, status, err[-600:], host_gone, left))
        assert faults == []

    def test_exit_ends_the_host(self, tmp_path):
        code = f"""
import os
from tovarin.optimization.User.ScoreFunction import ScoreFunction
print(ScoreFunction({COUNT!r}).evaluate({{}}, {{}}, {{}}))
os._exit(0)
"""
        done = run_python(code, env={**os.environ, "TMPDIR": str(tmp_path)})
        assert done.returncode == 0 and done.stdout == "(['n'], [0])\n", done.stderr
        assert settle(lambda: holding(tmp_path) == [])
        assert settle(lambda: list(tmp_path.iterdir()) == [])

    def test_both_sides_of_a_fork_keep_working(self, tmp_path):
        code = f"""
import os
from tovarin.optimization.User.ScoreFunction import ScoreFunction
s = ScoreFunction({COUNT!r})
print("before", s.evaluate({{}}, {{}}, {{}}), flush=True)
pid = os.fork()
if pid == 0:
    print("child", s.evaluate({{}}, {{}}, {{"a": 1}}), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
print("parent", s.evaluate({{}}, {{}}, {{"a": 1, "b": 2}}), flush=True)
"""
        done = run_python(code, env={**os.environ, "TMPDIR": str(tmp_path)})
        assert done.returncode == 0, done.stderr
        assert done.stdout == "before (['n'], [0])\nchild (['n'], [1])\nparent (['n'], [2])\n"
        assert settle(lambda: list(tmp_path.iterdir()) == [])
