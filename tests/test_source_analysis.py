import ast
import os
import os.path
import types

import pytest

from tovarin.optimization import SourceText
from tovarin.optimization.SourceText import (_gather_import_lines, _import_line_referenced, _is_inlined_import,
                                             _is_local_callable, _resolve_attr_chain, _split_attribute)

USED = {"np", "clip", "x", "math", "b"}


@pytest.mark.parametrize(
    "line, expected",
    [
        ("import numpy as np", True),
        ("import os, math", True),
        ("from utils import clip", True),
        ("from x.y import z", True),
        ("from m import (a, b)", True),
        ("from m import (\n    a,\n    b,\n)", True),
        ("from m import a, \\\n    b", True),
        ("from . import x", True),
        ("import a as b, c", True),
        ("x = 1", True),
        ("import numpy", False),
        ("import os.path", False),
        ("", False),
        ("from m import (a, c)", False),
    ],
)
def test_import_line_referenced(line, expected):
    assert _import_line_referenced(line, set(USED)) is expected


@pytest.mark.parametrize("line", ["from m import(a)", "from m", "from"])
def test_import_line_referenced_without_import_section(line):
    with pytest.raises(IndexError):
        _import_line_referenced(line, set(USED))


@pytest.mark.parametrize(
    "line, expected",
    [
        ("import helpers", True),
        ("import helpers as h", True),
        ("import helpers.sub, os", True),
        ("import helpers, os", True),
        ("from helpers import f", True),
        ("from helpers.sub import f", True),
        ("import helpersx", False),
        ("from helpersx import f", False),
        ("import os, helpers", False),
        ("from . import x", False),
        ("from .m import f", False),
        ("Import helpers", False),
    ],
)
def test_is_inlined_import(line, expected):
    assert _is_inlined_import(line, {"helpers"}) is expected


def test_gather_import_lines():
    src = (
        "import a; import b\n"
        "import c  # the c\n"
        "if True:\n"
        "    import d\n"
        "try:\n"
        "    import e\n"
        "except ImportError:\n"
        "    pass\n"
        "from f import (\n"
        "    g,\n"
        "    h)\n"
        "def k():\n"
        "    import m\n"
    )
    assert _gather_import_lines(src) == {"import a; import b", "import c  # the c", "from f import (\n    g,\n    h)"}
    assert _gather_import_lines("") == set()


def test_gather_import_lines_of_bad_source():
    with pytest.raises(SyntaxError):
        _gather_import_lines("import (")


def expression(text):
    return ast.parse(text, mode="eval").body


def test_split_attribute():
    chain = expression("a.b.c")
    root, attrs = _split_attribute(chain)
    assert root is chain.value.value and attrs == ["b", "c"]
    assert _split_attribute(expression("f().x")) == (None, ["x"])
    name = expression("a")
    assert _split_attribute(name) == (name, [])
    assert _split_attribute(attr_node=name)[0] is name


class Hook(types.ModuleType):
    def __getattr__(self, name):
        raise LookupError(name)


@pytest.mark.parametrize(
    "root, attrs, expected",
    [
        (os, ["path", "join"], os.path.join),
        (os, ["path", "no_such_name"], None),
        (types.SimpleNamespace(v=None), ["v"], None),
        (types.SimpleNamespace(v=None), ["v", "w"], None),
        (os, [], os),
    ],
)
def test_resolve_attr_chain(root, attrs, expected):
    assert _resolve_attr_chain(root, attrs) is expected


def test_resolve_attr_chain_passes_other_errors_on():
    with pytest.raises(LookupError, match="missing"):
        _resolve_attr_chain(Hook("hooked"), ["missing"])


class Local:
    pass


def local_function():
    pass


def test_is_local_callable():
    here = __import__(__name__)
    assert _is_local_callable(local_function, here) is True
    assert _is_local_callable(Local, module=here) is True
    assert _is_local_callable(local_function, types.ModuleType(__name__)) is False
    assert _is_local_callable(len, __import__("builtins")) is False
    assert _is_local_callable(Local(), here) is False


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _gather_import_lines(None), "Argument 'module_src' has incorrect type (expected str, got NoneType)"),
        (lambda: _gather_import_lines(Text("import a")), "Argument 'module_src' has incorrect type (expected str, got Text)"),
        (lambda: _is_inlined_import(Text("import a"), {"a"}), "Argument 'import_line' has incorrect type (expected str, got Text)"),
        (lambda: _is_inlined_import("import a", frozenset({"a"})),
         "Argument 'inlined_roots' has incorrect type (expected set, got frozenset)"),
        (lambda: _import_line_referenced(None, set()), "Argument 'import_line' has incorrect type (expected str, got NoneType)"),
        (lambda: _import_line_referenced("import a", ["a"]), "Argument 'used_names' has incorrect type (expected set, got list)"),
        (lambda: _import_line_referenced(5, ["a"]), "Argument 'import_line' has incorrect type (expected str, got int)"),
        (lambda: _resolve_attr_chain(os, ("path",)), "Argument 'attrs' has incorrect type (expected list, got tuple)"),
    ],
)
def test_exact_argument_types(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: _is_inlined_import("import a"),
        lambda: _import_line_referenced("import a", set(), set()),
        lambda: _split_attribute(),
        lambda: _resolve_attr_chain(os),
        lambda: _is_local_callable(len),
        lambda: _gather_import_lines("", module_src=""),
    ],
)
def test_argument_count(call):
    with pytest.raises(TypeError):
        call()


def test_docstrings():
    assert _is_local_callable.__doc__ == "Return *True* if *obj* is a function or class defined in *module*."
    assert _gather_import_lines.__doc__ == "Return a set of *import* / *from* lines (dedented) in *module_src*."
    for helper in (_split_attribute, _resolve_attr_chain, _is_inlined_import, _import_line_referenced):
        assert helper.__doc__ is None
    assert "stand-alone source string" in SourceText.one_file.__doc__
    assert "exec" in SourceText.one_file.__doc__
