import sys

import pytest

from tovarin.optimization.ModelBridge import get_sense

NESTED = """\
m.o = {outer}


def build(p, c):
    m.o2 = {inner}
"""


@pytest.mark.parametrize(
    "code",
    [
        "",
        "x = 1",
        "m.o = pyo.Objective(expr=e)",
        "m.o = Objective(expr, maximize)",
        "m.o = MyObjective(sense=maximize)",
        "m.o = Objective_x(sense=maximize)",
    ],
)
def test_no_recognised_sense_is_false(code):
    assert get_sense(code) is False


@pytest.mark.parametrize(
    "outer, inner, expected",
    [
        ("Objective(sense=maximize)", "pyo.Objective(sense=pyo.minimize)", True),
        ("Objective(sense=minimize)", "pyo.Objective(sense=pyo.maximize)", False),
    ],
)
def test_the_shallower_call_decides(outer, inner, expected):
    assert get_sense(NESTED.format(outer=outer, inner=inner)) is expected


def test_an_unrecognised_sense_is_passed_over():
    assert get_sense("m.a = pyo.Objective(expr=e, sense=s)\nm.b = pyo.Objective(expr=e, sense=pyo.maximize)") is True


@pytest.mark.parametrize(
    "call",
    [
        'Objective(sense="maximize")',
        "Objective(sense=maximize)",
        "pyo.Objective(sense=pyo.maximize)",
        "pyomo.environ.Objective(sense=pyomo.environ.maximize)",
        "Objective(sense=SomeEnum.maximize)",
        "m.Objective(sense=maximize)",
        "Objective(sense=maximize, expr=e, name='o')",
        "Objective(expr=e, name='o', sense=maximize)",
        "Objective(expr=e, **kw, sense=maximize)",
        "Objective(sense=pyo.minimize if f else pyo.maximize)",
    ],
)
def test_maximise_forms(call):
    assert get_sense(f"m.o = {call}") is True
    assert get_sense(f"m.o = {call.replace('maximize', 'minimize')}") is False


@pytest.mark.parametrize(
    "value, expected",
    [("-1", True), ("1", False), ("True", False), ("None", False), ("1.0", False), ('b"maximize"', False),
     ("-2", False), ("maximize if f else minimize", False)],
)
def test_sense_values_other_than_names(value, expected):
    assert get_sense(f"m.o = Objective(expr=e, sense={value})") is expected


@pytest.mark.parametrize("value", ["True", "None", "-2", "1.0"])
def test_a_passed_over_value_lets_a_later_call_decide(value):
    assert get_sense(f"a = Objective(sense={value})\nb = Objective(sense=maximize)") is True


def test_nothing_of_the_text_runs(tmp_path):
    marker = tmp_path / "touched"
    code = (
        "raise SystemExit(3)\n"
        "import no_such_module_anywhere\n"
        f"open({str(marker)!r}, 'w').write('x')\n"
        "m.o = pyo.Objective(sense=pyo.maximize)\n"
    )
    assert get_sense(code) is True
    assert not marker.exists() and "no_such_module_anywhere" not in sys.modules


def test_what_the_parser_refuses():
    with pytest.raises(IndentationError):
        get_sense("  x = 1")
    with pytest.raises(TypeError):
        get_sense(5)
    with pytest.raises(TypeError):
        get_sense()


def test_bytes_and_keyword():
    code = "m.o = pyo.Objective(expr=e, sense=pyo.maximize)"
    assert get_sense(code.encode()) is get_sense(pyomo_code=code) is True
