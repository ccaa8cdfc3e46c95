/*
 * Saves and loads one pickled object under a name in a folder. Writing passes a pickling callback
 * to write_through_temporary, which replaces the target only after the callback succeeds; reading
 * opens the file with open_regular_file and hands it to load_plain_pickle.
 */
#include "bind/store/checkpoint.hpp"

#include "bind/python/context.hpp"
#include "bind/store/files.hpp"
#include "bind/store/readers.hpp"

namespace tovarin::bind {

namespace {
constexpr int kPrivateFile = 0600;
}  // namespace

void write_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name, py::handle text) {
    py::object os = g["os"];
    py::object path = os.attr("path").attr("join")(folder, name);
    // The path is given twice: as the target to replace and as the name shown in errors.
    write_through_temporary(
        folder, py::str(name), path, kPrivateFile,
        [&](py::handle stream) { g["pickle"].attr("dump")(text, stream, py::arg("protocol") = kPickleProtocol); },
        path);
}

py::object read_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name) {
    py::object path = g["os"].attr("path").attr("join")(folder, name);
    py::object file = open_regular_file(path, "rb", false, g.lookup("open"));
    return with_context(file, [&] { return load_plain_pickle(g, file); });
}

}  // namespace tovarin::bind
