// Starting a child program over pipes, on the caller's side: pipes whose
// ends no other program inherits, a start in which no code of the caller
// runs, and the exit status as subprocess reports it.
#pragma once
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovarin::core {

struct Pipe {
    int read = -1;
    int write = -1;
};

// The lowest descriptor a pipe end gets: below it lie the standard streams
// and the one further descriptor a child may be given at 3.
inline constexpr int kFirstPipeDescriptor = 4;

// Both ends close-on-exec from the moment they exist (a program another
// thread starts meanwhile inherits neither) and at kFirstPipeDescriptor or
// above: a caller that closed a standard stream gets its number back from
// pipe2(), and the child's moves onto 0 to 3 would then overwrite one end
// with another. False, with errno, when it could not be made; nothing then
// stays open.
bool open_pipe(Pipe& pipe);

// Closes fd if open and marks it closed.
void close_fd(int& fd);

// What a start does in the child before exec (file actions) and how
// (attributes); the first error of a set-up call, or 0.
using ChildSetUp = std::function<int(posix_spawn_file_actions_t&, posix_spawnattr_t&)>;

// Starts `arguments[0]` (a path) with `arguments`, exactly `environment`
// ("NAME=value" entries; this process's own when null) and what `set_up`
// adds. posix_spawn runs no code of the caller in the child (no fork
// handlers, no signal handlers) and reports a failed exec as its result,
// as it does a failed set-up call; then nothing was started. The errno, or 0.
int start_child(pid_t& pid, const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                const ChildSetUp& set_up);

// In the file actions of a start: every descriptor from `lowest` up closed
// in the child. The error of the set-up call, or 0.
int close_from(posix_spawn_file_actions_t& actions, int lowest);

// In the attributes of a start: SIGPIPE and SIGXFSZ, which Python ignores
// for itself, back at their defaults in the child, with `flags` besides.
int restore_default_signals(posix_spawnattr_t& attributes, short flags);

// A wait status as subprocess gives it: the exit code, or minus the signal
// that ended the process.
int exit_code_of(int status);

// Whether a start that failed with `error` failed for want of what the
// system hands out (processes, memory, descriptors), which another moment
// may have, rather than because the program cannot run where it is
// (missing, not executable, not a program).
bool lacked_resources(int error);

}  // namespace tovarin::core
