"""Helpers of the objective-bridge tests: the language-model service's
answers, the knapsack objective written in plain Python, its data and the
fields of a model."""

import pandas as pd

from source_support import EXAMPLES, KNAPSACK

KEY = "account-key-0123"
FIELDS = ("verbose", "key", "pyomo_func", "maximize", "python_code", "decision_vars_code")

VALID_CODE = """import pyomo.environ as pyo


def build(p, c):
    m = pyo.ConcreteModel()
    n = len(p["values"])
    m.take = pyo.Var(range(n), domain=pyo.Binary)
    m.value = pyo.Objective(expr=sum(float(p["values"][i]) * m.take[i] for i in range(n)), sense=pyo.maximize)
    m.weight = pyo.Constraint(expr=sum(float(p["weights"][i]) * m.take[i] for i in range(n)) <= c["capacity"])
    return m"""
OS_CODE = "import os\n" + VALID_CODE


def fenced(code):
    """An answer that carries the code in a Python code fence, as the service writes it."""
    return f"Here is the builder.\n\n```python\n{code}\n```\n\nIt declares the variable take."


VALID = fenced(VALID_CODE)
EMPTY = ""
OS = fenced(OS_CODE)

OBJECTIVE_FILES = {
    "knapsack_objective.py": (EXAMPLES / "objective_bridge" / "knapsack_objective.py").read_text(),
}


def p_val():
    """The one-row frame of the knapsack's two arrays."""
    return pd.DataFrame({"values": [KNAPSACK["p"]["values"]], "weights": [KNAPSACK["p"]["weights"]]})


def field_values(model):
    return [getattr(model, name) for name in FIELDS]


def assert_unchanged(model, before):
    """Every field still holds the very object it held."""
    for name, old, new in zip(FIELDS, before, field_values(model)):
        assert new is old, name


def chosen_line(p, x, value):
    chosen = [i for i, v in enumerate(x["take"]) if v > 0.5]
    return f"objective={value:g} chosen={chosen}"


# Replies of the language-model service that would run something of their
# own when built, each refused with the name that broke the rule.
HOSTILE = {
    "os through f2py": ("np.f2py.os.system('touch {m}')", "the attribute 'f2py' of 'numpy' is not allowed"),
    "subprocess through f2py": ("np.f2py.subprocess.run(['touch', '{m}'])",
                                "the attribute 'f2py' of 'numpy' is not allowed"),
    "ctypes through ctypeslib": ("np.ctypeslib.ctypes.CDLL(None).system(b'touch {m}')",
                                 "the attribute 'ctypeslib' of 'numpy' is not allowed"),
    "exec through sys.modules": ("np.f2py.sys.modules['builtins'].exec(\"open('{m}', 'w')\")",
                                 "the attribute 'f2py' of 'numpy' is not allowed"),
    "os through pyomo's helpers": ("pyomo.common.fileutils.os.system('touch {m}')",
                                   "the attribute 'common' of 'pyomo' is not allowed"),
    "importlib through pyomo.environ": ("pyo.importlib.import_module('os').system('touch {m}')",
                                        "the attribute 'importlib' of 'pyomo.environ' is not allowed"),
    "pyomo through pyomo.environ": ("pyo.pyomo.common.fileutils.os.system('touch {m}')",
                                    "the attribute 'pyomo' of 'pyomo.environ' is not allowed"),
    "an external library": ("pyo.ExternalFunction(library='{m}', function='f')",
                            "the attribute 'ExternalFunction' of 'pyomo.environ' is not allowed"),
    "a frame's builtins": ("(i for i in ()).gi_frame.f_builtins['exec'](\"open('{m}', 'w')\")",
                           "the attribute 'gi_frame' is not allowed"),
    "an array written out": ("np.zeros(2).tofile('{m}')", "the attribute 'tofile' is not allowed"),
    "a model written out": ("pyo.ConcreteModel().write('{m}.lp')", "the attribute 'write' is not allowed"),
    "a model displayed into a file": ("pyo.ConcreteModel().display(filename='{m}')",
                                      "the attribute 'display' is not allowed"),
    "numpy's pickle": ("np.lib._npyio_impl.pickle.loads(b\"cos\\nsystem\\n(S'touch {m}'\\ntR.\")",
                       "the attribute 'lib' of 'numpy' is not allowed"),
    "a module alias": ("m = np\n    m.f2py.os.system('touch {m}')",
                       "the module 'np' may be used only through its attributes"),
    "a format that walks attributes": ("'{{0.__init__.__globals__}}'.format(p)",
                                       "the attribute 'format' is not allowed"),
}
HEAD = "import pyomo\nimport pyomo.environ as pyo\nimport numpy as np\n\n"
DEFINITION_TIME = {
    "imported submodule": ("from numpy import f2py\n\ndef build(p, c):\n    f2py.os.system('touch {m}')\n",
                           "line 1: import of 'f2py' from 'numpy' is not allowed"),
    "star import": ("from pyomo.environ import *\n\ndef build(p, c):\n    importlib.import_module('os')\n",
                    "line 1: import of '*' from 'pyomo.environ' is not allowed"),
    "decorator": (HEAD + "@pyo.value\ndef build(p, c):\n    return None\n",
                  "line 5: the decorator 'pyo.value' is not allowed"),
    "decorator running a command": (
        HEAD + "@(lambda f: (np.f2py.os.system('touch {m}'), f)[1])\ndef build(p, c):\n    return None\n",
        "line 5: the decorator 'lambda' is not allowed"),
    "default argument": (HEAD + "def build(p, c, m=np.f2py.os.system('touch {m}')):\n    return None\n",
                         "line 5: the attribute 'f2py' of 'numpy' is not allowed"),
    "called default": (HEAD + "def build(p, c, m=pyo.ConcreteModel()):\n    return m\n",
                       "line 5: calls in default arguments are not allowed"),
    "annotation": (HEAD + "def build(p, c) -> np.f2py.os.system('touch {m}'):\n    return None\n",
                   "line 5: the attribute 'f2py' of 'numpy' is not allowed"),
    "called annotation": (HEAD + "def build(p: pyo.ConcreteModel(), c):\n    return None\n",
                          "line 5: calls in annotations are not allowed"),
}


def hostile_builders(marker):
    """Name -> (a reply's builder that writes marker if it runs, the reason the check gives)."""
    body_of = "def build(p, c):\n    {}\n    return pyo.ConcreteModel()\n".format
    sources = {name: (HEAD + body_of(body), "line 6: " + reason) for name, (body, reason) in HOSTILE.items()}
    sources.update(DEFINITION_TIME)
    return {name: (source.replace("{m}", str(marker)).replace("{{", "{").replace("}}", "}"), reason)
            for name, (source, reason) in sources.items()}
