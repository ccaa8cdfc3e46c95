#include "bind/store/user_cache.hpp"

#include "bind/python/text.hpp"

namespace tovarin::bind {

namespace {

// Whether files can be made in the folder: it, or else its nearest existing
// parent, is a folder that this process may write and enter. access(2)
// answers for a read-only mount too, where even root may not write.
bool can_write(const py::module_& os, py::object folder) {
    py::object path = os.attr("path");
    while (!path.attr("exists")(folder).cast<bool>()) {
        py::object parent = path.attr("dirname")(folder);
        if (parent.equal(folder)) return false;
        folder = parent;
    }
    if (!path.attr("isdir")(folder).cast<bool>()) return false;
    py::object mode = py::int_(os.attr("W_OK").cast<int>() | os.attr("X_OK").cast<int>());
    return os.attr("access")(folder, mode).cast<bool>();
}

py::object user_cache_root(const py::module_& os) {
    py::object path = os.attr("path");
    py::object setting = os.attr("environ").attr("get")("XDG_CACHE_HOME", "");
    if (!path.attr("isabs")(setting).cast<bool>()) setting = path.attr("expanduser")("~/.cache");
    return path.attr("join")(setting, "tovarin");
}

}  // namespace

WritableFolder writable_folder(const ModuleGlobals& g, std::initializer_list<const char*> below) {
    py::module_ os = py::module_::import("os");
    py::object join = os.attr("path").attr("join");
    py::object beside = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(g["__file__"]));
    py::object folder = beside;
    for (const char* part : below) folder = join(folder, part);
    if (can_write(os, folder)) return {folder, true};

    py::list package = py::str(g["__name__"]).attr("split")(".");
    py::object cached = user_cache_root(os);
    for (std::size_t i = 1; i + 1 < package.size(); ++i) cached = join(cached, package[i]);
    for (const char* part : below) cached = join(cached, part);
    return {cached, false};
}

}  // namespace tovarin::bind
