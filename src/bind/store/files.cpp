#include "bind/store/files.hpp"
#include "bind/python/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <utility>
#include <random>

namespace tovarin::bind {
namespace {

// Usual limit of one name in a folder, and what the temporary name adds to
// the target's: "." + name + "." + 8 hex digits + ".tmp".
constexpr Py_ssize_t kNameMax = 255;
constexpr Py_ssize_t kTemporaryExtra = 14;

// Names only need to differ; users' seeded generators are left alone.
std::string random_hex8() {
    static thread_local std::mt19937 engine{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint32_t value = engine();
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    return out;
}

template <typename Step>
void ignoring_errors(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// The module as sys.modules holds it, imported only when it is not there:
// an import statement's full machinery costs more than a small file's read.
py::module_ loaded_module(const char* name) {
    py::str key(name);
    PyObject* found = PyImport_GetModule(key.ptr());
    if (found != nullptr) return py::reinterpret_steal<py::module_>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

// The OSError of the failed system call, as os.fstat and os.set_blocking
// raise it.
[[noreturn]] void throw_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

[[noreturn]] void raise_os_error(py::handle error, py::handle path) {
    py::object exc = builtin("OSError")(error.attr("errno"), error.attr("strerror"), path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// os.stat(path), or None when there is nothing to stat.
py::object stat_if_present(const py::module_& os, py::handle path) {
    try {
        return os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

// The target's name, cut in bytes where the temporary name would pass the
// name limit, so that a target with a long name can still be replaced.
py::object temporary_stem(const py::module_& os, py::handle name) {
    py::object encoded = os.attr("fsencode")(name);
    constexpr Py_ssize_t room = kNameMax - kTemporaryExtra;
    if (py::len(encoded) <= room) return py::reinterpret_borrow<py::object>(name);
    return os.attr("fsdecode")(encoded[py::slice(0, room, 1)]);
}

// os.lstat(path), or None when there is nothing of that name.
py::object lstat_if_present(const py::module_& os, py::handle path) {
    try {
        return os.attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
}

bool mode_is(const py::module_& stat, const char* test, py::handle entry) {
    return py::bool_(stat.attr(test)(entry.attr("st_mode")));
}

[[noreturn]] void raise_errno(const py::module_& os, const char* exception, const char* code, py::handle path) {
    py::object number = py::module_::import("errno").attr(code);
    py::object exc = builtin(exception)(number, os.attr("strerror")(number), path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A fresh hidden name in `folder` ("." + stem + "." + 8 hex digits +
// ".tmp"), taken by `make` (which raises FileExistsError when the name is in
// use); the name taken is returned. Other failures are OSErrors naming `shown`.
template <typename Make>
py::object fresh_name(const py::module_& os, py::handle folder, py::handle stem, py::handle shown, Make&& make) {
    for (;;) {
        py::object name = py::str(".") + stem + py::str("." + random_hex8() + ".tmp");
        py::object candidate = os.attr("path").attr("join")(folder, name);
        try {
            make(candidate);
            return candidate;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError)) continue;
            if (!e.matches(PyExc_OSError)) throw;
            raise_os_error(e.value(), shown);
        }
    }
}

struct Temporary {
    py::object path;
    py::object fd;
};

// A new file in the folder, created exclusively (which never follows a
// link) with `mode`, so that the umask applies as it does for open().
Temporary create_temporary(const py::module_& os, py::handle folder, py::handle stem, int mode, py::handle shown) {
    py::int_ flags(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    Temporary temporary;
    temporary.path = fresh_name(os, folder, stem, shown, [&](py::handle name) {
        temporary.fd = os.attr("open")(name, flags, py::int_(mode));
    });
    return temporary;
}

// The name replace_file replaces, and the status of what it replaces (None
// when nothing carries over); fails as a plain write would, changing nothing.
std::pair<py::object, py::object> replaced_entry(const py::module_& os, py::handle path, const Replacing& how) {
    if (!how.replace_link) {
        py::object existing = stat_if_present(os, path);
        if (!existing.is_none()) builtin("open")(path, "ab").attr("close")();
        return {os.attr("path").attr("realpath")(path), existing};
    }
    py::module_ stat = loaded_module("stat");
    py::object existing = lstat_if_present(os, path);
    if (!existing.is_none()) {
        if (mode_is(stat, "S_ISDIR", existing)) raise_errno(os, "IsADirectoryError", "EISDIR", path);
        if (mode_is(stat, "S_ISREG", existing)) {
            py::object flags = py::int_(O_WRONLY | O_APPEND | O_NOFOLLOW);
            os.attr("close")(os.attr("open")(path, flags));
        } else {
            existing = py::none();  // a link or a special file: its bits are not a file's
        }
    }
    return {os.attr("path").attr("abspath")(path), existing};
}

}  // namespace

void write_through_temporary(py::handle folder, py::handle name, py::handle target, int mode,
                             const std::function<void(py::handle stream)>& fill, py::handle error_path,
                             py::handle permissions, bool sync) {
    py::module_ os = loaded_module("os");
    py::object builtins_open = builtin("open");
    Temporary temporary = create_temporary(os, folder, temporary_stem(os, name), mode, error_path);
    py::object stream;
    try {
        stream = builtins_open(temporary.fd, "wb");
    } catch (...) {
        ignoring_errors([&] { os.attr("close")(temporary.fd); });
        ignoring_errors([&] { os.attr("unlink")(temporary.path); });
        throw;
    }
    try {
        if (!permissions.is_none()) os.attr("chmod")(temporary.path, permissions);
        fill(stream);
        if (sync) {
            stream.attr("flush")();
            os.attr("fsync")(stream.attr("fileno")());
        }
        stream.attr("close")();
        os.attr("replace")(temporary.path, target);
    } catch (...) {
        ignoring_errors([&] { stream.attr("close")(); });
        ignoring_errors([&] { os.attr("unlink")(temporary.path); });
        throw;
    }
}

void replace_file(py::handle path, const std::function<void(py::handle stream)>& fill, const Replacing& how) {
    py::module_ os = loaded_module("os");
    auto [target, existing] = replaced_entry(os, path, how);
    py::object permissions = py::none();
    if (how.permissions) {
        permissions = py::int_(*how.permissions);
    } else if (!existing.is_none()) {
        permissions = py::object(existing.attr("st_mode")) & py::int_(07777);
    }
    write_through_temporary(os.attr("path").attr("dirname")(target), os.attr("path").attr("basename")(target),
                            target, 0666, fill, path, permissions, how.sync);
}

void replace_with_link(py::handle path, py::handle destination) {
    py::module_ os = loaded_module("os");
    py::object target = os.attr("path").attr("abspath")(path);
    py::object link = fresh_name(os, os.attr("path").attr("dirname")(target),
                                 temporary_stem(os, os.attr("path").attr("basename")(target)), path,
                                 [&](py::handle name) { os.attr("symlink")(destination, name); });
    try {
        os.attr("replace")(link, target);
    } catch (...) {
        ignoring_errors([&] { os.attr("unlink")(link); });
        throw;
    }
}

void replace_file(py::handle path, py::handle payload, py::handle encoding, py::handle newline,
                  const Replacing& how) {
    replace_file(path, [&](py::handle stream) {
        if (is_bytes(payload)) {
            stream.attr("write")(payload);
            return;
        }
        py::object text = loaded_module("io").attr("TextIOWrapper")(stream, py::arg("encoding") = encoding,
                                                                          py::arg("newline") = newline);
        text.attr("write")(payload);
        text.attr("flush")();
        // The binary stream stays open for replace_file to close.
        text.attr("detach")();
    }, how);
}

py::object open_regular_file(py::handle path, const char* mode, bool follow_links, py::handle opener) {
    py::module_ os = loaded_module("os");
    // The os module's flags are these very constants of the system's headers.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (!follow_links) flags |= O_NOFOLLOW;
    py::object fd = os.attr("open")(path, py::int_(flags));
    try {
        // The descriptor is ours alone: its status and mode are read and set
        // by the system calls themselves, without a Python call each.
        const int descriptor = fd.cast<int>();
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) throw_errno();
        if (!S_ISREG(status.st_mode)) {
            py::object errno_module = py::module_::import("errno");
            py::object error = builtin("OSError")(errno_module.attr("EINVAL"), "Not a regular file", path);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        // O_NONBLOCK stays: Linux ignores it for a regular file, whose reads
        // block briefly on the disk either way (open(2)), while clearing it
        // cost a system call that took 3 % of reading a 2 MB pickle.
        if (opener.is_none()) return builtin("open")(fd, mode);
        return py::reinterpret_borrow<py::object>(opener)(fd, mode);
    } catch (...) {
        ignoring_errors([&] { os.attr("close")(fd); });
        throw;
    }
}

py::object with_regular_file(py::handle path, const std::function<py::object(py::handle file)>& use) {
    py::object file = open_regular_file(path, "rb");
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        ignoring_errors([&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
    return result;
}

}  // namespace tovarin::bind
