// Room bind/store: what is written to disk and read back. Safe replacement
// and reading of files, the restricted readers, the model-text envelope and
// the persistence methods of the network models, checkpoints and their
// private folders, stage-then-commit and the user's cache folder. Anything
// that outlives the process belongs here.
//
// Replacing a file so that a failed write never costs the old content, and
// opening a file to read that cannot block on a special file.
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
    // Flush and os.fsync (looked up when used) the temporary file before the
    // rename, so that a crash right after it cannot leave an empty file.
    bool sync = false;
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

// The one writer of temporary files. Creates a new file in `folder` named
// "." + name + "." + 8 random hex digits + ".tmp" (name cut where the whole
// would pass the usual 255-byte limit), exclusively and never through a
// symbolic link, with `mode` (the umask applies) and then `permissions`
// unless None; hands its binary stream to fill, closes it and moves it onto
// `target` with os.replace (after flush and os.fsync when `sync`). Writers
// racing in one folder never share a temporary file. On any failure the temporary file is removed and the
// exception propagates; failing to create it is an OSError naming
// `error_path`.
void write_through_temporary(py::handle folder, py::handle name, py::handle target, int mode,
                             const std::function<void(py::handle stream)>& fill, py::handle error_path,
                             py::handle permissions = py::none(), bool sync = false);

// opener(fd, mode) for reading ("r" or "rb"; opener None: the built-in
// open), on a descriptor of `path` opened
// without blocking (a FIFO would wait for a writer for ever) and, unless
// follow_links, never through a symbolic link in the last place. Anything
// but a regular file is refused with OSError(EINVAL) naming the path, as
// reading a missing file fails with an OSError.
py::object open_regular_file(py::handle path, const char* mode, bool follow_links = true,
                             py::handle opener = py::none());

// use(file) on open_regular_file(path, "rb"); the file is closed on every
// path, and use's result is returned.
py::object with_regular_file(py::handle path, const std::function<py::object(py::handle file)>& use);

}  // namespace tovarin::bind
