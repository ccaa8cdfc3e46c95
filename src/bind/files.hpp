// Replacing a file so that a failed write never costs the old content.
#pragma once
#include "bind/pch.hpp"

#include <functional>
#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

// How replace_file treats the name it is given.
struct Replacing {
    // A symbolic link of that name is itself replaced by the new file, and
    // its destination never written: for fixed names in folders that others
    // may write to. A folder of that name is refused as a plain write would.
    bool replace_link = false;
    // Permission bits of the new file; by default those of the file it
    // replaces, or what open() would give a new one.
    std::optional<int> permissions;
};

// Replaces the file at `path` (a symbolic link's destination, as a plain
// write would, unless `how` says otherwise) with what `fill` writes into the
// binary stream it is given.
// The content goes to a temporary file beside the target, which then takes
// the target's place in one rename, keeping its permission bits. On any
// failure, also inside `fill`, the old file stays byte-identical, no
// temporary file is left behind and the exception propagates unchanged;
// errors of the file system are Python's own OSErrors naming `path`.
void replace_file(py::handle path, const std::function<void(py::handle stream)>& fill, const Replacing& how = {});

// The same with content serialised beforehand: bytes as they are, or a str
// written as open() in text mode would, with `encoding` and `newline` (None:
// open()'s defaults).
void replace_file(py::handle path, py::handle payload, py::handle encoding = py::none(),
                  py::handle newline = py::none(), const Replacing& how = {});

// Makes `path` a symbolic link to `destination` in one rename, whatever
// file or link had that name (a folder is refused as os.replace refuses it).
void replace_with_link(py::handle path, py::handle destination);

}  // namespace tovarin::bind
