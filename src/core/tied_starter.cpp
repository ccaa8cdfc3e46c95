#include "core/child_start.hpp"
#include "core/tied_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace tovarin::core {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point seconds_from_now(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A started child's file actions: the pipes onto its standard streams (its
// standard input /dev/null when it is given none: the watcher and the
// program run in groups of their own, in the background of a terminal, where
// a read of the caller's terminal would stop them), the report descriptor
// where there is one, no other descriptor, and its folder. Every source lies
// at kFirstPipeDescriptor or above, so that no move overwrites a source still
// to be moved.
int add_started_file_actions(posix_spawn_file_actions_t& actions, const Pipe* input, const Pipe& output,
                             const Pipe& errors, const Pipe* report, const std::string* folder) {
    int error = input != nullptr ? ::posix_spawn_file_actions_adddup2(&actions, input->read, 0)
                                 : ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, output.write, 1);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, errors.write, 2);
    if (error == 0 && report != nullptr)
        error = ::posix_spawn_file_actions_adddup2(&actions, report->write, kTiedReportDescriptor);
    if (error == 0) error = close_from(actions, report != nullptr ? kTiedReportDescriptor + 1 : 3);
    if (error == 0 && folder != nullptr) error = ::posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    return error;
}

// Starts `arguments` (arguments[0] a path) over pipes, the leader of a
// process group of its own; with `with_report`, a report pipe at
// kTiedReportDescriptor besides.
TiedStart start_over_pipes(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                           const std::string* folder, bool with_input, bool with_report) {
    TiedStart started;
    Pipe input, output, errors, report;
    if ((with_input && !open_pipe(input)) || !open_pipe(output) || !open_pipe(errors) ||
        (with_report && !open_pipe(report))) {
        started.error = errno;
    } else {
        started.error = start_child(started.pid, arguments, environment,
                                    [&](posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
                                        const int error = add_started_file_actions(
                                            actions, with_input ? &input : nullptr, output, errors,
                                            with_report ? &report : nullptr, folder);
                                        if (error != 0) return error;
                                        // Group 0: a group of its own, led by the child.
                                        return restore_default_signals(attributes, POSIX_SPAWN_SETPGROUP);
                                    });
    }
    // The child's ends are its own alone from here on.
    for (int* end : {&input.read, &output.write, &errors.write, &report.write}) close_fd(*end);
    if (started.error != 0) {
        started.pid = -1;
        for (int* end : {&input.write, &output.read, &errors.read, &report.read}) close_fd(*end);
    }
    started.to_watcher = input.write;
    started.out = output.read;
    started.err = errors.read;
    started.report = report.read;
    return started;
}

void close_ends(TiedStart& started) {
    for (int* end : {&started.to_watcher, &started.out, &started.err, &started.report}) close_fd(*end);
}

// Whether the child `pid` is still there to be reaped, running or ended: its
// pid, and the id of the group it leads, name no other process yet.
bool unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Reaps the child `pid`: its wait status, or nothing when the system reaped
// it (SIGCHLD ignored). Blocks until it ends.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (true) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

// A sink for the wait once the group was asked to end: it drops what comes
// and stops the wait when SIGKILL and the slack past it are due.
OutputSink dropped_while_ending() {
    const Clock::time_point until = seconds_from_now(kSigtermToSigkillSeconds + kWatcherSlackSeconds);
    return [until](bool, const char*, std::size_t) { return Clock::now() < until; };
}

// Where subprocess looks for a program: PATH of the environment it is given.
const char* search_path(const std::vector<std::string>* environment) {
    if (environment == nullptr) return ::getenv("PATH");
    for (const std::string& entry : *environment)
        if (entry.rfind("PATH=", 0) == 0) return entry.c_str() + 5;
    return nullptr;
}

}  // namespace

TiedStart start_tied(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                     const std::string* folder, bool with_input) {
    return start_over_pipes(arguments, environment, folder, with_input, true);
}

ProgramRun wait_for_tied(TiedStart& started, const std::string& input, std::optional<double> bound,
                         const OutputSink& sink) {
    ProgramRun run;
    const pid_t watcher = started.pid;
    const auto watcher_ended = [watcher] { return child_ended(watcher); };
    // The watcher's last deadline: the bound, then SIGKILL a grace after the
    // SIGTERM; past it and the slack, it is stuck or stopped.
    const Clock::time_point overdue_at =
        bound ? seconds_from_now(*bound + kSigtermToSigkillSeconds + kWatcherSlackSeconds) : Clock::time_point::max();
    bool overdue = false;
    bool finished = pass_output_until(
        watcher, started.to_watcher, input, started.out, started.err,
        [&](bool from_stderr, const char* data, std::size_t size) {
            if (size == 0 && Clock::now() >= overdue_at) {
                overdue = true;
                return false;
            }
            return sink(from_stderr, data, size);
        },
        watcher_ended);
    started.to_watcher = -1;
    // Ended just as the wait stopped: its report tells the rest.
    if (!finished && watcher_ended()) {
        finished = true;
        run.interrupted = !overdue;
    }
    if (!finished && !overdue) {
        run.interrupted = true;
        ::kill(watcher, SIGTERM);
        finished =
            pass_output_until(watcher, -1, {}, started.out, started.err, dropped_while_ending(), watcher_ended);
    }
    TiedReport report;
    report.read_waiting(started.report);
    if (!finished) {
        // The program's group first, while the watcher lives: a watcher
        // ends only once it has reaped the program and the group is empty,
        // so until then the group's id names no other group.
        if (report.program > 0) ::kill(-report.program, SIGKILL);
        ::kill(watcher, SIGKILL);
        if (report.program > 0) ::kill(-report.program, SIGKILL);
        run.past_time_bound = overdue;
    }
    const std::optional<int> watcher_status = reap(watcher);
    report.read_waiting(started.report);
    close_ends(started);
    if (report.answered) run.start_error = report.start_error;
    if (report.ended) {
        run.past_time_bound = report.ending == TiedEnding::time_bound;
        run.wait_status = report.wait_status;
    } else if (finished && !run.interrupted) {
        // It refused its arguments or was killed: its own status tells.
        run.wait_status = watcher_status;
    }
    return run;
}

ProgramRun run_direct(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                      const std::string* folder, bool with_input, const std::string& input,
                      std::optional<double> bound, const OutputSink& sink) {
    ProgramRun run;
    TiedStart started;
    std::vector<std::string> tried = arguments;
    run.start_error = run_on_path(arguments[0], search_path(environment), [&](const std::string& candidate) {
        tried[0] = candidate;
        started = start_over_pipes(tried, environment, folder, with_input, false);
        return started.error;
    });
    if (run.start_error != 0) return run;
    const pid_t program = started.pid;
    GroupWatch group(program, bound);
    const auto over = [&] {
        if (!group.leader_has_ended()) {
            int status = 0;
            const pid_t reaped = ::waitpid(program, &status, WNOHANG);
            if (reaped == program) group.leader_ended(status);
            if (reaped < 0 && errno == ECHILD) group.leader_ended(kUnknownWaitStatus);
        }
        return group.look(false);
    };
    bool finished = pass_output_until(program, started.to_watcher, input, started.out, started.err, sink, over);
    started.to_watcher = -1;
    if (!finished) {
        run.interrupted = true;
        group.end_group(TiedEnding::caller_gone);
        finished = pass_output_until(program, -1, {}, started.out, started.err, dropped_while_ending(), over);
    }
    if (!finished) {
        ::kill(-program, SIGKILL);
        if (!group.leader_has_ended() && ended_within(program, kWatcherSlackSeconds)) over();
    }
    close_ends(started);
    run.past_time_bound = group.ending() == TiedEnding::time_bound;
    if (group.leader_status() != kUnknownWaitStatus) run.wait_status = group.leader_status();
    return run;
}

LoneRun run_alone(const std::string& path, double seconds) {
    LoneRun run;
    pid_t pid = -1;
    run.error = start_child(pid, {path}, nullptr, [](posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
        int error = 0;
        for (int stream = 0; stream < 3 && error == 0; ++stream)
            error = ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
        if (error == 0) error = close_from(actions, 3);
        // Group 0: a group of its own, so that what it started ends with it.
        return error != 0 ? error : restore_default_signals(attributes, POSIX_SPAWN_SETPGROUP);
    });
    if (run.error != 0) return run;
    run.timed_out = !ended_within(pid, seconds);
    // Only while its leader is unreaped does the group's id name this group.
    if (unreaped(pid)) ::kill(-pid, SIGKILL);
    const std::optional<int> status = reap(pid);
    run.status_unknown = !status;
    if (status) run.exit_code = exit_code_of(*status);
    return run;
}

}  // namespace tovarin::core
