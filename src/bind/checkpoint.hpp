// The checkpoint files of the network models: one pickled model text in the
// model's log_dir, written whole and read without rebuilding any class.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// Pickles text (protocol 4) into <folder>/<name>.tmp (mode 0o600, never
// through a symbolic link), closes it and moves it onto <folder>/<name> with
// os.replace, so that a failed or interrupted write leaves the earlier
// checkpoint whole and a link under that name is replaced, not written
// through. On failure the temporary file is removed (as far as that goes)
// and the original exception goes on.
void write_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name, py::handle text);

// The one object pickled in <folder>/<name>, read by the reader that
// rebuilds no class and no function; a symbolic link there is refused. Each
// model decides what it accepts.
py::object read_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name);

}  // namespace tovarin::bind
