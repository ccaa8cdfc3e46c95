#include "core/session_child.hpp"

#include "core/child_start.hpp"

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

// The file actions of the child: the pipes onto its standard input and
// output, /dev/null onto its standard error, no other descriptor, and its
// folder. The first error of a set-up call, or 0.
int add_file_actions(posix_spawn_file_actions_t& actions, const Pipe& input, const Pipe& output,
                     const std::string& folder) {
    int error = ::posix_spawn_file_actions_adddup2(&actions, input.read, 0);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, output.write, 1);
    if (error == 0) error = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_RDWR, 0);
    if (error == 0) error = close_from(actions, 3);
    if (error == 0) error = ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    return error;
}

}  // namespace

SessionChild start_session_child(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const std::string& folder) {
    SessionChild child;
    Pipe input;
    Pipe output;
    if (!open_pipe(input) || !open_pipe(output)) {
        child.error = errno;
    } else {
        auto set_up = [&](posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
            const int error = add_file_actions(actions, input, output, folder);
            // A session of its own.
            return error != 0 ? error : restore_default_signals(attributes, POSIX_SPAWN_SETSID);
        };
        child.error = start_child(child.pid, arguments, &environment, set_up);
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
