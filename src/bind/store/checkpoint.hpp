// The checkpoint files of the network models: one pickled model text in the
// model's log_dir, written whole and read without rebuilding any class.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// Pickles text (protocol 4) into a temporary file of its own in the folder
// (write_through_temporary: a random name, mode 0o600, never through a
// symbolic link), closes it and moves it onto <folder>/<name> with
// os.replace, so that a failed or interrupted write leaves the earlier
// checkpoint whole, a link under that name is replaced, not written through,
// and savers racing in one folder never see each other's half-written file.
// On failure the temporary file is removed and the original exception goes
// on.
void write_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name, py::handle text);

// The one object pickled in <folder>/<name>, read by the reader that
// rebuilds no class and no function; a symbolic link there is refused, and
// so is anything but a regular file (a FIFO would block for ever). Each
// model decides what it accepts.
py::object read_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name);

}  // namespace tovarin::bind
