// The private folders of solves that run a solver program: each is named
// after the process that owns it and held by it (an flock on the folder) for
// the whole solve. A process that is killed cannot clean up after itself, so
// each new solve removes the folders of owners that have ended and that no
// one holds, within a share of its time limit.
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/folder_removal.hpp"
#include "core/process_lifetime.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

constexpr std::string_view kRunFolderPrefix = "tovarin-solve-";
// In a folder's name in place of a field that cannot be read.
constexpr std::string_view kUnknown = "x";
// Fresh folders tried before giving up, each taken away by a sweep of
// another process in the moment between its making and its hold.
constexpr int kFolderAttempts = 5;
// The sweep's share of a call's time limit, and the most it takes whatever
// the limit: a leftover too large for it is removed over several calls.
constexpr double kSweepShare = 0.1;
constexpr double kSweepMostSeconds = 1.0;

// Where this process's pid means what /proc says, read once: neither can
// change for a process.
const std::optional<core::PidScope>& own_scope() {
    static const std::optional<core::PidScope> scope = core::pid_scope();
    return scope;
}

// "tovarin-solve-<pid>-<start ticks>-<boot>-<pid namespace>-", each field
// "x" when it cannot be read: mkdtemp adds a random tail that holds no "-".
// Some 100 characters, far within any file system's name length.
std::string run_folder_prefix() {
    const pid_t pid = ::getpid();
    std::optional<std::uint64_t> started = core::start_ticks(pid);
    const std::optional<core::PidScope>& scope = own_scope();
    return cat(kRunFolderPrefix, std::to_string(pid), "-",
               started ? std::to_string(*started) : std::string(kUnknown), "-",
               scope ? scope->boot : std::string(kUnknown), "-",
               scope ? std::to_string(scope->pid_namespace) : std::string(kUnknown), "-");
}

// What a sweep can learn of a folder's owner from this host's /proc.
enum class Origin {
    // The owner's pid is one of this boot and pid namespace: /proc tells
    // whether it has ended.
    here,
    // Another host's, another boot's or another pid namespace's: /proc
    // tells nothing of it, and only the owner's hold keeps its folder.
    elsewhere,
    // A name without the fields that tell (an earlier version's, or one of
    // a process that could not read them), or a process here that cannot
    // read its own: /proc may tell, or may mislead.
    unknown,
};

struct Owner {
    pid_t pid = 0;
    std::optional<std::uint64_t> started;
    Origin origin = Origin::unknown;
};

template <typename Number>
std::optional<Number> parse_number(std::string_view digits) {
    Number value{};
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_fields(std::string_view name) {
    std::vector<std::string_view> fields;
    for (std::size_t dash; (dash = name.find('-')) != std::string_view::npos; name.remove_prefix(dash + 1))
        fields.push_back(name.substr(0, dash));
    fields.push_back(name);
    return fields;
}

bool is_boot(std::string_view field) {
    return field.size() == 32 && std::all_of(field.begin(), field.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Where the owner of a name with the boot and pid namespace fields ran,
// seen from here; nothing when the fields are no such fields.
std::optional<Origin> origin_of(std::string_view boot, std::string_view pid_namespace) {
    std::optional<std::uint64_t> space;
    if (pid_namespace != kUnknown) {
        space = parse_number<std::uint64_t>(pid_namespace);
        if (!space) return std::nullopt;
    }
    if (boot != kUnknown && !is_boot(boot)) return std::nullopt;
    const std::optional<core::PidScope>& here = own_scope();
    if (!here || boot == kUnknown || !space) return Origin::unknown;
    return core::PidScope{std::string(boot), *space} == *here ? Origin::here : Origin::elsewhere;
}

// The owner a run folder's name gives, or nothing for any other name:
// "<pid>-<start>-<tail>" as earlier versions named folders, or
// "<pid>-<start>-<boot>-<pid namespace>-<tail>" after the prefix.
std::optional<Owner> owner_of(std::string_view name) {
    if (name.substr(0, kRunFolderPrefix.size()) != kRunFolderPrefix) return std::nullopt;
    name.remove_prefix(kRunFolderPrefix.size());
    const std::vector<std::string_view> fields = split_fields(name);
    if (fields.size() != 3 && fields.size() != 5) return std::nullopt;
    std::optional<pid_t> pid = parse_number<pid_t>(fields[0]);
    if (!pid || *pid <= 0) return std::nullopt;
    Owner owner{*pid, std::nullopt, Origin::unknown};
    if (fields[1] != kUnknown) {
        owner.started = parse_number<std::uint64_t>(fields[1]);
        if (!owner.started) return std::nullopt;
    }
    if (fields.size() == 5) {
        std::optional<Origin> origin = origin_of(fields[2], fields[3]);
        if (!origin) return std::nullopt;
        owner.origin = *origin;
    }
    return owner;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Removes a run folder with everything in it, or, with a deadline, what can
// be removed until then (the rest stays for a later sweep, under the same
// name). A folder that cannot be removed is that folder's matter alone: it
// stays, and one line (once per folder and process) says why, while the
// solve goes on.
void remove_run_folder(const ModuleGlobals& g, py::handle folder, Deadline deadline = std::nullopt) {
    const std::string path = os_path(folder);
    // File system work that grows with the folder's depth and size, none of
    // it on Python objects: other threads run meanwhile.
    std::optional<core::RemovalFailure> failed =
        run_without_gil_while_waiting([&] { return core::remove_folder(path.c_str(), deadline); });
    if (!failed || failed->out_of_time) return;
    // Guarded by the GIL.
    static std::set<std::string> told;
    if (!told.insert(path).second) return;
    std::string where;
    if (!failed->entry.empty())
        where = cat(py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(failed->entry))), ": ");
    g["warning"](1, cat("The run folder '", folder, "' of a solver program could not be removed (", where,
                        failed->reason, "); it stays."));
}

// Says once per process that run folders go unheld: where the temporary
// folder keeps no locks (a network file system, say), or where a hold failed
// otherwise.
void tell_unheld(const ModuleGlobals& g, py::handle temporary, int error) {
    // Guarded by the GIL.
    static bool told = false;
    if (told) return;
    told = true;
    if (core::keeps_no_locks(error)) {
        g["warning"](1, cat("The temporary folder '", temporary, "' keeps no locks (", std::strerror(error),
                            "), so the run folders of solver programs there are not held."));
    } else {
        g["warning"](1, cat("A run folder of a solver program in '", temporary, "' could not be held (",
                            std::strerror(error), "), so it goes unheld."));
    }
}

// Says once per process that where nothing locks, the sweep removes folders
// on the owner check alone, this process not knowing where its pids belong.
void tell_unscoped(const ModuleGlobals& g, py::handle temporary) {
    // Guarded by the GIL.
    static bool told = false;
    if (told) return;
    told = true;
    g["warning"](1, cat("The boot and pid namespace of this process cannot be read, so a run folder of a solver "
                        "program in '", temporary, "', which keeps no locks, is removed once its owner's pid looks "
                        "ended here, even an owner's on another host."));
}

// Whether the entry is a real folder (no link) of this user.
bool own_folder(py::handle entry, py::handle user) {
    if (!py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) return false;
    return equals(entry.attr("stat")(py::arg("follow_symlinks") = false).attr("st_uid"), user);
}

// Removes the run folders in `temporary` whose owner has ended: only real
// folders of this user, named as this module names them, and only while
// this process holds them. /proc tells of an owner only in this boot and pid
// namespace, which the name gives: an owner elsewhere (another host sharing
// the folder, a container) is kept by its hold alone. Where the file system
// keeps no locks, no one holds a folder and the owner checks decide alone:
// only a folder whose name says that its owner was here goes (any whose
// owner looks ended, as before, where this process cannot tell where it
// is). Clearing up never stops a solve, nor takes its time past `deadline`:
// a folder that cannot be read or removed (another process may be removing
// it too) stays, and what is left at the deadline goes in later sweeps.
void remove_abandoned_run_folders(const ModuleGlobals& g, py::handle temporary,
                                  std::chrono::steady_clock::time_point deadline) {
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
    // The first folder that goes is taken on whatever time is left, and its
    // removal takes a few steps at least: every sweep gets on with what the
    // last one left, however short its share.
    bool removed_one = false;
    with_context(entries, [&] {
        for (py::handle entry : entries) {
            if (removed_one && std::chrono::steady_clock::now() >= deadline) break;
            std::optional<Owner> owner = owner_of(text(entry.attr("name")));
            if (!owner) continue;
            try {
                if (!own_folder(entry, user)) continue;
                if (owner->origin != Origin::elsewhere && !core::process_ended(owner->pid, owner->started))
                    continue;
            } catch (py::error_already_set& caught) {
                if (!unreadable(caught)) throw;
                continue;
            }
            const int fd = core::hold_folder(os_path(entry.attr("path")).c_str());
            const int error = errno;
            ClosedAtEnd held(fd);
            if (fd < 0) {
                if (!core::keeps_no_locks(error)) continue;
                if (!own_scope()) {
                    // As before names told where their owner ran: the owner
                    // check alone decides.
                    tell_unscoped(g, temporary);
                } else if (owner->origin != Origin::here) {
                    continue;
                }
            }
            remove_run_folder(g, entry.attr("path"), deadline);
            removed_one = true;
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

RunFolder::RunFolder(const ModuleGlobals& g, py::handle opt, bool holds_options, double time_limit) : g_(g) {
    py::module_ tempfile = py::module_::import("tempfile");
    // The sweep runs on the call's clock: its share is bounded so that a
    // large leftover never takes the time of the solve.
    const double sweep = std::min(time_limit * kSweepShare, kSweepMostSeconds);
    remove_abandoned_run_folders(g_, tempfile.attr("gettempdir")(),
                                 std::chrono::steady_clock::now() +
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(sweep)));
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
        if (held_ < 0 && error != EWOULDBLOCK && error != ENOENT) {
            // Unheld, as run folders were before holds: the solve goes on.
            // Only another's hold, or the folder gone, says that a sweep
            // took it; any other failure is the hold's own.
            tell_unheld(g_, tempfile.attr("gettempdir")(), error);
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
