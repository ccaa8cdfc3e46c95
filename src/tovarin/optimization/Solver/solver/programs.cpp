// Solver programs run as child processes (Couenne, Bonmin, Ipopt, a SCIP
// program), started through tied_start so that they never outlive the
// process that started them nor their time bound, in the run folder of
// their solve (run_folders.cpp).
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/process_wide.hpp"
#include "bind/python/text.hpp"
#include "core/process_lifetime.hpp"
#include "core/tied_program.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

#if defined(__linux__)
constexpr bool kProgramsEndWithTheirParent = true;
#else
constexpr bool kProgramsEndWithTheirParent = false;
#endif

py::module_ import(const char* name) { return py::module_::import(name); }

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

// Whether tied_start runs here (an installer may drop its exec bit, a
// noexec mount may hold the package): asked once per process, where a
// program is first started, by running it without arguments, which only
// shows its usage and ends with status 2. No pipe is waited on, so a process
// forked meanwhile by another thread holds none. Where it cannot run, one
// line says so, and programs start as they did before it existed.
bool tied_start_runs() {
    return py::bool_(process_wide("solver.tied_start_runs", [] {
        const std::string& path = tied_start_path();
        core::LoneRun run;
        {
            py::gil_scoped_release unlocked;
            run = core::run_alone(path);
        }
        std::string why;
        if (run.error != 0) {
            // As subprocess words it: "[Errno 13] Permission denied: '<path>'".
            why = text(builtin("OSError")(run.error, import("os").attr("strerror")(run.error), py::str(path)));
        } else if (run.exit_code != 2) {
            why = cat("it ended with ", py::int_(run.exit_code));
        }
        if (why.empty()) return py::object(py::bool_(true));
        import("tovarin.utils.utils").attr("warning")(
            1, cat("The package's own program tied_start at ", path, " cannot run (", why,
                   "), so solver programs will not end with the caller."));
        return py::object(py::bool_(false));
    }));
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
// process, bounded by `bound` ("-" for none) and reporting on `report`.
py::list tied_command(const py::list& program_command, int report, const std::string& bound) {
    py::list tied;
    tied.append(py::str(tied_start_path()));
    tied.append(py::str(std::to_string(::getpid())));
    tied.append(py::str(std::to_string(report)));
    tied.append(py::str(bound));
    for (py::handle item : program_command) tied.append(item);
    return tied;
}

// Seconds a program may run past its time limit before its group gets
// SIGTERM: room to write the solution it stopped at.
constexpr int kGraceSeconds = 3;
// The longest part of a program's last line on stderr that a failure names.
constexpr std::size_t kLastLineLength = 200;

// The time bound of a program given `limit` (None: no bound), as tied_start
// takes it.
std::string time_bound(py::handle limit) {
    if (limit.is_none()) return "-";
    const double seconds = py::float_(py::reinterpret_borrow<py::object>(limit)).cast<double>() + kGraceSeconds;
    return text(py::repr(py::float_(seconds)));
}

// The encoding subprocess's text mode reads and writes with.
py::object text_encoding() { return import("locale").attr("getpreferredencoding")(false); }

// Bytes as subprocess's text mode gives them: decoded, newlines made "\n".
py::object as_text(const std::string& bytes) {
    py::object decoded = py::bytes(bytes).attr("decode")(text_encoding(), "replace");
    return decoded.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

// The last line of `bytes` that holds more than blanks, cut to
// kLastLineLength characters; empty when there is none.
std::string last_line(const std::string& bytes) {
    py::list lines = as_text(bytes).attr("splitlines")();
    for (std::size_t i = py::len(lines); i-- > 0;) {
        py::object line = lines[i].attr("strip")();
        if (py::len(line) == 0) continue;
        if (py::len(line) <= kLastLineLength) return text(line);
        return cat(line[py::slice(0, kLastLineLength, 1)], "...");
    }
    return {};
}

// How a program run through tied_start ended.
struct ProgramEnd {
    py::object returncode;
    // stdout and stderr in the order they came, as Pyomo keeps its log.
    std::string output;
    std::string errors;
    bool past_time_bound = false;
};

// Passes the program's output on until tied_start has ended: into `end`,
// and to `shown` (a stream, or None) as it comes. The wait gives up the GIL
// (a solve runs for as long as its limit allows) and looks at this
// process's signals every tenth of a second; a signal's exception asks the
// watcher to end the group and leaves once it has. `decoder` makes text of
// the output for `shown`.
void pass_output(const core::TiedStart& started, const std::string& input_bytes, py::handle shown,
                 py::handle decoder, ProgramEnd& end) {
    std::optional<py::error_already_set> failed;
    {
        py::gil_scoped_release unlocked;
        core::pass_output_until_ended(
            started.pid, started.to_watcher, input_bytes, started.out, started.err,
            [&](bool from_stderr, const char* data, std::size_t size) {
                if (size > 0) {
                    end.output.append(data, size);
                    if (from_stderr) end.errors.append(data, size);
                    if (decoder.is_none()) return true;
                }
                py::gil_scoped_acquire held;
                try {
                    if (size == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
                    if (size > 0) shown.attr("write")(decoder.attr("decode")(py::bytes(data, size)));
                } catch (py::error_already_set& caught) {
                    failed.emplace(std::move(caught));
                    return false;
                }
                return true;
            });
    }
    if (!failed) return;
    ::kill(started.pid, SIGTERM);
    {
        py::gil_scoped_release unlocked;
        core::reap_tied(started.pid);
    }
    throw std::move(*failed);
}

// os.fsencode of each item: the texts exec takes.
std::vector<std::string> fs_texts(py::handle items) {
    std::vector<std::string> texts;
    for (py::handle item : items) texts.push_back(os_path(item));
    return texts;
}

// The command run through tied_start, started by posix_spawn: no code of
// this interpreter runs between fork and exec (no at-fork handler of the
// libraries it has loaded runs in a child of a threaded process), and no
// exec-status pipe is waited on. Its output is read until tied_start ends,
// never until the pipes' end, which a process forked meanwhile by another
// thread may hold; the same goes for its report. A program that could not
// run raises the OSError subprocess would have raised for it.
ProgramEnd run_tied(py::handle cmd, py::handle input, py::handle env, py::handle cwd, py::handle limit,
                    py::handle shown) {
    const py::list program_command = command_list(cmd);
    std::optional<std::vector<std::string>> environment;
    if (!env.is_none()) {
        environment.emplace();
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(builtin("dict")(env)))
            environment->push_back(os_path(name) + "=" + os_path(value));
    }
    std::optional<std::string> folder;
    if (!cwd.is_none()) folder = os_path(cwd);
    std::string input_bytes;
    if (!input.is_none()) {
        input_bytes = is_str(input) ? input.attr("encode")(text_encoding()).cast<std::string>()
                                    : input.cast<std::string>();
    }
    py::object decoder = shown.is_none() ? py::object(py::none())
                                         : import("codecs").attr("getincrementaldecoder")(text_encoding())("replace");
    // Nothing between the start and the wait raises: the watcher is always
    // reaped and its pipes closed.
    const core::TiedStart started =
        core::start_tied(fs_texts(tied_command(program_command, core::kTiedReportDescriptor, time_bound(limit))),
                         environment ? &*environment : nullptr, folder ? &*folder : nullptr, !input.is_none());
    if (started.error != 0) raise_os_error(started.error, py::str(tied_start_path()));
    ClosedAtEnd out(started.out), err(started.err), report_reader(started.report);
    ProgramEnd end;
    pass_output(started, input_bytes, shown, decoder, end);
    int returncode = 0;
    {
        py::gil_scoped_release unlocked;
        returncode = core::reap_tied(started.pid);
    }
    end.returncode = py::int_(returncode);
    const core::TiedReport report = core::read_tied_report(report_reader.fd());
    // subprocess names the program it could not run.
    if (report.answered && report.start_error != 0) raise_os_error(report.start_error, program_command[0]);
    end.past_time_bound = report.ended && report.ending == core::TiedEnding::time_bound;
    return end;
}

// The time limit the program was given (what the front set, else what
// Pyomo's solve was given), or None.
py::object program_time_limit(py::handle opt) {
    py::object limit = py::getattr(opt, kProgramTimeLimit, py::none());
    return limit.is_none() ? py::getattr(opt, "_timelimit", py::none()) : limit;
}

// Pyomo's way of running a program (its _execute_command), with the program
// and everything it starts tied to this process and bounded by its time
// limit: when the process ends, killed or not, or the limit and a grace
// have passed, they end. A program stopped at its bound raises TimeoutError;
// one that ends with another status than 0 raises Pyomo's ApplicationError
// naming that status and its last line on stderr.
py::object run_program(py::handle opt, py::handle command) {
    py::module_ sys = import("sys");
    py::object clock = import("time").attr("time");
    py::object start = clock();
    py::object input = command.contains("script") ? py::object(command["script"]) : py::object(py::none());
    py::object cwd = command.contains("cwd") ? py::object(command["cwd"]) : py::object(py::none());
    py::object shown = py::bool_(opt.attr("_tee")) ? py::object(sys.attr("stdout")) : py::object(py::none());
    py::object cmd = command.attr("cmd");
    py::object limit = program_time_limit(opt);
    py::object failure = import("pyomo.common.errors").attr("ApplicationError");
    ProgramEnd end;
    try {
        end = run_tied(cmd, input, command.attr("env"), cwd, limit, shown);
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_OSError)) throw;
        PyErr_SetObject(failure.ptr(), py::str(cat("Could not execute the command: ", cmd, "\tError message: ",
                                                   caught.value()))
                                           .ptr());
        throw py::error_already_set();
    }
    sys.attr("stdout").attr("flush")();
    py::setattr(opt, "_last_solve_time", clock() - start);
    if (end.past_time_bound) {
        PyErr_SetObject(PyExc_TimeoutError,
                        py::str(cat("the solver program ran past its time limit of ", limit,
                                    " s and its grace, and was stopped"))
                            .ptr());
        throw py::error_already_set();
    }
    if (!equals(end.returncode, py::int_(0))) {
        const std::string line = last_line(end.errors);
        PyErr_SetObject(failure.ptr(),
                        py::str(cat("Solver (", opt.attr("name"), ") did not exit normally: exit status ",
                                    end.returncode,
                                    line.empty() ? std::string(", nothing on stderr")
                                                 : cat(", its last line on stderr: ", line)))
                            .ptr());
        throw py::error_already_set();
    }
    py::list outcome;
    outcome.append(end.returncode);
    outcome.append(as_text(end.output));
    return outcome;
}

}  // namespace

bool runs_a_program(py::handle opt) {
    return py::hasattr(opt, "_execute_command") && py::hasattr(opt, "create_command_line");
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
        if (owner.is_none() || !tied_start_runs()) return original(*args, **kwargs);
        py::object command = args.size() > 0 ? py::object(args[0]) : py::object(kwargs["command"]);
        return run_program(owner, command);
    });
}

void remember_tied_start(const py::module_& m) {
    py::object os_path_module = import("os").attr("path");
    py::object here = os_path_module.attr("dirname")(os_path_module.attr("abspath")(m.attr("__file__")));
    tied_start_path() = text(os_path_module.attr("join")(here, "tied_start"));
}

}  // namespace tovarin::solver
