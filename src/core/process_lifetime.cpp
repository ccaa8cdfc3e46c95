#include "core/process_lifetime.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tovarin::core {

namespace {

// Signals that interrupt one hold in a row before it counts as failed: each
// try is a call that does not wait, so only a storm of signals reaches it.
constexpr int kInterruptedHolds = 100;

}  // namespace

bool end_with_parent(pid_t parent) {
#if defined(__linux__)
    const bool asked = ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0;
    // The parent may have ended before the request: the child then belongs
    // to another process already and no signal will come.
    if (::getppid() != parent) std::_Exit(1);
    return asked;
#else
    (void)parent;
    return false;
#endif
}

bool open_cloexec_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

std::optional<std::uint64_t> start_ticks(pid_t pid) {
#if defined(__linux__)
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold anything,
    // spaces and parentheses too: the fields that follow start after the
    // last closing one.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    // Fields 3 to 21, then 22, the start time.
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
#else
    (void)pid;
    return std::nullopt;
#endif
}

std::optional<PidScope> pid_scope() {
#if defined(__linux__)
    std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
    std::string written;
    if (!boot_file || !std::getline(boot_file, written)) return std::nullopt;
    PidScope scope;
    for (char c : written) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        scope.boot += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scope.boot.size() != 32) return std::nullopt;
    struct stat space {};
    if (::stat("/proc/self/ns/pid", &space) != 0) return std::nullopt;
    scope.pid_namespace = space.st_ino;
    return scope;
#else
    return std::nullopt;
#endif
}

bool process_ended(pid_t pid, std::optional<std::uint64_t> started) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (!started) return false;
    std::optional<std::uint64_t> now = start_ticks(pid);
    return now && *now != *started;
}

int hold_folder(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int error = EINTR;
    for (int tries = 0; tries < kInterruptedHolds && error == EINTR; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        error = errno;
    }
    ::close(fd);
    errno = error;
    return -1;
}

bool keeps_no_locks(int error) {
    return error == ENOLCK || error == EBADF || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP;
}

bool still_names(int held, const char* path) {
    struct stat open_one {};
    struct stat named {};
    if (::fstat(held, &open_one) != 0) return false;
    if (::lstat(path, &named) != 0 || named.st_dev != open_one.st_dev || named.st_ino != open_one.st_ino) {
        errno = ENOENT;
        return false;
    }
    return true;
}

}  // namespace tovarin::core
