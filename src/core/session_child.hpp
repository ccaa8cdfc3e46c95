// A child program that serves its caller over two pipes, in a session of its
// own: the terminal's Ctrl-C does not reach it, and ending its process group
// ends everything it started. Starting it is one step in which no code of the
// caller runs, so that the caller holds its pid from the moment it exists:
// an interrupt of the caller can then always end it.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovarin::core {

struct SessionChild {
    pid_t pid = -1;
    int to_child = -1;    // writes reach its standard input
    int from_child = -1;  // reads its standard output
    int error = 0;        // errno when it did not start (no pid, no pipes)
};

// Starts `arguments[0]` with `arguments` and exactly `environment` ("NAME=value"
// entries) in `folder`: its standard input and output are pipes to the
// caller, its standard error /dev/null, and it inherits no other descriptor;
// SIGPIPE and SIGXFSZ are back at their defaults. Every end of the pipes is
// close-on-exec from the moment it exists, so that a program another thread
// of the caller starts meanwhile inherits none. Whatever fails on the way (a
// pipe, a set-up call of posix_spawn, the start itself) is reported in
// `error`, and then nothing runs and no descriptor stays open.
SessionChild start_session_child(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const std::string& folder);

// Kills the process group `leader` leads and reaps the leader. Blocks until
// it has ended, which a killed process does at once.
void end_session(pid_t leader);

// The exit status of `pid` as subprocess gives it (its exit code, minus the
// signal that ended it, or 0 when it was reaped elsewhere), once it has
// ended, waiting at most `limit`.
std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tovarin::core
