/*
 * Starts child processes with posix_spawn and supplies what surrounds a start: pipes, signal
 * defaults, closing of descriptors and reading of the wait status. start_child owns the file
 * actions and attributes, lends them to the set_up callback to fill in, then spawns and destroys
 * them. Its failures come back as error numbers rather than through errno, whereas open_pipe
 * returns false.
 */
#include "core/child_start.hpp"

#include "core/process_lifetime.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace tovarin::core {

namespace {

// A close-on-exec copy of fd at kFirstPipeDescriptor or above, in place of
// fd; -1 with errno when none could be made.
int moved_up(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstPipeDescriptor);
    // close may overwrite errno, so the result of fcntl is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// The texts as a null-ended list of C strings for exec, which only reads them.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
    // The pointers lead into the strings of texts, which must stay alive and unchanged while the
    // list is in use.
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool open_pipe(Pipe& pipe) {
    int ends[2];
    if (!open_cloexec_pipe(ends)) return false;
    pipe.read = moved_up(ends[0]);
    pipe.write = moved_up(ends[1]);
    // Both moves have been tried by now, so both original ends are closed even if one move failed;
    // close_fd skips the end that is -1.
    if (pipe.read >= 0 && pipe.write >= 0) return true;
    const int error = errno;
    close_fd(pipe.read);
    close_fd(pipe.write);
    errno = error;
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // A second call on the same variable then does nothing, rather than closing a number that may
    // have been reused.
    fd = -1;
}

int start_child(pid_t& pid, const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                const ChildSetUp& set_up) {
    posix_spawn_file_actions_t actions;
    int error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) return error;
    posix_spawnattr_t attributes;
    error = ::posix_spawnattr_init(&attributes);
    if (error != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    error = set_up(actions, attributes);
    // An error from set_up skips the spawn but still passes through the clean-up below.
    if (error == 0) {
        std::vector<char*> argv = pointers_to(arguments);
        std::vector<char*> envp = environment != nullptr ? pointers_to(*environment) : std::vector<char*>{};
        // argv[0] is used as a path, without a search of PATH; a null environment hands on this
        // process's own.
        error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                              environment != nullptr ? envp.data() : environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

int close_from(posix_spawn_file_actions_t& actions, int lowest) {
#if defined(__GLIBC__)
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
#else
    // Elsewhere only descriptors left inheritable pass on; Python marks its own.
    (void)actions;
    (void)lowest;
    return 0;
#endif
}

// Ignored signals stay ignored across exec, and Python ignores these two. Setting flags replaces
// the earlier ones, so the caller's must come in through `flags`.
int restore_default_signals(posix_spawnattr_t& attributes, short flags) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    const int error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    return error != 0 ? error : ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

// A child killed by SIGKILL gives -9, one that exits with 3 gives 3.
int exit_code_of(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

bool lacked_resources(int error) { return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE; }

}  // namespace tovarin::core
