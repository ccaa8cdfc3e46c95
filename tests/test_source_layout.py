"""The source tree keeps the layout docs/architecture.md maps: tools/check_layout.py
finds nothing out of place in it, and names each kind of break planted in a tiny
tree of its own."""

import pathlib
import subprocess
import sys

import pytest

from conftest import HANG_SECONDS

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check_layout.py"
sys.path.insert(0, str(CHECK.parent))
import check_layout  # noqa: E402

ONE = "src/tovarin/pkg/One.cpp"
TWO_PARTS = "src/tovarin/pkg/Two/parts.hpp"
PAGE = "docs/architecture.md"


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def add_line(root, rel, text):
    """Appends a line to a file (made when missing); its line number."""
    path = root / rel
    old = path.read_text(encoding="utf-8") if path.exists() else ""
    write(root, rel, old + text + "\n")
    return len((old + text).splitlines())


def replace_in(root, rel, old, new):
    path = root / rel
    text = path.read_text(encoding="utf-8")
    assert old in text
    path.write_text(text.replace(old, new, 1), encoding="utf-8")


def tiny_tree(root):
    """One piece in each room, every room including the first room below it;
    a one-file module and a folder module that use every piece; a kernel; and
    the page that maps them."""
    levels = check_layout.ROOM_LEVELS
    room_rows, file_rows = [], []
    for room, level in levels.items():
        below = [other for other, other_level in levels.items() if other_level < level][:1]
        write(root, f"src/bind/{room}/main.hpp",
              f"// Room bind/{room}: what belongs here.\n#pragma once\n#include \"bind/pch.hpp\"\n" +
              "".join(f'#include "bind/{other}/main.hpp"\n' for other in below))
        write(root, f"src/bind/{room}/main.cpp", f'#include "bind/{room}/main.hpp"\n#include "core/sums.hpp"\n')
        room_rows.append(f"| {level} | `bind/{room}/` | `main.hpp` | the {room} pieces |")
        file_rows.append(f"| `{room}/main.*` | the {room} piece |")
    uses = "".join(f'#include "bind/{room}/main.hpp"\n' for room in levels)
    write(root, "src/bind/pch.hpp", "#pragma once\n#include <pybind11/pybind11.h>\n")
    write(root, "src/core/pch.hpp", "#pragma once\n#include <vector>\n")
    write(root, "src/core/sums.hpp", "// Sums.\n#pragma once\n#include <span>\n")
    write(root, "src/core/sums.cpp", '#include "core/sums.hpp"\n')
    write(root, ONE, uses + '#include "core/sums.hpp"\n')
    write(root, "src/tovarin/pkg/Two/module.cpp", uses + '#include "tovarin/pkg/Two/parts.hpp"\n')
    write(root, TWO_PARTS, '#pragma once\n#include "bind/python/main.hpp"\n')
    write(root, PAGE, "\n".join([
        "# Map", "", "## The kit's rooms", "",
        "| level | room | main file | what lives there |", "|---|---|---|---|", *room_rows, "",
        "### Every kit file", "", "| file | what it gives |", "|---|---|", *file_rows, "",
        "## The kernels (`src/core/`)", "", "| concern | files |", "|---|---|",
        "| numbers | `sums` (sums), `pch.hpp` |", "", "## Build", "", "Text.", ""]))
    return root


def kit_piece(root, name):
    """A piece of the python room that the page lists."""
    write(root, f"src/bind/python/{name}.hpp", "#pragma once\n")
    replace_in(root, PAGE, "| `python/main.*` |", f"| `python/{name}.hpp` | a piece |\n| `python/main.*` |")


def module_includes_other_module(root):
    line = add_line(root, ONE, '#include "tovarin/pkg/Two/parts.hpp"')
    return [f"{ONE}:{line}: the module tovarin.pkg.One includes tovarin/pkg/Two/parts.hpp of the module "
            "tovarin.pkg.Two; a module reaches another only by importing it"]


def kernel_includes_kit(root):
    line = add_line(root, "src/core/sums.cpp", '#include "bind/python/main.hpp"')
    return [f"src/core/sums.cpp:{line}: the kernel includes bind/python/main.hpp; a kernel includes only kernels"]


def kernel_includes_python_header(root):
    line = add_line(root, "src/core/sums.hpp", "#include <pybind11/numpy.h>")
    return [f"src/core/sums.hpp:{line}: the kernel includes the Python header <pybind11/numpy.h>; "
            "kernels hold no Python header"]


def room_includes_same_level(root):
    line = add_line(root, "src/bind/store/main.cpp", '#include "bind/net/main.hpp"')
    return [f"src/bind/store/main.cpp:{line}: the room store (level 2) includes bind/net/main.hpp of the room net "
            "(level 2); a room includes only rooms of a lower level"]


def room_includes_higher_level(root):
    line = add_line(root, "src/bind/python/main.cpp", '#include "bind/store/main.hpp"')
    return [f"src/bind/python/main.cpp:{line}: the room python (level 1) includes bind/store/main.hpp of the room "
            "store (level 2); a room includes only rooms of a lower level"]


def kit_includes_module(root):
    line = add_line(root, "src/bind/code/main.cpp", '#include "tovarin/pkg/Two/parts.hpp"')
    return [f"src/bind/code/main.cpp:{line}: the kit includes tovarin/pkg/Two/parts.hpp of a module; "
            "the kit knows no module"]


def piece_of_one_module(root):
    kit_piece(root, "lonely")
    add_line(root, TWO_PARTS, '#include "bind/python/lonely.hpp"')
    return ["src/bind/python/lonely.hpp: only the module tovarin.pkg.Two uses the kit piece python/lonely; "
            "it belongs in that module's folder"]


def piece_of_no_module(root):
    kit_piece(root, "unused")
    return ["src/bind/python/unused.hpp: no module uses the kit piece python/unused; remove it"]


def room_nobody_lists(root):
    write(root, "src/bind/extra/thing.hpp", "#pragma once\n")
    add_line(root, ONE, '#include "bind/extra/thing.hpp"')
    add_line(root, TWO_PARTS, '#include "bind/extra/thing.hpp"')
    return ["src/bind/extra/: kit files in a room that neither the page nor tools/check_layout.py lists (thing.hpp)",
            "src/bind/extra/thing.hpp: the page's list of kit files does not name it"]


def kit_file_outside_rooms(root):
    write(root, "src/bind/loose.hpp", "#pragma once\n")
    return ["src/bind/loose.hpp: a kit file outside every room"]


def page_level_differs(root):
    replace_in(root, PAGE, "| 2 | `bind/net/`", "| 3 | `bind/net/`")
    return [f"{PAGE}: the rooms table shows the room net at level 3, tools/check_layout.py at level 2"]


def page_misses_room(root):
    replace_in(root, PAGE, "| 2 | `bind/demos/` | `main.hpp` | the demos pieces |\n", "")
    return [f"{PAGE}: the rooms table does not show the room demos (level 2)"]


def page_names_missing_file(root):
    replace_in(root, PAGE, "| `python/main.*` |", "| `python/gone.*` | a piece |\n| `python/main.*` |")
    return [f"{PAGE}: the list of kit files names src/bind/python/gone.cpp, which does not exist",
            f"{PAGE}: the list of kit files names src/bind/python/gone.hpp, which does not exist"]


def main_file_without_paragraph(root):
    replace_in(root, "src/bind/net/main.hpp", "// Room bind/net: what belongs here.\n", "// Requests.\n")
    return ['src/bind/net/main.hpp:1: the room\'s main file does not open with "// Room bind/net" and what '
            "belongs in the room"]


def kernel_off_the_page(root):
    write(root, "src/core/products.hpp", "// Products.\n#pragma once\n")
    return ["src/core/products.hpp: the page's table of kernels does not name it"]


def room_includes_higher_level_upwards(root):
    line = add_line(root, "src/bind/python/main.cpp", '#include "../store/main.hpp"')
    return [f"src/bind/python/main.cpp:{line}: the room python (level 1) includes bind/store/main.hpp of the room "
            "store (level 2); a room includes only rooms of a lower level"]


def kernel_includes_kit_in_angle_brackets(root):
    line = add_line(root, "src/core/sums.cpp", "#include <bind/python/main.hpp>")
    return [f"src/core/sums.cpp:{line}: the kernel includes bind/python/main.hpp; a kernel includes only kernels"]


def module_includes_other_module_in_angle_brackets(root):
    line = add_line(root, ONE, "#include <tovarin/pkg/Two/parts.hpp>")
    return [f"{ONE}:{line}: the module tovarin.pkg.One includes tovarin/pkg/Two/parts.hpp of the module "
            "tovarin.pkg.Two; a module reaches another only by importing it"]


def kit_includes_module_upwards(root):
    line = add_line(root, "src/bind/code/main.cpp", '#include "../../tovarin/pkg/Two/parts.hpp"')
    return [f"src/bind/code/main.cpp:{line}: the kit includes tovarin/pkg/Two/parts.hpp of a module; "
            "the kit knows no module"]


def kernel_includes_torch_extension(root):
    line = add_line(root, "src/core/sums.hpp", "#include <torch/extension.h>")
    return [f"src/core/sums.hpp:{line}: the kernel includes the Python header <torch/extension.h>; "
            "kernels hold no Python header"]


def include_in_an_ipp_file(root):
    line = add_line(root, "src/core/sums.ipp", '#include "bind/python/main.hpp"')
    replace_in(root, PAGE, "`sums` (sums)", "`sums` (sums), `sums.ipp`")
    return [f"src/core/sums.ipp:{line}: the kernel includes bind/python/main.hpp; a kernel includes only kernels"]


PLANTED = [module_includes_other_module, kernel_includes_kit, kernel_includes_python_header,
           room_includes_same_level, room_includes_higher_level, kit_includes_module, piece_of_one_module,
           piece_of_no_module, room_nobody_lists, kit_file_outside_rooms, page_level_differs, page_misses_room,
           page_names_missing_file, main_file_without_paragraph, kernel_off_the_page,
           room_includes_higher_level_upwards, kernel_includes_kit_in_angle_brackets,
           module_includes_other_module_in_angle_brackets, kit_includes_module_upwards,
           kernel_includes_torch_extension, include_in_an_ipp_file]


def test_the_tree_keeps_its_layout():
    run = subprocess.run([sys.executable, str(CHECK)], capture_output=True, text=True, timeout=HANG_SECONDS)
    assert run.stdout.splitlines() == []
    assert (run.returncode, run.stderr) == (0, "")


def test_the_tiny_tree_keeps_its_layout(tmp_path):
    assert check_layout.violations(tiny_tree(tmp_path)) == []


@pytest.mark.parametrize("plant", PLANTED, ids=lambda plant: plant.__name__)
def test_a_planted_break_is_named_on_a_line_of_its_own(tmp_path, plant):
    expected = plant(tiny_tree(tmp_path))
    assert check_layout.violations(tmp_path) == expected


def test_a_piece_reached_through_another_piece_counts_for_the_modules_that_use_that_one(tmp_path):
    root = tiny_tree(tmp_path)
    kit_piece(root, "inner")
    add_line(root, "src/bind/python/main.cpp", '#include "bind/python/inner.hpp"')
    assert check_layout.violations(root) == []


def test_the_command_prints_each_break_and_fails(tmp_path):
    root = tiny_tree(tmp_path)
    expected = room_includes_higher_level(root) + kit_file_outside_rooms(root)
    run = subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True,
                         timeout=HANG_SECONDS)
    assert (run.returncode, run.stdout.splitlines()) == (1, expected)
