#include "bind/checkpoint.hpp"

#include "bind/context.hpp"
#include "bind/readers.hpp"
#include "bind/text.hpp"

namespace tovarin::bind {

namespace {
constexpr int kPickleProtocol = 4;

void remove_quietly(const ModuleGlobals& g, py::handle path) {
    try {
        g["os"].attr("remove")(path);
    } catch (py::error_already_set&) {
        // Nothing there, or nothing to be done: the write's own error matters.
    }
}
}  // namespace

void write_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name, py::handle text) {
    py::object os = g["os"];
    py::object path = os.attr("path").attr("join")(folder, name);
    py::object partial = os.attr("path").attr("join")(folder, cat(name, ".tmp"));
    try {
        py::object file = g.lookup("open")(partial, "wb");
        with_context(file, [&] {
            g["pickle"].attr("dump")(text, file, py::arg("protocol") = kPickleProtocol);
            return py::none();
        });
        os.attr("replace")(partial, path);
    } catch (...) {
        remove_quietly(g, partial);
        throw;
    }
}

py::object read_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name) {
    py::object path = g["os"].attr("path").attr("join")(folder, name);
    py::object file = g.lookup("open")(path, "rb");
    return with_context(file, [&] { return load_plain_pickle(g, file); });
}

}  // namespace tovarin::bind
