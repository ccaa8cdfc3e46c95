import numpy as np
import pytest

from tovarin.utils.utils import get_value, helper_function1


def reference(x, mask, weights, output_type, nc, k, clauses):
    """The valuation written out with numpy: minus the weights of the present
    false clauses, subtracted one by one in clause order."""
    x = np.asarray(x, dtype=float)
    mask = np.asarray(mask, dtype=float)
    if output_type == "binary":
        bits, bit_mask = np.rint(x), mask
    else:
        bits = np.zeros(len(x) * nc)
        for e, v in enumerate(x):
            if mask[e]:
                bits[e * nc + int(v)] = 1
        bit_mask = np.repeat(mask, nc)
    false = (2 * bits - 1) @ clauses == -k
    present = bit_mask @ np.abs(clauses) == k
    value = 0.0
    for i in np.flatnonzero(false & present):
        value -= weights[i]
    return value


CASES = [
    # output_type, nc, k, x, mask
    ("binary", 2, 2, [1, 0, 1, 1, 0, 0, 1], [1, 1, 1, 1, 1, 1, 1]),
    ("binary", 2, 3, [1, 0, 7, 1, 0.0, 0, 1], [1, 1, 0, 1, 1, 0, 1]),  # an absent 7 is ignored
    ("binary", 2, 1, [0.2, 0.9, 1, 0], [1, 1, 1, 1]),  # rounded to bits
    ("categorical", 3, 2, [0, 2, 1, 1], [1, 1, 1, 1]),
    ("categorical", 4, 2, [3, 0, 9, 2], [1, 1, 0, 1]),
    ("categorical", 2, 3, [1, 0, 1, 1], [0, 1, 1, 1]),
]


@pytest.mark.parametrize("output_type, nc, k, x, mask", CASES)
@pytest.mark.parametrize("alpha", [0.0, 5.0])
def test_matches_the_numpy_reference(output_type, nc, k, x, mask, alpha):
    n = len(x) * (1 if output_type == "binary" else nc)
    clauses = helper_function1(n, k)
    weights = np.random.default_rng(len(x) + k).random(clauses.shape[1]).astype(np.float32)
    value, pyomo_value = get_value(np.array(x, dtype=float), np.array(mask), weights, output_type, nc, k, clauses,
                                   alpha)
    assert type(value) is float and type(pyomo_value) is float
    expected = reference(x, mask, weights.astype(float), output_type, nc, k, clauses)
    assert value == pyomo_value == expected
    assert value < 0


def test_other_clause_matrix_dtypes_give_the_same_value():
    clauses = helper_function1(5, 2)
    weights = np.linspace(0.1, 1.0, clauses.shape[1])
    x, mask = np.array([1, 0, 0, 1, 1]), np.array([1, 1, 0, 1, 1])
    values = {get_value(x, mask, weights, "binary", 2, 2, clauses.astype(t))[0] for t in ("int8", "float32", "int64")}
    values.add(get_value(x, mask, weights, "binary", 2, 2, np.asfortranarray(clauses))[0])
    assert len(values) == 1


def test_no_false_clause_is_worth_zero():
    clauses = helper_function1(3, 2)
    assert get_value(np.zeros(3), np.zeros(3), np.ones(12), "binary", 2, 2, clauses) == (0.0, 0.0)


def arguments(**changes):
    base = dict(
        x=np.array([1.0, 0.0, 1.0]),
        x_mask=np.ones(3),
        weights=np.ones(12),
        output_type="binary",
        num_categories=2,
        k=2,
        all_clauses=helper_function1(3, 2),
    )
    base.update(changes)
    return base


@pytest.mark.parametrize(
    "changes, error, words",
    [
        (dict(x_mask=np.ones(4)), ValueError, "'x_mask' must have the length of 'x'"),
        (dict(x=np.ones((3, 1))), ValueError, "'x' must be 1-D"),
        (dict(x=np.array(["a", "b", "c"])), TypeError, "'x' must hold numbers"),
        (dict(weights=np.ones(11)), ValueError, "'all_clauses' must have shape (3, 11)"),
        (dict(all_clauses=helper_function1(3, 2)[:, :11]), ValueError, "'all_clauses' must have shape (3, 12)"),
        (dict(all_clauses=helper_function1(3, 2).astype(float) * 2), ValueError, "only -1, 0 and +1"),
        (dict(all_clauses=np.full((3, 12), 2, dtype=np.int8)), ValueError, "only -1, 0 and +1"),
        (dict(all_clauses=np.full((3, 12), 256, dtype=np.int64)), ValueError, "only -1, 0 and +1"),
        (dict(x=np.array([1.0, 2.0, 0.0])), ValueError, "'x' must be 0 or 1 where 'x_mask' is set"),
        (dict(x=np.array([1.0, np.nan, 0.0])), ValueError, "'x' must be 0 or 1"),
        (dict(output_type=None), TypeError, "'output_type' must be a str"),
        (dict(k=0), ValueError, "'k' must be >= 1"),
        (dict(k=2.0), TypeError, "'k' must be an integer"),
        (
            dict(output_type="categorical", num_categories=3, x=np.array([0.0, 3.0]), x_mask=np.ones(2),
                 weights=np.ones(60), all_clauses=helper_function1(6, 2)),
            ValueError, "category indices in [0, 3)",
        ),
        (
            dict(output_type="categorical", num_categories=3, x=np.array([0.0, 1.5]), x_mask=np.ones(2),
                 weights=np.ones(60), all_clauses=helper_function1(6, 2)),
            ValueError, "category indices",
        ),
        (dict(output_type="categorical", num_categories=0), ValueError, "'num_categories' must be >= 1"),
    ],
)
def test_refusals_name_the_argument_and_change_nothing(changes, error, words):
    given = arguments(**changes)
    before = {name: value.copy() for name, value in given.items() if isinstance(value, np.ndarray)}
    with pytest.raises(error) as caught:
        get_value(**given)
    assert words in str(caught.value)
    for name, value in before.items():
        assert given[name].tobytes() == value.tobytes()
