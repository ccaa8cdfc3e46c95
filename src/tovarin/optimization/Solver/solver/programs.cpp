// Solver programs run as child processes (Couenne, Bonmin, Ipopt, a SCIP
// program): each solve keeps its files in a private folder named after the
// process that owns it and held by it (an flock on the folder) for the whole
// solve, and the program never outlives that process. A process that is
// killed cannot clean up after itself, so each new solve removes the folders
// of owners that have ended and that no one holds.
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
#include <functional>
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

#if defined(__linux__)
constexpr bool kProgramsEndWithTheirParent = true;
#else
constexpr bool kProgramsEndWithTheirParent = false;
#endif

py::module_ import(const char* name) { return py::module_::import(name); }

// A path as the operating system takes it (os.fsencode).
std::string os_path(py::handle path) { return import("os").attr("fsencode")(path).cast<std::string>(); }

// A descriptor closed when the scope ends, however it ends.
class ClosedAtEnd {
public:
    explicit ClosedAtEnd(int fd) : fd_(fd) {}
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
    ~ClosedAtEnd() { close(); }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The OSError (of the subclass its errno picks) that the interpreter's own
// calls raise for `error`, naming `path`.
[[noreturn]] void raise_os_error(int error, py::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.is_none() ? nullptr : path.ptr());
    throw py::error_already_set();
}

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
        where = cat(py::repr(import("os").attr("fsdecode")(py::bytes(failed->entry))), ": ");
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
    py::module_ os = import("os");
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

using Replacement = std::function<py::object(py::object owner, py::object original, py::args, py::kwargs)>;

// Replaces a method of `opt` on the object itself. The replacement holds
// `opt` only weakly (the object's own attribute would otherwise keep it
// alive for ever) and receives it, with the method it replaces, at each call.
void replace_method(py::handle opt, const char* name, Replacement replacement) {
    py::object current = opt.attr(name);
    py::object function = current;
    py::object weak_owner = py::none();
    if (py::hasattr(current, "__func__") && current.attr("__self__").ptr() == opt.ptr()) {
        function = current.attr("__func__");
        weak_owner = py::weakref(opt);
    }
    py::setattr(opt, name,
                py::cpp_function([function, weak_owner, replacement](py::args args, py::kwargs kwargs) {
                    py::object owner = weak_owner.is_none() ? py::object(py::none()) : weak_owner();
                    py::object original =
                        owner.is_none() ? function : import("types").attr("MethodType")(function, owner);
                    return replacement(owner, original, std::move(args), std::move(kwargs));
                }));
}

// Where tied_start lies: beside the module file as the package installed
// it, read once when the module loaded (tests and users may point __file__
// at other solver folders afterwards).
std::string& tied_start_path() {
    static std::string path;
    return path;
}

// The command as a list, as subprocess takes it: a lone str or bytes names a
// program run without arguments.
py::list command_list(py::handle cmd) {
    if (!is_str(cmd) && !PyBytes_Check(cmd.ptr())) return builtin("list")(cmd);
    py::list one;
    one.append(cmd);
    return one;
}

// The command that runs `program_command` through tied_start, tied to this
// process and reporting on `report` a program it could not run.
py::list tied_command(const py::list& program_command, int report) {
    py::list tied;
    tied.append(py::str(tied_start_path()));
    tied.append(py::str(std::to_string(::getpid())));
    tied.append(py::str(std::to_string(report)));
    for (py::handle item : program_command) tied.append(item);
    return tied;
}

// subprocess.run of the command through tied_start: no code of this
// interpreter runs between fork and exec (no preexec_fn), so the
// interpreter starts it by vfork or posix_spawn and runs no at-fork handler
// of the libraries it has loaded in a child of a threaded process. A
// program that could not run raises the OSError subprocess would have
// raised for it.
py::object run_tied(py::handle cmd, const py::kwargs& options) {
    const py::list program_command = command_list(cmd);
    int ends[2];
    if (!core::open_cloexec_pipe(ends)) raise_os_error(errno, py::none());
    ClosedAtEnd report_reader(ends[0]);
    ClosedAtEnd report_writer(ends[1]);
    py::object done = import("subprocess").attr("run")(tied_command(program_command, report_writer.fd()),
                                                      py::arg("pass_fds") = py::make_tuple(report_writer.fd()),
                                                      **options);
    report_writer.close();
    // Written before the program ran, or never: no wait here.
    const int error = core::received_start_report(report_reader.fd());
    // subprocess names the program it could not run.
    if (error != 0) raise_os_error(error, program_command[0]);
    return done;
}

// Pyomo's way of running a program (its _execute_command), with the program
// tied to this process: when the process ends, killed or not, the kernel
// ends the program too.
py::object run_program(py::handle opt, py::handle command) {
    py::module_ sys = import("sys");
    py::object clock = import("time").attr("time");
    py::object start = clock();
    py::object input = command.contains("script") ? py::object(command["script"]) : py::object(py::none());
    py::object timeout = opt.attr("_timelimit");
    if (!timeout.is_none()) {
        py::module_ shell = import("pyomo.opt.solver.shellcmd");
        py::object relative = shell.attr("SUBPROCESS_TIMEOUT_REL_ADJUST");
        py::object margin = builtin("max")(shell.attr("SUBPROCESS_TIMEOUT_ABS_ADJUST"), relative * timeout);
        timeout = timeout + margin;
    }
    py::list streams;
    streams.append(import("io").attr("StringIO")());
    if (py::bool_(opt.attr("_tee"))) streams.append(sys.attr("stdout"));
    py::object tee = import("pyomo.common.tee").attr("TeeStream")(*streams);
    py::object cmd = command.attr("cmd");
    py::object cwd = command.contains("cwd") ? py::object(command["cwd"]) : py::object(py::none());
    py::object finished;
    try {
        finished = with_context(tee, [&] {
            py::kwargs options;
            options["input"] = input;
            options["env"] = command.attr("env");
            options["stdout"] = tee.attr("STDOUT");
            options["stderr"] = tee.attr("STDERR");
            options["timeout"] = timeout;
            options["universal_newlines"] = true;
            options["cwd"] = cwd;
            py::object done = run_tied(cmd, options);
            tee.attr("STDOUT").attr("flush")();
            tee.attr("STDERR").attr("flush")();
            return done;
        });
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_OSError)) throw;
        py::object failure = import("pyomo.common.errors").attr("ApplicationError");
        PyErr_SetObject(failure.ptr(), py::str(cat("Could not execute the command: ", cmd, "\tError message: ",
                                                   caught.value()))
                                           .ptr());
        throw py::error_already_set();
    }
    sys.attr("stdout").attr("flush")();
    py::setattr(opt, "_last_solve_time", clock() - start);
    py::list outcome;
    outcome.append(finished.attr("returncode"));
    outcome.append(streams[0].attr("getvalue")());
    return outcome;
}

}  // namespace

bool runs_a_program(py::handle opt) {
    return py::hasattr(opt, "_execute_command") && py::hasattr(opt, "create_command_line");
}

RunFolder::RunFolder(const ModuleGlobals& g, py::handle opt, bool holds_options) : g_(g) {
    py::module_ tempfile = import("tempfile");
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

void RunFolder::prepare(py::handle opt, bool holds_options) {
    py::object folder = folder_;
    if (holds_options) {
        // Couenne reads its option file from the folder it runs in.
        py::setattr(opt, kOptionsFolder, folder_);
        if (py::hasattr(opt, "create_command_line")) {
            replace_method(opt, "create_command_line", [folder](py::object, py::object original, py::args args,
                                                                 py::kwargs kwargs) {
                py::object command = original(*args, **kwargs);
                command[py::str("cwd")] = folder;
                return command;
            });
        }
    }
    if (!runs_a_program(opt)) return;
    // The problem, solution and log files of the solve: Pyomo makes them in
    // the temporary-file context it opens for the solve, before the command.
    replace_method(opt, "_convert_problem", [folder](py::object, py::object original, py::args args,
                                                      py::kwargs kwargs) {
        import("pyomo.common.tempfiles").attr("TempfileManager").attr("context")().attr("tempdir") = folder;
        return original(*args, **kwargs);
    });
    if (!kProgramsEndWithTheirParent) return;
    replace_method(opt, "_execute_command", [](py::object owner, py::object original, py::args args,
                                                py::kwargs kwargs) {
        if (owner.is_none()) return original(*args, **kwargs);
        py::object command = args.size() > 0 ? py::object(args[0]) : py::object(kwargs["command"]);
        return run_program(owner, command);
    });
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

void remember_tied_start(const py::module_& m) {
    py::object os_path_module = import("os").attr("path");
    py::object here = os_path_module.attr("dirname")(os_path_module.attr("abspath")(m.attr("__file__")));
    tied_start_path() = text(os_path_module.attr("join")(here, "tied_start"));
}

}  // namespace tovarin::solver
