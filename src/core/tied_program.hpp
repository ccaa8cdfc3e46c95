// A solver program run through the program `tied_start`, which stays beside
// it as its watcher: the program leads a process group of its own, and the
// watcher ends that whole group (SIGTERM, then SIGKILL a grace later) when
// the process that started it ends, when a time bound passes, when a signal
// asks it to, or when the program has ended and left processes behind. The
// watcher tells its starter what happened through a report pipe in records
// of a fixed length, so that the starter never waits for the pipe's end,
// which any process forked meanwhile may hold. Where `tied_start` cannot
// run, the starter starts the program directly and ends its group itself by
// the same rules, all but the tie to its own death.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovarin::core {

// Seconds between the SIGTERM a program's group gets and the SIGKILL that
// follows for what still runs in it.
inline constexpr int kSigtermToSigkillSeconds = 3;

// How the watcher ended the program's group: the third record of its report.
enum class TiedEnding : std::int32_t {
    program_ended = 0,   // the program ended by itself (what it left behind was ended)
    time_bound = 1,      // the time bound passed
    caller_gone = 2,     // its parent ended, or a signal asked it to end
};

// The wait status record of a program whose status no one could learn (it
// was reaped by the system, SIGCHLD being ignored); real wait statuses are
// never negative.
inline constexpr std::int32_t kUnknownWaitStatus = -1;

// The report pipe's records, in the order the watcher writes them, each a
// native 32-bit integer: the errno of a program that could not be started,
// else 0 followed by the program's pid (its group's id); once the group has
// ended, the TiedEnding, then the program's wait status as waitpid gave it
// (kUnknownWaitStatus when none). The starter reads what has come so far,
// as often as it likes.
struct TiedReport {
    // Whether the watcher wrote the first record at all: it refused its
    // arguments, or was killed before it knew, when it did not.
    bool answered = false;
    // The errno of a program that could not be started; 0 when it ran.
    int start_error = 0;
    // The program's pid, once reported; 0 before.
    pid_t program = 0;
    // Whether the group's end was reported, and how it ended.
    bool ended = false;
    TiedEnding ending = TiedEnding::program_ended;
    // The program's wait status, when it was reported and known.
    std::optional<int> wait_status;

    // Adds the records waiting in the report pipe `read_end`, read without
    // waiting (its other writers, if any, decide nothing).
    void read_waiting(int read_end);

private:
    std::vector<std::int32_t> records_;
    std::string partial_;
};

// In `tied_start`, in the child that becomes the program: runs
// `arguments[0]` with `arguments` (a null-ended list). A name without a
// folder is looked for on PATH as the interpreter's subprocess looks for it:
// each folder in turn, an empty entry meaning the working folder, and
// "/bin:/usr/bin" without PATH. Returns only when nothing could be run, with
// the errno subprocess would report: the first failure other than a missing
// file or folder, else the last one.
int exec_on_path(char* const arguments[]);

// The same search with another way to run each candidate: `attempt` runs
// the program at the path it is given and returns 0 once one ran, else its
// errno. `search` is PATH's value (null: none). The first 0, or the errno
// exec_on_path would give.
int run_on_path(const std::string& name, const char* search, const std::function<int(const std::string&)>& attempt);

// In `tied_start`: writes one record (a native 32-bit integer) to the report
// pipe `fd`; four bytes go through a pipe in one piece.
void send_report_record(int fd, std::int32_t record);

// The ending of a program's process group, as its watcher (tied_start, or
// the starter itself for a program started directly) carries it out, one
// look at a time: SIGTERM to the whole group (and SIGCONT, so that a stopped
// one takes it) the first time something asks, SIGKILL
// kSigtermToSigkillSeconds later and again at each look after that, until
// the program has ended and its whole group with it. Asked for when the time
// bound passes, when the program has ended and left processes behind, and
// when the watcher's caller goes.
class GroupWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How often the watcher looks at its group, at the longest.
    static constexpr auto kLookEvery = std::chrono::milliseconds(250);

    // `leader` leads the group; `bound` in seconds from now (none: no bound).
    GroupWatch(pid_t leader, std::optional<double> bound);

    // The program (the group's leader) was reaped with `wait_status`, or
    // found reaped by the system (kUnknownWaitStatus).
    void leader_ended(int wait_status) { leader_status_ = wait_status; }
    bool leader_has_ended() const { return leader_status_.has_value(); }
    // One look: asks for the group's end where it is due, SIGKILL where that
    // is due; true once the leader was reaped and no process of its group is
    // left.
    bool look(bool caller_gone);
    void end_group(TiedEnding why);
    // When the next look is due.
    Clock::time_point next_look() const;

    TiedEnding ending() const { return ending_; }
    // The leader's wait status; kUnknownWaitStatus when it was never reaped
    // here.
    int leader_status() const { return leader_status_.value_or(kUnknownWaitStatus); }

private:
    pid_t leader_;
    Clock::time_point bound_ = Clock::time_point::max();
    Clock::time_point kill_at_ = Clock::time_point::max();
    std::optional<int> leader_status_;
    bool ending_started_ = false;
    TiedEnding ending_ = TiedEnding::program_ended;
};

// What the starter does while a program runs: called with each piece of
// the program's output as it comes (`from_stderr` tells the stream apart),
// and at least every tenth of a second with nothing, so that the starter may
// look at its own signals; a call that returns false stops the wait.
using OutputSink = std::function<bool(bool from_stderr, const char* data, std::size_t size)>;

// Writes `input` to `in` (then closes it; -1 when there is no input), passes
// on what comes from `out` and `err` (-1: none) to `sink` until `over()`
// holds, then what is left in the pipes without waiting for their end: once
// the group that writes to them has ended, everything is in them. `over` is
// asked at every wake, and the end of the process `wakes` (a child of this
// process, not reaped here) wakes the wait at once. True when the wait was
// over, false when the sink stopped it first.
bool pass_output_until(pid_t wakes, int in, const std::string& input, int out, int err, const OutputSink& sink,
                       const std::function<bool()>& over);

// Whether `pid`, a child of this process, has ended; it stays unreaped for
// whoever waits for it. A child the system reaped (SIGCHLD ignored) has ended.
bool child_ended(pid_t pid);

// Waits until the child `pid` has ended (left unreaped) or `seconds` have
// passed; whether it ended.
bool ended_within(pid_t pid, double seconds);

// The descriptor the starter gives the watcher its report pipe on.
inline constexpr int kTiedReportDescriptor = 3;

// A watcher (or a program started directly) as the starter holds it: its
// pid and the starter's ends of its pipes (-1 where there is none), or the
// errno of a start that failed, with nothing started and nothing open.
struct TiedStart {
    pid_t pid = -1;
    int to_watcher = -1;  // its standard input, when it was given one
    int out = -1;         // its standard output
    int err = -1;         // its standard error
    int report = -1;      // its report pipe (none for a program started directly)
    int error = 0;
};

// In the starter: starts `tied_start` (`arguments`, whose report descriptor
// must be kTiedReportDescriptor) with `environment` ("NAME=value" entries;
// this process's own when null) in `folder` (the current one when null), in
// a process group of its own: a signal to the starter's whole group (a
// killed job, `kill -- -PGID`) does not reach it, so that it outlives the
// starter long enough to end the program's group. Its standard output and
// error are pipes, its standard input one too with `with_input` (else
// /dev/null), and it inherits no other descriptor. posix_spawn starts it
// without the exec-status pipe of the interpreter's subprocess, whose end a
// process forked meanwhile by another thread would hold, so that the start
// waited for that process to end; the other pipes' ends are read until the
// watcher ends, never until their end.
TiedStart start_tied(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                     const std::string* folder, bool with_input);

// How a program run from the starter ended.
struct ProgramRun {
    // The errno of a program that could not be started: nothing ran.
    int start_error = 0;
    // The sink stopped the wait (a signal for the starter); the program's
    // group was ended.
    bool interrupted = false;
    // The time bound passed and the group was ended.
    bool past_time_bound = false;
    // How the program ended, as waitpid gives it; nothing when no one could
    // tell.
    std::optional<int> wait_status;
};

// Seconds the starter gives a watcher beyond its own deadline (the bound,
// then the grace from SIGTERM to SIGKILL) before it ends the watcher and
// the program's group itself: a watcher stopped, or stuck, never holds the
// starter past that.
inline constexpr int kWatcherSlackSeconds = 3;

// In the starter: the wait for a watcher from start_tied that was given the
// time bound `bound` (none: no bound), passing its output on to `sink`.
// Should the watcher still run kWatcherSlackSeconds past its own last
// deadline (the bound and the grace), or that long past the grace once the
// sink stopped the wait, the starter kills the program's group and the
// watcher itself. The watcher is reaped and its ends closed.
ProgramRun wait_for_tied(TiedStart& started, const std::string& input, std::optional<double> bound,
                         const OutputSink& sink);

// In the starter, where tied_start cannot run: starts `arguments` (a name
// without a folder looked for on the PATH of `environment`, or of this
// process) as the leader of a process group of its own, with the standard
// streams and descriptors start_tied gives a watcher, and ends its group by
// the watcher's rules (the bound, the program's end, the sink's stop)
// itself. What it loses is only the tie to the starter's own death.
ProgramRun run_direct(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                      const std::string* folder, bool with_input, const std::string& input,
                      std::optional<double> bound, const OutputSink& sink);

// In the starter: runs `path` alone (no arguments, its standard streams on
// /dev/null, no other descriptor, no pipe at all, the leader of a process
// group of its own) and waits for it, for `seconds` at most (then it is
// killed): its exit status as subprocess gives it, or the errno of a start
// that failed in `error`. Whatever it started in its group is killed with
// it, or once it has ended.
struct LoneRun {
    int exit_code = 0;
    int error = 0;
    // The system reaped it (SIGCHLD ignored): it ended, how no one knows.
    bool status_unknown = false;
    // It was still running after the seconds given, and was killed.
    bool timed_out = false;
};
LoneRun run_alone(const std::string& path, double seconds);

}  // namespace tovarin::core
