#include "core/session_child.hpp"

#include "core/process_lifetime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tovarin::core {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A close-on-exec copy of fd above the standard streams, in place of fd: a
// caller that closed one of them gets its number back from pipe2(), and the
// child's moves onto 0, 1 and 2 would then overwrite one end with another.
int moved_above_standard_streams(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Both ends are close-on-exec from the moment they exist: a program that
// another thread starts meanwhile inherits neither.
bool open_pipe(Pipe& pipe) {
    int ends[2];
    if (!open_cloexec_pipe(ends)) return false;
    pipe.read = moved_above_standard_streams(ends[0]);
    pipe.write = moved_above_standard_streams(ends[1]);
    return pipe.read >= 0 && pipe.write >= 0;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// The file actions of the child: the pipes onto its standard input and
// output, /dev/null onto its standard error, no other descriptor, and its
// folder. The first error of a set-up call, or 0.
int add_file_actions(posix_spawn_file_actions_t& actions, const Pipe& input, const Pipe& output,
                     const std::string& folder) {
    int error = ::posix_spawn_file_actions_adddup2(&actions, input.read, 0);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, output.write, 1);
    if (error == 0) error = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_RDWR, 0);
#if defined(__GLIBC__)
    // Elsewhere only descriptors left inheritable pass on; Python marks its own.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (error == 0) error = ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    return error;
}

// The attributes of the child: a session of its own, and what Python
// ignores for itself back at its defaults. The first error, or 0.
int set_attributes(posix_spawnattr_t& attributes) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    int error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    return error;
}

// posix_spawn starts the child without running any code of the caller (no
// fork handlers, no signal handlers) and reports a failed exec as its result.
// A set-up call that fails is reported as well, and nothing is started.
int spawn(pid_t& pid, const Pipe& input, const Pipe& output, std::vector<std::string> arguments,
          std::vector<std::string> environment, const std::string& folder) {
    posix_spawn_file_actions_t actions;
    int error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) return error;
    posix_spawnattr_t attributes;
    error = ::posix_spawnattr_init(&attributes);
    if (error != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    error = add_file_actions(actions, input, output, folder);
    if (error == 0) error = set_attributes(attributes);
    if (error == 0) {
        std::vector<char*> argv = pointers_to(arguments);
        std::vector<char*> envp = pointers_to(environment);
        error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

int exit_code_of(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

SessionChild start_session_child(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const std::string& folder) {
    SessionChild child;
    Pipe input;
    Pipe output;
    if (!open_pipe(input) || !open_pipe(output)) {
        child.error = errno;
    } else {
        child.error = spawn(child.pid, input, output, arguments, environment, folder);
    }
    close_fd(input.read);
    close_fd(output.write);
    if (child.error != 0) {
        child.pid = -1;
        close_fd(input.write);
        close_fd(output.read);
    }
    child.to_child = input.write;
    child.from_child = output.read;
    return child;
}

void end_session(pid_t leader) {
    ::killpg(leader, SIGKILL);
    int status = 0;
    while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // As subprocess waits with a limit: short naps at first, longer ones later.
    auto nap = std::chrono::milliseconds(1);
    while (true) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return exit_code_of(status);
        // Reaped elsewhere (SIGCHLD ignored): subprocess reports 0 then.
        if (ended < 0 && errno == ECHILD) return 0;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace tovarin::core
