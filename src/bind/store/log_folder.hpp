// The checkpoint folders of the network models: 12 random lowercase letters
// in the interpreter's temporary folder, private to the user (mode 0o700).
#pragma once
#include "bind/python/globals.hpp"

#include <optional>

namespace tovarin::bind {
namespace py = pybind11;

// os.path.join(tempfile.gettempdir(), "".join(random.choices(
// string.ascii_lowercase, k=12))), through the module's own random, string,
// tempfile and os: users seed random and expect the same name.
py::object draw_log_dir(const ModuleGlobals& g);

// Creates owner.log_dir: missing parents first, then the folder itself
// exclusively with mode 0o700. A name that is taken already is drawn anew
// (owner.log_dir follows) up to 100 times. Any failure, KeyboardInterrupt
// included, is reported as "Failed to create the folders for the log." under
// owner.key and raises the sentinel; a sentinel passes on unreported.
void create_log_dir(const ModuleGlobals& g, py::handle owner);

// The folder a model text may name: a str whose last path component (after
// at most one trailing separator, / or \) is 12 lowercase letters, placed in
// today's temporary folder; None stays None. Anything else is refused
// (nothing), and the caller keeps the folder it had.
std::optional<py::object> stored_log_dir(const ModuleGlobals& g, py::handle value);

// Creates the folder with mode 0o700 (parents as needed) unless it exists;
// whether it made the folder.
bool ensure_log_dir(const ModuleGlobals& g, py::handle folder);

}  // namespace tovarin::bind
