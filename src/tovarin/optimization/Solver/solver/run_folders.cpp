// The private folders of solves that run a solver program: each is named
// after the process that owns it and held by it (an flock on the folder) for
// the whole solve. A process that is killed cannot clean up after itself, so
// each new solve removes the folders of owners that have ended and that no
// one holds.
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/folder_removal.hpp"
#include "core/process_lifetime.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

constexpr std::string_view kRunFolderPrefix = "tovarin-solve-";
// In a folder's name in place of a start time that cannot be read.
constexpr std::string_view kUnknownStart = "x";
// Fresh folders tried before giving up, each taken away by a sweep of
// another process in the moment between its making and its hold.
constexpr int kFolderAttempts = 5;

// "tovarin-solve-<pid>-<start ticks or x>-": mkdtemp adds a random tail
// that holds no "-".
std::string run_folder_prefix() {
    const pid_t pid = ::getpid();
    std::optional<std::uint64_t> started = core::start_ticks(pid);
    return cat(kRunFolderPrefix, std::to_string(pid), "-",
               started ? std::to_string(*started) : std::string(kUnknownStart), "-");
}

struct Owner {
    pid_t pid = 0;
    std::optional<std::uint64_t> started;
};

template <typename Number>
std::optional<Number> parse_number(std::string_view digits) {
    Number value{};
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// The owner a run folder's name gives, or nothing for any other name.
std::optional<Owner> owner_of(std::string_view name) {
    if (name.substr(0, kRunFolderPrefix.size()) != kRunFolderPrefix) return std::nullopt;
    name.remove_prefix(kRunFolderPrefix.size());
    const std::size_t first = name.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = name.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::optional<pid_t> pid = parse_number<pid_t>(name.substr(0, first));
    if (!pid || *pid <= 0) return std::nullopt;
    Owner owner{*pid, std::nullopt};
    std::string_view started = name.substr(first + 1, second - first - 1);
    if (started != kUnknownStart) {
        owner.started = parse_number<std::uint64_t>(started);
        if (!owner.started) return std::nullopt;
    }
    return owner;
}

// Removes a run folder with everything in it. A folder that cannot be
// removed is that folder's matter alone: it stays, and one line (once per
// folder and process) says why, while the solve goes on.
void remove_run_folder(const ModuleGlobals& g, py::handle folder) {
    const std::string path = os_path(folder);
    // File system work that grows with the folder's depth and size, none of
    // it on Python objects: other threads run meanwhile.
    std::optional<core::RemovalFailure> failed =
        run_without_gil_while_waiting([&] { return core::remove_folder(path.c_str()); });
    if (!failed) return;
    // Guarded by the GIL.
    static std::set<std::string> told;
    if (!told.insert(path).second) return;
    std::string where;
    if (!failed->entry.empty())
        where = cat(py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(failed->entry))), ": ");
    g["warning"](1, cat("The run folder '", folder, "' of a solver program could not be removed (", where,
                        failed->reason, "); it stays."));
}

// Says once per process that run folders go unheld where the temporary
// folder keeps no locks (a network file system, say).
void tell_no_locks(const ModuleGlobals& g, py::handle temporary, int error) {
    // Guarded by the GIL.
    static bool told = false;
    if (told) return;
    told = true;
    g["warning"](1, cat("The temporary folder '", temporary, "' keeps no locks (", std::strerror(error),
                        "), so the run folders of solver programs there are not held."));
}

// Whether the entry is a real folder (no link) of this user.
bool own_folder(py::handle entry, py::handle user) {
    if (!py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) return false;
    return equals(entry.attr("stat")(py::arg("follow_symlinks") = false).attr("st_uid"), user);
}

// Removes the run folders in `temporary` whose owner has ended: only real
// folders of this user, named as this module names them, and only while
// this process holds them. The name tells an owner apart only in this
// process's pid namespace; an owner in another (a container that shares the
// temporary folder) may look ended while it runs, but it holds its folder.
// Where the file system keeps no locks, no one holds a folder and the owner
// checks decide alone, as they did before folders were held. Clearing up
// never stops a solve: a folder that cannot be read or removed (another
// process may be removing it too) stays.
void remove_abandoned_run_folders(const ModuleGlobals& g, py::handle temporary) {
    py::module_ os = py::module_::import("os");
    const py::object user = os.attr("geteuid")();
    auto unreadable = [](const py::error_already_set& caught) { return caught.matches(PyExc_OSError); };
    py::object entries;
    try {
        entries = os.attr("scandir")(temporary);
    } catch (py::error_already_set& caught) {
        if (!unreadable(caught)) throw;
        return;
    }
    with_context(entries, [&] {
        for (py::handle entry : entries) {
            std::optional<Owner> owner = owner_of(text(entry.attr("name")));
            if (!owner) continue;
            try {
                if (!own_folder(entry, user) || !core::process_ended(owner->pid, owner->started)) continue;
            } catch (py::error_already_set& caught) {
                if (!unreadable(caught)) throw;
                continue;
            }
            const int fd = core::hold_folder(os_path(entry.attr("path")).c_str());
            const int error = errno;
            ClosedAtEnd held(fd);
            if (fd < 0 && !core::keeps_no_locks(error)) continue;
            remove_run_folder(g, entry.attr("path"));
        }
        return py::object(py::none());
    });
}

}  // namespace

std::string os_path(py::handle path) { return py::module_::import("os").attr("fsencode")(path).cast<std::string>(); }

void raise_os_error(int error, py::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.is_none() ? nullptr : path.ptr());
    throw py::error_already_set();
}

RunFolder::RunFolder(const ModuleGlobals& g, py::handle opt, bool holds_options) : g_(g) {
    py::module_ tempfile = py::module_::import("tempfile");
    remove_abandoned_run_folders(g_, tempfile.attr("gettempdir")());
    make_held_folder(tempfile);
    try {
        prepare(opt, holds_options);
    } catch (...) {
        remove();
        throw;
    }
}

RunFolder::~RunFolder() { let_go(); }

void RunFolder::make_held_folder(const py::module_& tempfile) {
    int error = 0;
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        folder_ = tempfile.attr("mkdtemp")(py::arg("prefix") = run_folder_prefix());
        const std::string path = os_path(folder_);
        held_ = core::hold_folder(path.c_str());
        if (held_ >= 0 && core::still_names(held_, path.c_str())) return;
        error = errno;
        if (held_ < 0 && core::keeps_no_locks(error)) {
            // Unheld, as run folders were before holds: the solve goes on.
            tell_no_locks(g_, tempfile.attr("gettempdir")(), error);
            return;
        }
        let_go();
        // A sweep of another process took it in the moment between its
        // making and the hold, the owner's name misleading that sweep; what
        // the sweep has not removed yet goes now, and another folder is made.
        remove_run_folder(g_, folder_);
        if (error != EWOULDBLOCK && error != ENOENT) break;
    }
    raise_os_error(error, folder_);
}


void RunFolder::remove() {
    // Removed while still held: no sweep starts on it meanwhile.
    remove_run_folder(g_, folder_);
    let_go();
}

void RunFolder::let_go() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
}


}  // namespace tovarin::solver
