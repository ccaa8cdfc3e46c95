#include "bind/checkpoint.hpp"

#include "bind/context.hpp"
#include "bind/readers.hpp"
#include "bind/text.hpp"

namespace tovarin::bind {

namespace {
constexpr int kPickleProtocol = 4;
constexpr int kPrivateFile = 0600;

void remove_quietly(const ModuleGlobals& g, py::handle path) {
    try {
        g["os"].attr("remove")(path);
    } catch (py::error_already_set&) {
        // Nothing there, or nothing to be done: the write's own error matters.
    }
}

// os.open flags by name; 0 for a flag the platform does not have.
py::object open_flags(py::handle os, std::initializer_list<const char*> names) {
    py::object flags = py::int_(0);
    for (const char* name : names) flags = flags | py::getattr(os, name, py::int_(0));
    return flags;
}

// open() (the module's own) on a descriptor of os.open, which never follows
// a symbolic link in the last place: a link planted under the checkpoint's
// name is refused, not followed into someone else's file.
py::object open_no_follow(const ModuleGlobals& g, py::handle path, py::handle flags, const char* mode) {
    py::object os = g["os"];
    py::object fd = os.attr("open")(path, flags, kPrivateFile);
    try {
        return g.lookup("open")(fd, mode);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
}
}  // namespace

void write_checkpoint(const ModuleGlobals& g, py::handle folder, const char* name, py::handle text) {
    py::object os = g["os"];
    py::object path = os.attr("path").attr("join")(folder, name);
    py::object partial = os.attr("path").attr("join")(folder, cat(name, ".tmp"));
    try {
        py::object flags = open_flags(os, {"O_WRONLY", "O_CREAT", "O_TRUNC", "O_NOFOLLOW", "O_BINARY"});
        py::object file = open_no_follow(g, partial, flags, "wb");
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
    py::object os = g["os"];
    py::object path = os.attr("path").attr("join")(folder, name);
    py::object file = open_no_follow(g, path, open_flags(os, {"O_RDONLY", "O_NOFOLLOW", "O_BINARY"}), "rb");
    return with_context(file, [&] { return load_plain_pickle(g, file); });
}

}  // namespace tovarin::bind
