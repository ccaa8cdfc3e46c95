"""Checks the source tree against the layout that docs/architecture.md maps,
reading the include lines of src/. Prints one line per place that breaks it:

- a module (src/tovarin/) includes another module's files;
- a kernel (src/core/) includes the kit, a module or a Python header;
- the kit includes a module's files, or a room of the kit includes a room of
  its own level or of a higher one (ROOM_LEVELS below);
- a piece of the kit (a header and its source) is used by one module only (it
  belongs in that module's folder) or by none, counting the pieces it reaches
  through other pieces;
- a kit file lies in no room, a room's main file does not open with its
  paragraph, or the page and the tree disagree: the rooms and their levels,
  the kit files, the kernels.

Every include line of every file under src/ counts, whatever its quotes: its
target is looked up beside the including file, then below src/, the two ways
a compiler given -Isrc finds it; a target found in neither is outside the
tree (a standard, Python or dependency header).

Usage: python tools/check_layout.py [--root DIR]. The exit status is 1 when
anything is out of place.

Repository tooling: not part of the package. Needs only the standard library.
"""
import argparse
import os
import pathlib
import posixpath
import re
import sys
from dataclasses import dataclass

# The kit's rooms by level: a room includes only rooms of a lower level, so
# the rooms never include each other in a circle. The page shows this table.
ROOM_LEVELS = {
    "settings": 0,
    "python": 1,
    "store": 2,
    "net": 2,
    "solutions": 2,
    "demos": 2,
    "learn": 3,
    "pyomo": 3,
    "code": 3,
}

# The one file of the kit outside the rooms.
KIT_TOP_FILES = {"pch.hpp"}
# Headers that bring in the interpreter's: torch's extension headers include
# Python.h themselves.
PYTHON_HEADERS = ("Python.h", "pybind11/", "numpy/", "torch/")
# The files that count as code of the kit and of the kernels; the includes are
# read from every file under src/.
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tpp"}
TREE_TOPS = ("bind/", "core/", "tovarin/")
PAGE = pathlib.PurePosixPath("docs/architecture.md")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
ROOM_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`bind/(\w+)/`\s*\|\s*`([^`]+)`\s*\|")
KIT_FILE_ROW = re.compile(r"^\|\s*`(\w+/\w+)(\.\*|\.hpp|\.cpp)`\s*\|")


@dataclass(frozen=True)
class Include:
    source: str  # the including file, relative to src/
    line: int
    written: str  # the target as the line writes it
    target: str | None  # the file it names, relative to src/, or None outside the tree

    def where(self):
        return f"src/{self.source}:{self.line}"


def inside(src, path):
    """`path` relative to src/ when it lies below it, else None."""
    try:
        return path.relative_to(src).as_posix()
    except ValueError:
        return None


def resolve(src, source, written):
    """The file of the tree an include names: beside the including file first,
    then below src/. A target that names no file still counts as the tree's
    when it is written from one of the tree's tops, so that a missing file is
    no way around the rules."""
    for base in (src / pathlib.PurePosixPath(source).parent, src):
        candidate = pathlib.Path(os.path.normpath(base / written))
        if candidate.is_file():
            return inside(src, candidate)
    lexical = posixpath.normpath(written)
    return lexical if lexical.startswith(TREE_TOPS) else None


def read_includes(src):
    found = []
    for path in sorted(src.rglob("*")):
        if not path.is_file():
            continue
        source = path.relative_to(src).as_posix()
        text = path.read_bytes().decode("utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if match:
                written = match.group(2)
                found.append(Include(source, number, written, resolve(src, source, written)))
    return found


def source_files(src, top):
    return sorted(p.relative_to(src).as_posix() for p in (src / top).rglob("*")
                  if p.suffix in SOURCE_SUFFIXES and p.is_file())


def module_of(src, rel):
    """The dotted name of the module a file under tovarin/ belongs to: the
    nearest folder holding a module.cpp, else the file itself."""
    parts = pathlib.PurePosixPath(rel).parts
    for depth in range(len(parts) - 1, 1, -1):
        if (src.joinpath(*parts[:depth]) / "module.cpp").is_file():
            return ".".join(parts[:depth])
    return ".".join(parts[:-1] + (pathlib.PurePosixPath(parts[-1]).stem,))


def room_of(rel):
    """The room of a file under bind/, or None for a file at the kit's top."""
    parts = pathlib.PurePosixPath(rel).parts
    return parts[1] if len(parts) > 2 else None


def piece_of(rel):
    """A kit file's piece: its room and name without the suffix."""
    return str(pathlib.PurePosixPath(*pathlib.PurePosixPath(rel).parts[1:]).with_suffix(""))


def level_text(room):
    return f"the room {room} (level {ROOM_LEVELS[room]})" if room in ROOM_LEVELS else f"the room {room}"


def check_modules(src, includes):
    out = []
    for inc in includes:
        if inc.source.startswith("tovarin/") and inc.target and inc.target.startswith("tovarin/"):
            own, other = module_of(src, inc.source), module_of(src, inc.target)
            if own != other:
                out.append(f"{inc.where()}: the module {own} includes {inc.target} of the module {other}; "
                           "a module reaches another only by importing it")
    return out


def check_kernels(includes):
    out = []
    for inc in includes:
        if not inc.source.startswith("core/"):
            continue
        if inc.target is not None and not inc.target.startswith("core/"):
            out.append(f"{inc.where()}: the kernel includes {inc.target}; a kernel includes only kernels")
        elif inc.target is None and inc.written.startswith(PYTHON_HEADERS):
            out.append(f"{inc.where()}: the kernel includes the Python header <{inc.written}>; "
                       "kernels hold no Python header")
    return out


def check_rooms(includes):
    out = []
    for inc in includes:
        if not inc.source.startswith("bind/") or inc.target is None:
            continue
        if inc.target.startswith("tovarin/"):
            out.append(f"{inc.where()}: the kit includes {inc.target} of a module; the kit knows no module")
            continue
        own, other = room_of(inc.source), room_of(inc.target) if inc.target.startswith("bind/") else None
        if own is None or other is None or own == other:
            continue
        if own not in ROOM_LEVELS or other not in ROOM_LEVELS or ROOM_LEVELS[other] >= ROOM_LEVELS[own]:
            out.append(f"{inc.where()}: {level_text(own)} includes {inc.target} of {level_text(other)}; "
                       "a room includes only rooms of a lower level")
    return out


def module_users(src, includes, kit_files):
    """Each kit piece -> the modules that use it, directly or through the
    pieces that include it."""
    pieces = {piece_of(f) for f in kit_files if room_of(f)}
    reaches = {p: set() for p in pieces}
    direct = {}
    for inc in includes:
        if not (inc.target and inc.target.startswith("bind/") and room_of(inc.target)):
            continue
        target = piece_of(inc.target)
        if inc.source.startswith("bind/") and room_of(inc.source):
            source = piece_of(inc.source)
            if source != target:
                reaches[source].add(target)
        elif inc.source.startswith("tovarin/"):
            direct.setdefault(module_of(src, inc.source), set()).add(target)
    users = {p: set() for p in pieces}
    for module, used in direct.items():
        pending = list(used)
        seen = set()
        while pending:
            piece = pending.pop()
            if piece in seen or piece not in users:
                continue
            seen.add(piece)
            users[piece].add(module)
            pending.extend(reaches[piece])
    return users


def piece_header(src, piece):
    header = pathlib.PurePosixPath("bind") / (piece + ".hpp")
    return f"src/{header}" if (src / header).is_file() else f"src/bind/{piece}.cpp"


def check_users(src, includes, kit_files):
    out = []
    for piece, users in sorted(module_users(src, includes, kit_files).items()):
        if not users:
            out.append(f"{piece_header(src, piece)}: no module uses the kit piece {piece}; remove it")
        elif len(users) == 1:
            (module,) = users
            out.append(f"{piece_header(src, piece)}: only the module {module} uses the kit piece {piece}; "
                       "it belongs in that module's folder")
    return out


def page_rooms(page_text):
    """The rooms table of the page: room -> (level, main file)."""
    rooms = {}
    for text in page_text.splitlines():
        match = ROOM_ROW.match(text)
        if match:
            rooms[match.group(2)] = (int(match.group(1)), match.group(3))
    return rooms


def page_kit_files(page_text):
    named = set()
    for text in page_text.splitlines():
        match = KIT_FILE_ROW.match(text)
        if match:
            stem, suffix = match.groups()
            suffixes = (".hpp", ".cpp") if suffix == ".*" else (suffix,)
            named.update(f"bind/{stem}{s}" for s in suffixes)
    return named


def page_kernels(page_text):
    """The names in the file column of the kernels' table, without what the
    parentheses after a name say about it."""
    if "\n## The kernels" not in page_text:
        return set()
    section = page_text.split("\n## The kernels", 1)[1].split("\n## ", 1)[0]
    names = set()
    for text in section.splitlines():
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if text.startswith("|") and len(cells) == 2:
            names.update(re.findall(r"`([^`]+)`", re.sub(r"\([^)]*\)", "", cells[1])))
    return names


def check_page(root, src, kit_files, core_files):
    out = []
    page_path = root / PAGE
    if not page_path.is_file():
        return [f"{PAGE}: missing; it maps the source tree"]
    page_text = page_path.read_text(encoding="utf-8")
    rooms = page_rooms(page_text)
    for room, level in ROOM_LEVELS.items():
        if room not in rooms:
            out.append(f"{PAGE}: the rooms table does not show the room {room} (level {level})")
        elif rooms[room][0] != level:
            out.append(f"{PAGE}: the rooms table shows the room {room} at level {rooms[room][0]}, "
                       f"tools/check_layout.py at level {level}")
    for room, (_, main) in sorted(rooms.items()):
        if room not in ROOM_LEVELS:
            out.append(f"{PAGE}: the rooms table shows the room {room}, which tools/check_layout.py has no level for")
            continue
        main_path = src / "bind" / room / main
        if not main_path.is_file():
            out.append(f"{PAGE}: the main file {main} of the room {room} does not exist")
        elif not main_path.read_text(encoding="utf-8").startswith(f"// Room bind/{room}"):
            out.append(f"src/bind/{room}/{main}:1: the room's main file does not open with "
                       f"\"// Room bind/{room}\" and what belongs in the room")
    unlisted = {}
    for rel in kit_files:
        room = room_of(rel)
        if room is None and pathlib.PurePosixPath(rel).name not in KIT_TOP_FILES:
            out.append(f"src/{rel}: a kit file outside every room")
        elif room is not None and room not in ROOM_LEVELS:
            unlisted.setdefault(room, []).append(pathlib.PurePosixPath(rel).name)
    for room, names in sorted(unlisted.items()):
        out.append(f"src/bind/{room}/: kit files in a room that neither the page nor tools/check_layout.py "
                   f"lists ({', '.join(names)})")
    named = page_kit_files(page_text)
    in_rooms = {rel for rel in kit_files if room_of(rel)}
    out += [f"src/{rel}: the page's list of kit files does not name it" for rel in sorted(in_rooms - named)]
    out += [f"{PAGE}: the list of kit files names src/{rel}, which does not exist" for rel in sorted(named - in_rooms)]
    kernels = page_kernels(page_text)
    core_names = {pathlib.PurePosixPath(rel).name for rel in core_files}
    core_stems = {pathlib.PurePosixPath(rel).stem for rel in core_files}
    for rel in core_files:
        path = pathlib.PurePosixPath(rel)
        if path.name not in kernels and path.stem not in kernels:
            out.append(f"src/{rel}: the page's table of kernels does not name it")
    for name in sorted(kernels):
        if name not in core_names and name not in core_stems:
            out.append(f"{PAGE}: the table of kernels names {name}, which is no file of src/core")
    return out


def violations(root):
    """Every line the check prints for the tree at `root`, in a stable order."""
    root = pathlib.Path(root)
    src = root / "src"
    includes = read_includes(src)
    kit_files = source_files(src, "bind")
    core_files = source_files(src, "core")
    return (check_modules(src, includes) + check_kernels(includes) + check_rooms(includes) +
            check_users(src, includes, kit_files) + check_page(root, src, kit_files, core_files))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent,
                        help="the repository to check (default: this one)")
    found = violations(parser.parse_args(argv).root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
