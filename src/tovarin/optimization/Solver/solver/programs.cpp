// Solver programs run as child processes (Couenne, Bonmin, Ipopt, a SCIP
// program), started through tied_start so that they never outlive the
// process that started them nor their time bound, in the run folder of
// their solve (run_folders.cpp); where tied_start cannot run, started
// directly, still bounded. Their version queries go through the same start.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/process_wide.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/child_start.hpp"
#include "core/process_lifetime.hpp"
#include "core/tied_program.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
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

// Where tied_start lies: beside the module file as the package installed
// it, read once when the module loaded (tests and users may point __file__
// at other solver folders afterwards).
std::string& tied_start_path() {
    static std::string path;
    return path;
}

// Seconds the check of tied_start waits for it: it only shows its usage.
constexpr double kTiedStartCheckSeconds = 5;

// Whether tied_start runs here (an installer may drop its exec bit, a
// noexec mount may hold the package): asked once per process, as the module
// loads (remember_tied_start), by running it without arguments, which only
// shows its usage and ends with status 2. No pipe is waited on, so a process
// forked meanwhile by another thread holds none, and the wait is bounded. A
// run whose status the system took (SIGCHLD ignored) counts as a run. Where
// it cannot run, one line says so, and programs start directly. A check that
// could not start it for want of resources (the process limit reached)
// answers nothing: it raises the OSError of that start, and is asked again
// at the next program's start.
bool tied_start_runs() {
    return py::bool_(process_wide("solver.tied_start_runs", [] {
        const std::string& path = tied_start_path();
        // A wait on a child process.
        const core::LoneRun run =
            run_without_gil_while_waiting([&] { return core::run_alone(path, kTiedStartCheckSeconds); });
        if (core::lacked_resources(run.error)) raise_os_error(run.error, py::str(path));
        std::string why;
        if (run.error != 0) {
            // As subprocess words it: "[Errno 13] Permission denied: '<path>'".
            why = text(builtin("OSError")(run.error, import("os").attr("strerror")(run.error), py::str(path)));
        } else if (run.timed_out) {
            why = cat("it did not end within ", py::int_(static_cast<int>(kTiedStartCheckSeconds)), " s");
        } else if (!run.status_unknown && run.exit_code != 2) {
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
constexpr int kSecondsPastTheLimit = 3;
// The longest part of a program's last line on stderr that a failure names.
constexpr std::size_t kLastLineLength = 200;
// Seconds a version query may take before its program is ended, as Pyomo
// gives its own.
constexpr double kVersionAnswerSeconds = 5;

// The time bound of a program given `limit` (None: no bound): the limit and
// the room past it.
std::optional<double> program_bound(py::handle limit) {
    if (limit.is_none()) return std::nullopt;
    return py::float_(py::reinterpret_borrow<py::object>(limit)).cast<double>() + kSecondsPastTheLimit;
}

// The time bound as tied_start takes it.
std::string bound_text(std::optional<double> bound) {
    if (!bound) return "-";
    return text(py::repr(py::float_(*bound)));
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

// How a program ended.
struct ProgramEnd {
    // The errno of a start that failed (of the program, or of its watcher):
    // then nothing ran.
    int start_error = 0;
    // Its wait status; nothing when the system reaped it (SIGCHLD ignored).
    std::optional<int> wait_status;
    // stdout and stderr in the order they came, as Pyomo keeps its log.
    std::string output;
    std::string errors;
    bool past_time_bound = false;

    // The return code as subprocess gives it: minus the signal that ended
    // the program, 0 when no one knows.
    int returncode() const { return wait_status ? core::exit_code_of(*wait_status) : 0; }
};

// Passes a program's output on as it comes: into `end`, and to `shown` (a
// stream, or None) as text. Between pieces, at least every 0.1 s, the main
// thread runs the interpreter's pending signal handlers (the program runs in
// a group of its own, which the terminal's Ctrl-C does not reach). The first
// exception (a handler's or the stream's) stops the wait and is kept for the
// caller to raise once the program's group has ended.
class OutputPassing {
public:
    OutputPassing(py::handle shown, ProgramEnd& end)
        : shown_(py::reinterpret_borrow<py::object>(shown)),
          decoder_(shown.is_none()
                       ? py::object(py::none())
                       : import("codecs").attr("getincrementaldecoder")(text_encoding())("replace")),
          end_(end) {}

    // Called without the GIL.
    core::OutputSink sink() {
        return [this](bool from_stderr, const char* data, std::size_t size) {
            if (size > 0) {
                end_.output.append(data, size);
                if (from_stderr) end_.errors.append(data, size);
                if (decoder_.is_none()) return true;
            }
            return run_with_gil([&] {
                try {
                    if (size == 0) check_signals();
                    if (size > 0) shown_.attr("write")(decoder_.attr("decode")(py::bytes(data, size)));
                } catch (py::error_already_set& caught) {
                    failed_.emplace(std::move(caught));
                    return false;
                }
                return true;
            });
        };
    }

    // Raises what stopped the wait, if anything did.
    void raise_if_stopped() {
        if (!failed_) return;
        py::error_already_set failed = std::move(*failed_);
        failed_.reset();
        throw std::move(failed);
    }

private:
    py::object shown_;
    py::object decoder_;
    ProgramEnd& end_;
    std::optional<py::error_already_set> failed_;
};

// os.fsencode of each item: the texts exec takes.
std::vector<std::string> fs_texts(py::handle items) {
    std::vector<std::string> texts;
    for (py::handle item : items) texts.push_back(os_path(item));
    return texts;
}

// Runs the command through tied_start where it runs, else directly, both
// started by posix_spawn: no code of this interpreter runs between fork and
// exec (no at-fork handler of the libraries it has loaded runs in a child of
// a threaded process), and no exec-status pipe is waited on. Its output is
// read until the watcher (or the program's group) has ended, never until the
// pipes' end, which a process forked meanwhile by another thread may hold;
// the same goes for the report. Either way the program leads a group of its
// own, ended at its bound; the direct start only loses the tie to this
// process's death. A start that failed gives its errno; a signal that came
// meanwhile raises once the program's group has ended.
ProgramEnd run_started(py::handle cmd, py::handle input, py::handle env, py::handle cwd,
                       std::optional<double> bound, py::handle shown, bool tied) {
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
    ProgramEnd end;
    OutputPassing passing(shown, end);
    const core::OutputSink sink = passing.sink();
    const auto* given_environment = environment ? &*environment : nullptr;
    const auto* given_folder = folder ? &*folder : nullptr;
    core::ProgramRun run;
    if (tied) {
        const std::vector<std::string> arguments =
            fs_texts(tied_command(program_command, core::kTiedReportDescriptor, bound_text(bound)));
        // Nothing between the start and the wait raises: the watcher is
        // always reaped and its pipes closed.
        core::TiedStart started = core::start_tied(arguments, given_environment, given_folder, !input.is_none());
        if (started.error != 0) {
            end.start_error = started.error;
            return end;
        }
        // A wait on a child process, for as long as the time limit allows.
        run = run_without_gil_while_waiting([&] { return core::wait_for_tied(started, input_bytes, bound, sink); });
    } else {
        const std::vector<std::string> arguments = fs_texts(program_command);
        // The same wait, on the program itself.
        run = run_without_gil_while_waiting([&] {
            return core::run_direct(arguments, given_environment, given_folder, !input.is_none(), input_bytes, bound,
                                    sink);
        });
    }
    passing.raise_if_stopped();
    end.start_error = run.start_error;
    end.wait_status = run.wait_status;
    end.past_time_bound = run.past_time_bound;
    return end;
}

// The time limit the program was given (what the front set, else what
// Pyomo's solve was given), or None.
py::object program_time_limit(const ModuleGlobals& g, py::handle opt) {
    py::object limit = attribute_or(opt, kProgramTimeLimit, py::none());
    if (!limit.is_none()) return limit;
    return held_foreign_name(g, opt, kProgramLimit).value_or(py::none());
}

// How a program ended, as a failure names it: "exit status 3", or "killed by
// signal 11 (SIGSEGV)"; then its last line on stderr, or where it wrote
// nothing there, its last line of output.
std::string ending_text(const ProgramEnd& end) {
    std::string how = cat("exit status ", py::int_(end.returncode()));
    if (end.wait_status && WIFSIGNALED(*end.wait_status)) {
        const int number = WTERMSIG(*end.wait_status);
        how = cat("killed by signal ", py::int_(number));
        try {
            how = cat(how, " (", import("signal").attr("Signals")(number).attr("name"), ")");
        } catch (py::error_already_set& caught) {
            if (!caught.matches(PyExc_ValueError)) throw;
        }
    }
    const std::string line = last_line(end.errors);
    if (!line.empty()) return cat(how, ", its last line on stderr: ", line);
    // Some programs name the cause on their output only (Ipopt's "EXIT: ...").
    const std::string output_line = last_line(end.output);
    if (output_line.empty()) return cat(how, ", nothing on stderr");
    return cat(how, ", nothing on stderr, its last line of output: ", output_line);
}

// The attribute of a solver object that names how its program last ended
// well (status 0): "exit status 0, its last line on stderr: ...".
constexpr const char* kProgramEnding = "program_ending";

// The file Pyomo reads the program's solution from, or None.
py::object solution_file(const ModuleGlobals& g, py::handle opt) {
    py::object file = held_foreign_name(g, opt, kSolutionFile).value_or(py::none());
    return file.is_none() ? held_foreign_name(g, opt, kSolutionFileOther).value_or(py::none()) : file;
}

[[noreturn]] void raise_application_error(const std::string& message) {
    py::object failure = import("pyomo.common.errors").attr("ApplicationError");
    PyErr_SetObject(failure.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// Pyomo's ApplicationError for a start of `program` that failed with
// `error`: "Solver (asl) could not start the solver program <path>: [Errno
// 11] Resource temporarily unavailable", whichever step of the start it met.
[[noreturn]] void raise_start_failure(py::handle opt, py::handle program, int error) {
    py::object os_error = builtin("OSError")(error, import("os").attr("strerror")(error));
    raise_application_error(
        cat("Solver (", opt.attr("name"), ") could not start the solver program ", program, ": ", os_error));
}

// Pyomo's reading of a program's results (its _postsolve), where a program
// that ended well but wrote no solution file fails with Pyomo's
// ApplicationError naming how it ended and its last line on stderr: rather
// than with a FileNotFoundError of a temporary path, and also where the
// reader takes the missing file for an outcome of its own (Ipopt's, "other"),
// so that every program names the same failure the same way. The reader
// runs first all the same: it writes the log and lets go of the temporary
// files.
py::object name_a_missing_solution(const ModuleGlobals& g, py::handle opt, py::handle original) {
    py::object ending = attribute_or(opt, kProgramEnding, py::none());
    py::object solution = solution_file(g, opt);
    const bool missing = !ending.is_none() && !solution.is_none() &&
                         !py::bool_(import("os").attr("path").attr("exists")(solution));
    py::object results;
    try {
        results = py::reinterpret_borrow<py::object>(original)();
    } catch (py::error_already_set& caught) {
        if (!missing || !caught.matches(PyExc_FileNotFoundError)) throw;
    }
    if (missing) raise_application_error(cat("Solver (", opt.attr("name"), ") wrote no solution: ", ending));
    return results;
}

// Whether programs start through tied_start; a check that could not start
// it raises the start failure of `program`.
bool through_tied_start(py::handle opt, py::handle program) {
    try {
        return tied_start_runs();
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_OSError)) throw;
        raise_start_failure(opt, program, caught.value().attr("errno").cast<int>());
    }
}

// Pyomo's way of running a program (its _execute_command), with the program
// and everything it starts bounded by its time limit and, through
// tied_start, tied to this process: when the process ends, killed or not, or
// the limit and the room past it have passed, they end. A program stopped at
// its bound raises TimeoutError; one that could not be started, or that ends
// with another status than 0, raises Pyomo's ApplicationError naming the
// start's errno, or how it ended and its last line on stderr.
py::object run_program(const ModuleGlobals& g, py::handle opt, py::handle command) {
    py::module_ sys = import("sys");
    py::object clock = import("time").attr("time");
    py::object start = clock();
    py::object input = command.contains("script") ? py::object(command["script"]) : py::object(py::none());
    py::object cwd = command.contains("cwd") ? py::object(command["cwd"]) : py::object(py::none());
    const bool tee = truthy(held_foreign_name(g, opt, kProgramShown).value_or(py::bool_(false)));
    py::object shown = tee ? py::object(sys.attr("stdout")) : py::object(py::none());
    py::object cmd = command.attr("cmd");
    py::object program = command_list(cmd)[0];
    py::object limit = program_time_limit(g, opt);
    py::setattr(opt, kProgramEnding, py::none());
    const bool tied = through_tied_start(opt, program);
    const ProgramEnd end = run_started(cmd, input, command.attr("env"), cwd, program_bound(limit), shown, tied);
    if (end.start_error != 0) raise_start_failure(opt, program, end.start_error);
    sys.attr("stdout").attr("flush")();
    if (held_foreign_name(g, opt, kProgramTime)) py::setattr(opt, "_last_solve_time", clock() - start);
    if (end.past_time_bound) {
        PyErr_SetObject(PyExc_TimeoutError,
                        py::str(cat("the solver program ran past its time limit of ", limit,
                                    " s and its grace, and was stopped"))
                            .ptr());
        throw py::error_already_set();
    }
    if (end.returncode() != 0)
        raise_application_error(cat("Solver (", opt.attr("name"), ") did not exit normally: ", ending_text(end)));
    // For a solution file that Pyomo then misses (see name_a_missing_solution).
    py::setattr(opt, kProgramEnding, py::str(ending_text(end)));
    py::list outcome;
    outcome.append(py::int_(end.returncode()));
    outcome.append(as_text(end.output));
    return outcome;
}

// Pyomo's version query (its _get_version) of a solver program, run through
// the package's own start: subprocess.run would wait for its pipe's end,
// which a process forked meanwhile by another thread holds for as long as
// it lives. `flag` asks the program for its version; a program that cannot
// run or gives no answer within kVersionAnswerSeconds has no version, as
// Pyomo counts it (not available). One that is there but could not be
// started for want of resources has none either, and the owner notes that
// start's errno (kProgramStartFailure), so that the solve names the failure
// of its own start rather than call the program missing.
py::object query_version(py::handle owner, py::handle solver_exec, const char* flag) {
    py::object extract = import("pyomo.opt.base.solvers").attr("_extract_version");
    py::object program = solver_exec.is_none() ? owner.attr("executable")() : py::reinterpret_borrow<py::object>(solver_exec);
    if (program.is_none()) return extract("");
    ProgramEnd end;
    OutputPassing passing(py::none(), end);
    const core::OutputSink sink = passing.sink();
    const std::vector<std::string> arguments{os_path(program), flag};
    py::object clock = import("time").attr("perf_counter");
    py::object began = clock();
    // A wait on a child process.
    const core::ProgramRun run = run_without_gil_while_waiting(
        [&] { return core::run_direct(arguments, nullptr, nullptr, false, {}, kVersionAnswerSeconds, sink); });
    py::setattr(owner, kVersionQueryTime,
                attribute_or(owner, kVersionQueryTime, py::float_(0.0)) + (clock() - began));
    passing.raise_if_stopped();
    py::setattr(owner, kProgramStartFailure,
                core::lacked_resources(run.start_error) ? py::object(py::int_(run.start_error)) : py::none());
    if (run.start_error != 0 || run.past_time_bound) return py::none();
    py::object answer = py::bytes(end.output).attr("decode")(text_encoding(), "ignore");
    py::object version = extract(answer);
    // Some programs of the AMPL Solver Library give no version number.
    py::list words = answer.attr("split")();
    if (version.is_none() && py::len(words) > 0 && py::bool_(words[py::len(words) - 1].attr("startswith")("ASL(")))
        return py::make_tuple(0, 0, 0);
    return version;
}

}  // namespace

bool runs_a_program(py::handle opt) {
    return isinstance_of(opt, import("pyomo.opt.solver").attr("SystemCallSolver"));
}

void RunFolder::prepare(py::handle opt, bool holds_options) {
    py::object folder = folder_;
    if (holds_options) {
        // Couenne reads its option file from the folder it runs in.
        py::setattr(opt, kOptionsFolder, folder_);
        replace_method(g_, opt, "create_command_line", kCommandLine,
                       [folder](py::object, py::object original, py::args args, py::kwargs kwargs) {
                           py::object command = original(*args, **kwargs);
                           command[py::str("cwd")] = folder;
                           return command;
                       });
    }
    if (!runs_a_program(opt)) return;
    // The problem, solution and log files of the solve: Pyomo makes them in
    // the temporary-file context it opens for the solve, before the command.
    replace_method(g_, opt, "_convert_problem", kProblemFiles,
                   [folder](py::object, py::object original, py::args args, py::kwargs kwargs) {
                       import("pyomo.common.tempfiles").attr("TempfileManager").attr("context")().attr("tempdir") =
                           folder;
                       return original(*args, **kwargs);
                   });
    if (!kProgramsEndWithTheirParent) return;
    const ModuleGlobals g = g_;
    const bool bounded = replace_method(g_, opt, "_execute_command", kProgramRun,
                   [g](py::object owner, py::object original, py::args args, py::kwargs kwargs) {
                       // Runs the program as Pyomo would: as long as a solve.
                       if (owner.is_none()) return call_parking_at_exit(original, args, kwargs);
                       py::object command = args.size() > 0 ? py::object(args[0]) : py::object(kwargs["command"]);
                       return run_program(g, owner, command);
                   });
    // Pyomo's own way would run the program unbounded.
    if (!bounded) refuse_without(g_, kProgramRun);
    replace_method(g_, opt, "_postsolve", kProgramEnd,
                   [g](py::object owner, py::object original, py::args args, py::kwargs kwargs) {
                       if (owner.is_none() || args.size() > 0 || kwargs.size() > 0) return original(*args, **kwargs);
                       return name_a_missing_solution(g, owner, original);
                   });
}

void query_versions_through_own_start(const ModuleGlobals& g, py::handle opt, const char* flag) {
    if (!runs_a_program(opt) || !foreign_name(g, kVersionReading)) return;
    replace_method(g, opt, "_get_version", kVersionQuery,
                   [flag](py::object owner, py::object original, py::args args, py::kwargs kwargs) {
                       if (owner.is_none()) return original(*args, **kwargs);
                       py::object solver_exec =
                           args.size() > 0 ? py::object(args[0]) : kwargs.attr("get")("solver_exec");
                       return query_version(owner, solver_exec, flag);
                   });
}

void remember_tied_start(const py::module_& m) {
    py::object os_path_module = import("os").attr("path");
    py::object here = os_path_module.attr("dirname")(os_path_module.attr("abspath")(m.attr("__file__")));
    tied_start_path() = text(os_path_module.attr("join")(here, "tied_start"));
    if (!kProgramsEndWithTheirParent) return;
    // Asked now, so that no solve waits for the answer (up to
    // kTiedStartCheckSeconds), and every call holds its bound from the first.
    try {
        tied_start_runs();
    } catch (py::error_already_set& caught) {
        // Not started for want of resources: asked again at the first
        // program's start.
        if (!caught.matches(PyExc_OSError)) throw;
    }
}

}  // namespace tovarin::solver
