"""What the tests of the two Pyomo model bridges share: a scripted core
model, dyadic clause weights, the literal term-by-term objective to compare
with, and the auxiliary binaries that a fine-tuning step adds to a blank
model."""

import numpy as np
import pyomo.environ as pyo
import pytest

from conftest import FORWARDED

KEY = "bridge-account-key-5d2e9b71"
SUPPORT = "support@tovarin.invalid"
CREATING_FAILED = f"Creating a Pyomo model failed. Please contact {SUPPORT}"
LOADING_FAILED = f"Loading failed. Please contact {SUPPORT}"
PYOMO_MISSING = "The module pyomo.environ was not found. Install it using: pip install pyomo"
AUX = "__tovarin_aux_binary_var_"


def is_fresh_sentinel(e):
    """The forwarding sentinel, raised afresh by a guard."""
    return (type(e) is Exception and e.args == FORWARDED and e.__cause__ is None
            and e.__suppress_context__)


def dyadic(rng, count, signed=True):
    """Multiples of 1/256 below 10 as float32: every partial sum of a few
    thousand of them is exact in float64, so values compare with ==."""
    low = -2559 if signed else 0
    return (rng.integers(low, 2560, size=count) / 256).astype(np.float32)


def term_by_term_objective(variables, Q, weights, x_mask):
    """The objective written literally over the element variables (indexed
    by element): one product term per kept clause, subtracted in row order."""
    expr = 0
    for i, row in enumerate(np.asarray(Q)):
        factors = []
        for literal in row:
            j = abs(int(literal)) - 1
            if x_mask[j] == 0:
                break
            b = variables[j]
            factors.append(1 - b if literal > 0 else b)
        else:
            expr -= float(weights[i]) * factors[0] * factors[1]
    return expr


def clause_value(Q, weights, x_mask, bits):
    """The same function on plain numbers."""
    total = 0.0
    for i, row in enumerate(np.asarray(Q)):
        factors = []
        for literal in row:
            j = abs(int(literal)) - 1
            if x_mask[j] == 0:
                break
            factors.append(1 - bits[j] if literal > 0 else bits[j])
        else:
            total -= float(weights[i]) * factors[0] * factors[1]
    return total


def expansion(Q, weights, x_mask, n):
    """The constant, linear and quadratic coefficients of the clause
    objective, expanded with numpy; zero coefficients left out."""
    constant, linear, quadratic = 0.0, np.zeros(n), np.zeros((n, n))
    for row, w in zip(np.asarray(Q), np.asarray(weights, dtype=np.float64)):
        bits = [abs(int(l)) - 1 for l in row]
        if any(x_mask[b] == 0 for b in bits):
            continue
        # f = s + t * b: (1 - b) for a positive literal, b for a negative one.
        (s1, t1), (s2, t2) = [(1.0, -1.0) if l > 0 else (0.0, 1.0) for l in row]
        a, b = bits
        constant -= w * s1 * s2
        linear[a] -= w * t1 * s2
        linear[b] -= w * s1 * t2
        if a == b:
            linear[a] -= w * t1 * t2
        else:
            quadratic[min(a, b), max(a, b)] -= w * t1 * t2
    lin = {i: c for i, c in enumerate(linear) if c != 0}
    quad = {(int(i), int(j)): quadratic[i, j] for i, j in zip(*np.nonzero(quadratic))}
    return constant, lin, quad


class Log(list):
    """One call log shared by a scripted core and its parts."""


class Layout:
    """The flat layout of a scripted core: a fixed mask and type list, the
    instance vector p["v"], solutions given back as {"x": flat}."""

    def __init__(self, log, mask, types):
        self.log, self.mask, self.types = log, np.asarray(mask, dtype=float), list(types)

    def linearize_p(self, p):
        self.log.append(("linearize_p", p))
        v = np.asarray(p["v"], dtype=float)
        return v, np.ones_like(v)

    def get_x_mask(self, p, c, objective):
        self.log.append(("get_x_mask", p, c, objective))
        return self.mask.copy()

    def get_variable_types(self):
        self.log.append(("get_variable_types",))
        return list(self.types)

    def delinearize_x(self, flat, x_mask):
        self.log.append(("delinearize_x", flat, x_mask))
        return {"x": np.array(flat)}


class ScriptedProposal:
    def __init__(self, log, candidates):
        self.log, self.candidates = log, candidates

    def predict(self, p_lin, full):
        self.log.append(("proposal", p_lin, full))
        return self.candidates


class ScriptedClauses:
    def __init__(self, Q, cycles):
        self.Q, self.num_reasoning_cycles = Q, cycles


class FakeCore:
    """A core model whose predict gives fixed clause weights; the layout is a
    scripted one or, when given, a real compiled linearizer."""

    def __init__(self, Q, weights, mask=None, types=None, cycles=2, binary_only=True, candidates=None,
                 linearizer=None):
        self.log = Log()
        n = int(np.max(np.abs(Q))) if len(Q) else 0
        mask = np.ones(n) if mask is None else mask
        types = [0] * len(mask) if types is None else types
        self.tovarinModel = ScriptedClauses(Q, cycles)
        self.weights = weights
        self.dataset_linearizer = Layout(self.log, mask, types) if linearizer is None else linearizer
        self.dataset_linearizer_full = object()
        self.binary_only = binary_only
        self.proposal_net = ScriptedProposal(self.log, candidates)

    def predict(self, objective, p, c, just_weights=False):
        self.log.append(("predict", objective, p, c, just_weights))
        if isinstance(self.weights, BaseException):
            raise self.weights
        return self.weights

    def names(self):
        return [entry[0] for entry in self.log]


def set_bits(m, bits):
    for i, b in enumerate(bits):
        m.binary_aux[i].set_value(b, skip_validation=True)


def add_aux_binaries(m, p, c, core, objective, r):
    """What a fine-tuning step promises the blank model's read-back: one
    plain binary "__tovarin_aux_binary_var_<i>" per present element of type
    1 to 3, and the linear objective sum r_i * bit_i over those and the
    binaries' own variables, in place of the constant one."""
    lin = core.dataset_linearizer
    mask = lin.get_x_mask(p, c, objective)
    types = lin.get_variable_types()
    own = lin.get_pyomo_vars(m, mask)
    terms = []
    for i, t in enumerate(types):
        if mask[i] == 0:
            continue
        if t in (1, 2, 3):
            var = pyo.Var(domain=pyo.Binary)
            m.add_component(AUX + str(i), var)
        else:
            var = own[i]
        terms.append(float(r[i]) * var)
    m.del_component("obj")
    m.obj = pyo.Objective(expr=sum(terms), sense=pyo.maximize)
    return np.array([1 if (mask[i] != 0 and r[i] > 0) else 0 for i in range(len(types))])


def chosen(core, p, c, objective, bits):
    """The solution dict that the bits choose through the core's proposal
    network (or the bits themselves for a binary-only core)."""
    lin = core.dataset_linearizer
    mask = lin.get_x_mask(p, c, objective)
    if core.binary_only:
        flat = np.asarray(bits, dtype=np.int64)
    else:
        candidates = core.proposal_net.predict(lin.linearize_p(p)[0], core.dataset_linearizer_full)
        flat = np.array([candidates[i][b] for i, b in enumerate(bits)])
    return lin.delinearize_x(flat, mask)


def same_solution(a, b):
    return a.keys() == b.keys() and all(np.array_equal(np.asarray(a[k]), np.asarray(b[k])) for k in a)


@pytest.fixture
def record_error_log(monkeypatch):
    """Records error_log calls of the given modules."""
    calls = []

    def install(*modules):
        for module in modules:
            monkeypatch.setattr(module, "error_log", lambda key, text: calls.append((key, text)))
        return calls

    return install
