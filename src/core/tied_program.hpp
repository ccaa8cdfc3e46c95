// A solver program run through the program `tied_start`, which stays beside
// it as its watcher: the program leads a process group of its own, and the
// watcher ends that whole group (SIGTERM, then SIGKILL a grace later) when
// the process that started it ends, when a time bound passes, when a signal
// asks it to, or when the program has ended and left processes behind. The
// watcher tells its starter what happened through a report pipe in records
// of a fixed length, so that the starter never waits for the pipe's end,
// which any process forked meanwhile may hold.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovarin::core {

// Seconds between the SIGTERM the watcher sends to the program's group and
// the SIGKILL that follows for what still runs.
inline constexpr int kTiedGraceSeconds = 3;

// How the watcher ended the program's group: the second record of its report.
enum class TiedEnding : std::int32_t {
    program_ended = 0,   // the program ended by itself (what it left behind was ended)
    time_bound = 1,      // the time bound passed
    caller_gone = 2,     // its parent ended, or a signal asked it to end
};

// The report as the starter reads it once the watcher has ended.
struct TiedReport {
    // Whether the watcher wrote the first record at all: it refused its
    // arguments, or was killed before it knew, when it did not.
    bool answered = false;
    // The errno of a program that could not be started; 0 when it ran.
    int start_error = 0;
    // Whether the second record came, and what it said.
    bool ended = false;
    TiedEnding ending = TiedEnding::program_ended;
};

// In `tied_start`, in the child that becomes the program: runs
// `arguments[0]` with `arguments` (a null-ended list). A name without a
// folder is looked for on PATH as the interpreter's subprocess looks for it:
// each folder in turn, an empty entry meaning the working folder, and
// "/bin:/usr/bin" without PATH. Returns only when nothing could be run, with
// the errno subprocess would report: the first failure other than a missing
// file or folder, else the last one.
int exec_on_path(char* const arguments[]);

// In `tied_start`: writes one record (a native 32-bit integer) to the report
// pipe `fd`; four bytes go through a pipe in one piece.
void send_report_record(int fd, std::int32_t record);

// In the starter, once the watcher has ended: the records waiting in the
// report pipe, read without waiting (its other writers, if any, decide
// nothing).
TiedReport read_tied_report(int read_end);

// What the starter does while the watcher runs: called with each piece of
// the program's output as it comes (`from_stderr` tells the stream apart),
// and at least every tenth of a second with nothing, so that the starter may
// look at its own signals; a call that returns false stops the wait.
using OutputSink = std::function<bool(bool from_stderr, const char* data, std::size_t size)>;

// Writes `input` to `in` (then closes it; -1 when there is no input), passes
// on what comes from `out` and `err` to `sink` until the process `watcher`
// (a child of this process, not reaped here) has ended, then what is left
// in the pipes without waiting for their end: once the watcher has ended,
// the group it watched has ended too. True when the watcher ended, false
// when the sink stopped the wait first.
bool pass_output_until_ended(pid_t watcher, int in, const std::string& input, int out, int err,
                             const OutputSink& sink);

// The descriptor the starter gives the watcher its report pipe on.
inline constexpr int kTiedReportDescriptor = 3;

// A watcher as the starter holds it: its pid and the starter's ends of its
// pipes (-1 where there is none), or the errno of a start that failed, with
// nothing started and nothing open.
struct TiedStart {
    pid_t pid = -1;
    int to_watcher = -1;  // its standard input, when it was given one
    int out = -1;         // its standard output
    int err = -1;         // its standard error
    int report = -1;      // its report pipe
    int error = 0;
};

// In the starter: starts `tied_start` (`arguments`, whose report descriptor
// must be kTiedReportDescriptor) with `environment` ("NAME=value" entries;
// this process's own when null) in `folder` (the current one when null).
// Its standard output and error are pipes, its standard input one too with
// `with_input` (else this process's own), and it inherits no other
// descriptor. posix_spawn starts it without the exec-status pipe of the
// interpreter's subprocess, whose end a process forked meanwhile by another
// thread would hold, so that the start waited for that process to end; the
// other pipes' ends are read until the watcher ends, never until their end.
TiedStart start_tied(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                     const std::string* folder, bool with_input);

// In the starter: reaps the watcher and gives its exit status as subprocess
// does. Blocks until it ends.
int reap_tied(pid_t watcher);

// In the starter: runs `path` alone (no arguments, its standard streams on
// /dev/null, no other descriptor, no pipe at all) and waits for it: its exit
// status as subprocess gives it, or the errno of a start that failed in
// `error`.
struct LoneRun {
    int exit_code = 0;
    int error = 0;
};
LoneRun run_alone(const std::string& path);

}  // namespace tovarin::core
