import copy
import math
import pickle

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest

from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars, Linearizer

FIELDS = ["linearizer_P", "linearizer_X", "p_vars_finetuning", "minimum_bounds", "maximum_bounds",
          "minimum_bounds_empirical", "maximum_bounds_empirical", "variable_types"]
BOUND_LISTS = ["minimum_bounds", "maximum_bounds", "minimum_bounds_empirical", "maximum_bounds_empirical",
               "variable_types"]


def binary_y_integer_z(d, p):
    d.add_binary_vars("y", p["n"])
    d.add_integer_vars("z", (2, 2), 0, 9)


class Objective:
    """Declares the variables of each instance through `declare` and records
    every call."""

    def __init__(self, declare=binary_y_integer_z):
        self.declare = declare
        self.calls = []

    def get_decision_vars(self, p, c):
        self.calls.append((p, c))
        d = DecisionVars()
        self.declare(d, p)
        return d


def P_default():
    return pd.DataFrame({"n": [3, 5], "w": [0.5, 1.5]})


def X_default():
    return pd.DataFrame({"y": [np.array([1, 0, 1]), np.array([0, 1, 1, 0, 1])],
                         "z": [np.arange(4).reshape(2, 2), np.full((2, 2), 8)]})


def compiled(objective=None, c=None, P=None, X=None, selection=None):
    dl = Dataset_Linearizer()
    result = dl.compile(objective or Objective(), {} if c is None else c, P_default() if P is None else P,
                        X_default() if X is None else X, selection)
    return dl, result


def snapshot(dl):
    return {name: getattr(dl, name) for name in FIELDS}


def assert_unchanged(dl, before):
    assert all(getattr(dl, name) is value for name, value in before.items())


# --- the object -------------------------------------------------------------------------------


def test_class_is_a_plain_class_with_fields_in_order():
    assert Dataset_Linearizer.__bases__ == (object,)
    assert Dataset_Linearizer.__module__ == "tovarin.optimization.Bounds"
    dl = Dataset_Linearizer()
    assert list(vars(dl)) == FIELDS
    assert dl.p_vars_finetuning == [] and [getattr(dl, f"get_{name}")() for name in BOUND_LISTS] == [None] * 5


def test_getters_hand_out_the_stored_lists():
    dl, _ = compiled()
    for name in BOUND_LISTS:
        assert getattr(dl, f"get_{name}")() is getattr(dl, name)


def test_owned_linearizers_are_of_the_exported_class():
    dl, _ = compiled()
    assert type(dl.linearizer_P) is Linearizer and type(dl.linearizer_X) is Linearizer


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda dl: pickle.loads(pickle.dumps(dl))],
                         ids=["deepcopy", "pickle"])
def test_copies_keep_layouts_and_lists(duplicate):
    dl, _ = compiled()
    other = duplicate(dl)
    for name in BOUND_LISTS + ["p_vars_finetuning"]:
        assert getattr(other, name) == getattr(dl, name)
    assert other.linearizer_X.var_names == dl.linearizer_X.var_names
    assert other.to_string() == dl.to_string()


# --- checks before any change -----------------------------------------------------------------


def missing_b_and_a(d, p):
    d.add_binary_vars("b", 1)
    d.add_binary_vars("a", 1)


CHECKS = [
    (dict(c=[1]), "'c' must be a dict"),
    (dict(P={"n": [3]}), "'P' must be a pandas DataFrame"),
    (dict(X={"y": [1]}), "'X' must be a pandas DataFrame"),
    (dict(c=[1], P={"n": [3]}), "'c' must be a dict"),
    (dict(objective=Objective(missing_b_and_a)), "Column(s) missing from X: a, b"),
    (dict(selection={"n"}), "'p_vars_finetuning' must be a list of strings"),
    (dict(selection=[1]), "'p_vars_finetuning' must be a list of strings"),
    (dict(selection=["q"]), "All p_vars_finetuning must be columns in P"),
]


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "compiled"])
@pytest.mark.parametrize("arguments, message", CHECKS)
def test_failed_check_changes_nothing(reported, fresh, arguments, message):
    dl = Dataset_Linearizer() if fresh else compiled()[0]
    before = snapshot(dl)
    given = dict(objective=Objective(), c={}, P=P_default(), X=X_default(), selection=None) | arguments
    with reported(message):
        dl.compile(given["objective"], given["c"], given["P"], given["X"], p_vars_finetuning=given["selection"])
    assert_unchanged(dl, before)


def test_empty_instance_table_fails_before_asking_the_objective():
    dl, _ = compiled()
    before = snapshot(dl)
    objective = Objective()
    with pytest.raises(IndexError):
        dl.compile(objective, {}, pd.DataFrame({"n": []}), X_default())
    assert objective.calls == []
    assert_unchanged(dl, before)


# --- selection and narrowing ------------------------------------------------------------------


@pytest.mark.parametrize("selection, expected", [
    (None, ["n", "w"]), ([], ["n", "w"]), ("w", ["w"]), (("w", "n"), ["w", "n"]), ((), []),
])
def test_selection_of_instance_columns(selection, expected):
    dl, (P_lin, P_mask, _, _) = compiled(selection=selection)
    assert dl.p_vars_finetuning == expected and type(dl.p_vars_finetuning) is list
    assert dl.p_vars_finetuning is not selection
    assert dl.linearizer_P.columns == expected and P_lin.shape == P_mask.shape == (2, len(expected))


def test_extra_and_reordered_solution_columns_give_the_same_matrix():
    _, (_, _, X_lin, X_mask) = compiled()
    _, (_, _, X_lin2, X_mask2) = compiled(X=X_default()[["z", "y"]].assign(extra=[1, 2]))
    np.testing.assert_array_equal(X_lin, X_lin2)
    np.testing.assert_array_equal(X_mask, X_mask2)


def test_compile_returns_the_matrices_of_both_linearizers():
    dl, (P_lin, P_mask, X_lin, X_mask) = compiled()
    assert P_lin.tolist() == [[3.0, 0.5], [5.0, 1.5]] and P_mask.tolist() == [[1, 1], [1, 1]]
    assert X_lin.shape == (2, 9) and X_lin.dtype == np.float64 and X_mask.dtype == np.dtype(int)
    assert X_mask[0].tolist() == [1, 1, 1, 0, 0, 1, 1, 1, 1]
    assert dl.linearizer_X.columns == ["y", "z"]


# --- the objective ----------------------------------------------------------------------------


def test_objective_is_asked_once_more_than_there_are_rows():
    c = {"k": 1}
    objective = Objective()
    compiled(objective, c=c)
    assert [p["n"] for p, _ in objective.calls] == [3, 3, 5]
    assert all(given is c for _, given in objective.calls)
    assert objective.calls[0][0] is not objective.calls[1][0]


@pytest.mark.parametrize("other, types", [
    ([7, 8], [int, int]),
    ([0.5, 1.5], [int, float]),
    ([np.zeros(2), np.ones(2)], [int, np.ndarray]),
    ([True, False], [int, bool]),
], ids=["all int", "int and float", "int and array", "bool"])
def test_each_instance_value_keeps_its_columns_type(other, types):
    P = pd.DataFrame({"n": [3, 5], "o": other})
    objective = Objective()
    compiled(objective, P=P)
    for p, _ in objective.calls:
        assert list(p) == ["n", "o"] and [type(p["n"]), type(p["o"])] == types
    if types[1] is np.ndarray:
        assert objective.calls[2][0]["o"] is P["o"].iloc[1]


def declared_differently(change):
    def declare(d, p):
        if p["n"] == 5:
            change(d)
        else:
            binary_y_integer_z(d, p)

    return declare


@pytest.mark.parametrize("change, message", [
    (lambda d: (d.add_integer_vars("z", (2, 2), 0, 9), d.add_binary_vars("y", 5)),
     "All problem instances must define the same decision variables"),
    (lambda d: (d.add_integer_vars("y", 5, 0, 1), d.add_integer_vars("z", (2, 2), 0, 9)),
     "Bounds/type mismatch for variable 'y'"),
    (lambda d: (d.add_binary_vars("y", 5), d.add_integer_vars("z", (2, 2), 0, 8)),
     "Bounds/type mismatch for variable 'z'"),
], ids=["names", "type", "bounds"])
def test_instances_must_agree_on_their_variables(reported, change, message):
    with reported(message):
        compiled(Objective(declared_differently(change)))


def test_equal_bounds_of_other_types_agree():
    def declare(d, p):
        d.add_continuous_vars("v", 1, 0 if p["n"] == 3 else 0.0, 1)

    dl, _ = compiled(Objective(declare), X=pd.DataFrame({"v": [0.5, 0.5]}))
    assert dl.minimum_bounds == [0] and type(dl.minimum_bounds[0]) is int


# --- widths -----------------------------------------------------------------------------------


def test_largest_count_over_instances_sets_the_width():
    dl, _ = compiled()
    assert dl.minimum_bounds == [0] * 5 + [0] * 4 and dl.maximum_bounds == [1] * 5 + [9] * 4
    assert dl.variable_types == [0] * 5 + [1] * 4
    assert all(len(getattr(dl, name)) == 9 for name in BOUND_LISTS)


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "compiled"])
def test_shapes_that_pad_wider_than_they_count_are_refused(reported, fresh):
    def declare(d, p):
        d.add_continuous_vars("m", (2, 3) if p["n"] == 3 else (3, 2), 0, 1)

    dl = Dataset_Linearizer() if fresh else compiled()[0]
    old_empirical = (dl.minimum_bounds_empirical, dl.maximum_bounds_empirical)
    X = pd.DataFrame({"m": [np.zeros((2, 3)), np.zeros((3, 2))]})
    with reported("Bounds length does not match X_lin width"):
        dl.compile(Objective(declare), {}, P_default(), X)
    assert dl.minimum_bounds == [0] * 6 and dl.maximum_bounds == [1] * 6 and dl.variable_types == [2] * 6
    assert dl.linearizer_X.total_length == 9
    assert (dl.minimum_bounds_empirical, dl.maximum_bounds_empirical) == old_empirical
    assert dl.minimum_bounds_empirical is old_empirical[0]


# --- empirical bounds -------------------------------------------------------------------------


def widened(lo, hi):
    lo, hi = np.float64(lo), np.float64(hi)
    return lo - 0.1 * abs(lo), hi + 0.1 * abs(hi)


def scalar_variables(d, p):
    d.add_continuous_vars("a", 1, 0, 10)
    d.add_continuous_vars("b", 1, -10, 10)
    d.add_continuous_vars("c", 1, 0, 10)
    d.add_binary_vars("d", 1)
    d.add_integer_vars("e", 1, 0, 9)
    d.add_continuous_vars("f", 1, float("-inf"), float("inf"))


def test_observed_ranges_widen_inside_the_declared_bounds():
    X = pd.DataFrame({"a": [2.0, 8.0], "b": [-5.0, -1.0], "c": [9.5, 3.0], "d": [0, 1], "e": [0, 0],
                      "f": [2.0, 8.0]})
    dl, _ = compiled(Objective(scalar_variables), X=X)
    lows, highs = dl.minimum_bounds_empirical, dl.maximum_bounds_empirical
    expected_lows = [widened(2, 8)[0], widened(-5, -1)[0], widened(3, 9.5)[0], np.float64(0.0), np.float64(0.0),
                     widened(2, 8)[0]]
    expected_highs = [widened(2, 8)[1], widened(-5, -1)[1], 10, 1, np.float64(0.0), widened(2, 8)[1]]
    assert lows == expected_lows and highs == expected_highs
    assert [type(v) for v in lows] == [np.float64] * 6
    assert [type(v) for v in highs] == [np.float64, np.float64, int, int, np.float64, np.float64]
    assert lows[:2] == pytest.approx([1.8, -5.5]) and highs[:2] == pytest.approx([8.8, -0.9])
    assert highs[2] is dl.maximum_bounds[2]


def test_element_in_no_row_keeps_its_declared_objects():
    big = 2**70

    def declare(d, p):
        d.add_integer_vars("m", (2, 2), -big, big)

    X = pd.DataFrame({"m": [np.ones((1, 2)), np.ones((2, 1))]})
    dl, (_, _, _, X_mask) = compiled(Objective(declare), X=X)
    assert X_mask[:, 3].tolist() == [0, 0]
    assert dl.minimum_bounds_empirical[3] is dl.minimum_bounds[3]
    assert dl.maximum_bounds_empirical[3] is dl.maximum_bounds[3]
    assert dl.minimum_bounds_empirical[0] == widened(1, 1)[0]


def test_nan_among_present_values_makes_both_ends_nan():
    def declare(d, p):
        d.add_continuous_vars("v", 1, 0, 10)

    dl, _ = compiled(Objective(declare), X=pd.DataFrame({"v": [np.nan, 3.0]}))
    assert math.isnan(dl.minimum_bounds_empirical[0]) and math.isnan(dl.maximum_bounds_empirical[0])


# --- single rows ------------------------------------------------------------------------------


def test_instance_rows_use_the_selection_only():
    dl, _ = compiled(selection=["w"])
    reference = dl.linearize_p({"w": 2.5})
    for p in ({"n": 9, "w": 2.5}, pd.Series({"n": 9, "w": 2.5})):
        got = dl.linearize_p(p=p)
        assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(got, reference))
    assert dl.delinearize_p(*reference) == {"w": 2.5}


def test_instance_row_needs_the_selected_keys(reported):
    dl, _ = compiled()
    with pytest.raises(KeyError, match="w"):
        dl.linearize_p({"n": 3})
    with reported("'p' must be dict or Series, got <class 'list'>"):
        dl.linearize_p([3, 0.5])


def test_solutions_go_to_vectors_and_back():
    dl, _ = compiled()
    x = {"y": np.array([1, 1, 0]), "z": np.arange(4).reshape(2, 2)}
    back = dl.delinearize_x(*dl.linearize_x(x))
    assert back["y"].tolist() == [1.0, 1.0, 0.0] and back["z"].tolist() == [[0.0, 1.0], [2.0, 3.0]]


def test_pyomo_lookup_is_passed_on_to_the_solution_linearizer():
    dl, _ = compiled()
    m = pyo.ConcreteModel()
    m.y = pyo.Var(range(5))
    m.z = pyo.Var(range(2), range(2))
    found = dl.get_pyomo_vars(m=m, x_mask=np.array([1, 0, 0, 0, 1, 0, 0, 0, 1]))
    assert found[0] is m.y[0] and found[4] is m.y[4] and found[8] is m.z[1, 1]
    assert found.count(None) == 6


# --- solution mask of a new instance ----------------------------------------------------------


def test_mask_marks_the_instances_own_shape_inside_the_padding():
    def declare(d, p):
        d.add_binary_vars("y", p["n"])
        d.add_continuous_vars("z", (p["n"] - 1, p["n"] - 1), 0, 1)

    P = pd.DataFrame({"n": [4, 3]})
    X = pd.DataFrame({"y": [np.zeros(4), np.zeros(3)], "z": [np.zeros((3, 3)), np.zeros((2, 2))]})
    dl, _ = compiled(Objective(declare), P=P, X=X)
    mask = dl.get_x_mask({"n": 3}, {}, Objective(declare))
    assert mask.tolist() == [1, 1, 1, 0] + [1, 1, 0, 1, 1, 0, 0, 0, 0]


@pytest.mark.parametrize("lower, upper, integer", [
    (0.0, float("inf"), False), (float("-inf"), float("inf"), False), (0, 2**70, True),
], ids=["half-infinite", "infinite", "beyond int64"])
def test_mask_needs_no_draw_from_the_bounds(lower, upper, integer):
    def declare(d, p):
        add = d.add_integer_vars if integer else d.add_continuous_vars
        add("v", p["n"], lower, upper)

    P = pd.DataFrame({"n": [3, 5]})
    dl, _ = compiled(Objective(declare), P=P, X=pd.DataFrame({"v": [np.zeros(3), np.zeros(5)]}))
    objective = Objective(declare)
    p = pd.Series({"n": 3}, dtype=object)
    assert dl.get_x_mask(p=p, c={}, python_objective_function=objective).tolist() == [1, 1, 1, 0, 0]
    assert len(objective.calls) == 1 and objective.calls[0][0] is p


@pytest.mark.parametrize("shape, stored", [
    (1, [np.array([0.5]), np.array([0.2])]),
    ((1,), [0.5, 0.2]),
    (1, [np.array([[0.5]]), np.array([[0.2]])]),
], ids=["number declared, (1,) stored", "(1,) declared, numbers stored", "number declared, (1, 1) stored"])
def test_a_one_element_variable_takes_the_form_training_gave_it(shape, stored):
    def declare(d, p):
        d.add_binary_vars("b", 2)
        d.add_continuous_vars("s", shape, 0, 1)

    X = pd.DataFrame({"b": [np.array([1, 0]), np.array([0, 1])], "s": stored})
    dl, _ = compiled(Objective(declare), X=X)
    assert dl.get_x_mask({"n": 3}, {}, Objective(declare)).tolist() == [1, 1, 1]