// The program `tied_start`: what the solver front runs in place of a solver
// program, so that the interpreter starts a program of its own without any
// of its code running between fork and exec (no preexec_fn: it may use vfork
// or posix_spawn, and runs no at-fork handler of any library in a child of a
// threaded process), while the solver program and everything it starts
// still end with the process that started it, and within a time bound.
//
// It starts the program as the leader of a process group of its own and
// stays beside it as its watcher: it takes in the group's orphans (a child
// subreaper) and ends the whole group, SIGTERM first and SIGKILL
// kSigtermToSigkillSeconds later, when its parent ends (the parent-death signal,
// and a look at its parent every quarter second), when it gets SIGTERM,
// SIGINT or SIGHUP, when the time bound passes, or when the program has
// ended and left processes behind. It ends once the group has, with the
// program's exit status. A process that leaves the group (setsid, setpgid)
// is beyond its reach. Its starter puts it in a process group of its own,
// apart from its own and the program's, so that a signal to the starter's
// whole group leaves it to end the program's. Built as a program of its own
// (not part of the kernels' library) and installed beside the solver module.
#include "core/process_lifetime.hpp"
#include "core/tied_program.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

using tovarin::core::GroupWatch;
using tovarin::core::TiedEnding;
using Clock = GroupWatch::Clock;

// The usage text, with the grace from SIGTERM to SIGKILL as the watcher
// keeps it.
std::string usage() {
    return "usage: tied_start <parent pid> <report fd> <time bound> <program> [<argument> ...]\n"
           "Runs <program> as the leader of a process group of its own and ends the whole group (SIGTERM,\n"
           "then SIGKILL " +
           std::to_string(tovarin::core::kSigtermToSigkillSeconds) +
           " s later) when <parent pid> ends, when tied_start gets SIGTERM, SIGINT or SIGHUP,\n"
           "when <time bound> seconds have passed (\"-\": no bound), or when the program has ended.\n"
           "Writes to <report fd> (a pipe, inherited) records of 4 bytes (native integers): once the\n"
           "program runs or could not run, 0 and then the program's pid, or the errno alone; once the\n"
           "group has ended, how (0: the program ended, 1: the time bound passed, 2: its parent ended or a\n"
           "signal came), then the program's wait status as waitpid gives it (-1: unknown).\n"
           "The program gets the signal mask and the actions for SIGPIPE and SIGCHLD that tied_start was\n"
           "given.\n"
           "Exit status: the program's own (128 + the signal's number when a signal ended it), or\n"
           "  2    the arguments are not as above\n"
           "  3    <report fd> is 0, 1 or 2, or no open pipe\n"
           "  4    <parent pid> is not the parent of tied_start\n"
           "  127  the program could not be run\n";
}

constexpr int kUsageError = 2;
constexpr int kBadReportFd = 3;
constexpr int kNotItsParent = 4;
// As a shell ends when it cannot run a program.
constexpr int kCouldNotRun = 127;
// A billion seconds: some 31 years.
constexpr double kLongestBound = 1e9;

std::optional<int> whole_number(const char* digits) {
    int value = 0;
    const char* end = digits + std::strlen(digits);
    auto [stop, error] = std::from_chars(digits, end, value);
    if (error != std::errc() || stop != end || value < 0) return std::nullopt;
    return value;
}

// The time bound: a finite number of seconds above 0, or "-" for none.
std::optional<std::optional<double>> time_bound(const char* text) {
    if (std::strcmp(text, "-") == 0) return std::optional<double>();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    // Beyond the steady clock's reach (and any solve's): no bound.
    if (seconds > kLongestBound) return std::optional<double>();
    return std::optional<double>(seconds);
}

int refuse(int status, const char* why, const char* detail = "") {
    std::fprintf(stderr, "tied_start: %s%s\n", why, detail);
    return status;
}

// Why `fd` cannot carry the report, or nothing when it can.
const char* report_fd_fault(int fd) {
    if (fd <= 2) return "the report fd is a standard stream (0, 1 or 2): ";
    struct stat about {};
    if (::fstat(fd, &about) != 0) return "the report fd is not open: ";
    if (!S_ISFIFO(about.st_mode)) return "the report fd is not a pipe: ";
    return nullptr;
}

// The exit status a shell gives for a process's wait status (0 when it is
// unknown, as subprocess gives for a child reaped elsewhere).
int shell_status(int wait_status) {
    if (wait_status == tovarin::core::kUnknownWaitStatus) return 0;
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// The signal actions the program is given back, as tied_start was given them.
struct GivenActions {
    sigset_t mask;
    void (*sigpipe)(int);
    void (*sigchld)(int);
};

struct Started {
    pid_t pid = -1;
    int error = 0;
};

// Starts the program as the leader of a group of its own, tied to this
// watcher and with the signal mask and the SIGPIPE and SIGCHLD actions this
// watcher was given; learns through a pipe of its own whether the exec took
// place.
Started start_program(char* const arguments[], const GivenActions& given) {
    int outcome[2];
    if (!tovarin::core::open_cloexec_pipe(outcome)) return {-1, errno};
    const pid_t watcher = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        tovarin::core::end_with_parent(watcher);
        ::sigprocmask(SIG_SETMASK, &given.mask, nullptr);
        ::signal(SIGPIPE, given.sigpipe);
        ::signal(SIGCHLD, given.sigchld);
        const int error = tovarin::core::exec_on_path(arguments);
        tovarin::core::send_report_record(outcome[1], error);
        std::_Exit(kCouldNotRun);
    }
    const int fork_error = errno;
    ::close(outcome[1]);
    if (pid < 0) {
        ::close(outcome[0]);
        return {-1, fork_error};
    }
    // Set from both sides: the group exists before either goes on.
    ::setpgid(pid, pid);
    int error = 0;
    ssize_t n;
    while ((n = ::read(outcome[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(outcome[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {-1, error};
    }
    return {pid, 0};
}

// Watches the group of `program` until it has ended; the program's wait
// status and why the group ended.
class Watch {
public:
    Watch(pid_t parent, pid_t program, std::optional<double> bound)
        : parent_(parent), program_(program), group_(program, bound) {}

    TiedEnding run(const sigset_t& awaited) {
        while (true) {
            reap();
            if (group_.look(::getppid() != parent_)) return group_.ending();
            const int signal_number = wait_for(awaited, group_.next_look() - Clock::now());
            if (signal_number == SIGTERM || signal_number == SIGINT || signal_number == SIGHUP)
                group_.end_group(TiedEnding::caller_gone);
        }
    }

    int program_status() const { return group_.leader_status(); }

private:
    // Reaps the program and every orphan of its group that came here. No
    // child at all, the program unreaped: the system reaped it, so it has
    // ended.
    void reap() {
        while (true) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid == program_) group_.leader_ended(status);
            if (pid > 0) continue;
            if (pid < 0 && errno == ECHILD && !group_.leader_has_ended())
                group_.leader_ended(tovarin::core::kUnknownWaitStatus);
            return;
        }
    }

    static int wait_for(const sigset_t& awaited, Clock::duration wait) {
        if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec timeout{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        return ::sigtimedwait(&awaited, nullptr, &timeout);
    }

    pid_t parent_;
    pid_t program_;
    GroupWatch group_;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 1) {
        std::fputs(usage().c_str(), stderr);
        return kUsageError;
    }
    const std::optional<int> parent = argc >= 5 ? whole_number(argv[1]) : std::nullopt;
    const std::optional<int> report = argc >= 5 ? whole_number(argv[2]) : std::nullopt;
    const std::optional<std::optional<double>> bound = argc >= 5 ? time_bound(argv[3]) : std::nullopt;
    if (!parent || !report || !bound)
        return refuse(kUsageError, "expected <parent pid> <report fd> <time bound> <program> [<argument> ...]");
    if (const char* fault = report_fd_fault(*report)) return refuse(kBadReportFd, fault, argv[2]);
    // The report's end came inheritable, so that it could reach this
    // program; the solver program must not keep it.
    ::fcntl(*report, F_SETFD, FD_CLOEXEC);

    // Signals wait in the queue from here on, for sigtimedwait: none can end
    // the watcher before it ends the group.
    GivenActions given{};
    sigset_t awaited;
    sigemptyset(&awaited);
    for (int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&awaited, signal_number);
    ::sigprocmask(SIG_BLOCK, &awaited, &given.mask);
    // A report that no one reads any more (its reader was killed) must not
    // end the watcher before the group.
    given.sigpipe = ::signal(SIGPIPE, SIG_IGN);
    // Ignored, as a caller that ignores it hands it on, SIGCHLD would have
    // the system reap the program: its status would be lost and its end
    // never seen.
    given.sigchld = ::signal(SIGCHLD, SIG_DFL);
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGHUP, 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
    // The parent may have ended before the request: the watcher then belongs
    // to another process already and no signal will come.
    if (::getppid() != static_cast<pid_t>(*parent))
        return refuse(kNotItsParent, "the given parent pid is not its parent: ", argv[1]);

    const Started started = start_program(argv + 4, given);
    tovarin::core::send_report_record(*report, started.error);
    if (started.pid >= 0) tovarin::core::send_report_record(*report, started.pid);
    if (started.pid < 0) {
        std::fprintf(stderr, "tied_start: cannot run %s: %s\n", argv[4], std::strerror(started.error));
        return kCouldNotRun;
    }
    Watch watch(*parent, started.pid, *bound);
    const TiedEnding ending = watch.run(awaited);
    tovarin::core::send_report_record(*report, static_cast<std::int32_t>(ending));
    tovarin::core::send_report_record(*report, watch.program_status());
    return shell_status(watch.program_status());
}
