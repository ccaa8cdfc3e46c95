// Replacing a file so that a failed write never costs the old content.
#pragma once
#include "bind/pch.hpp"

#include <functional>

namespace tovarin::bind {
namespace py = pybind11;

// Replaces the file at `path` (a symbolic link's destination, as a plain
// write would) with what `fill` writes into the binary stream it is given.
// The content goes to a temporary file beside the target, which then takes
// the target's place in one rename, keeping its permission bits. On any
// failure, also inside `fill`, the old file stays byte-identical, no
// temporary file is left behind and the exception propagates unchanged;
// errors of the file system are Python's own OSErrors naming `path`.
void replace_file(py::handle path, const std::function<void(py::handle stream)>& fill);

// The same with content serialised beforehand: bytes as they are, or a str
// written as open() in text mode would, with `encoding` and `newline` (None:
// open()'s defaults).
void replace_file(py::handle path, py::handle payload, py::handle encoding = py::none(),
                  py::handle newline = py::none());

}  // namespace tovarin::bind
