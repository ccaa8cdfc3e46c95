#include "core/process_lifetime.hpp"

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

// Where subprocess looks for a program when the environment has no PATH.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// Runs `name` from each folder of `search` in turn; see exec_tied_to.
int exec_searched(const char* name, const char* search, char* const arguments[]) {
    int first_real_failure = 0;
    int last_failure = ENOENT;
    std::string_view rest(search);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        const std::string candidate = folder.empty() ? std::string(name) : std::string(folder) + "/" + name;
        ::execv(candidate.c_str(), arguments);
        last_failure = errno;
        if (first_real_failure == 0 && last_failure != ENOENT && last_failure != ENOTDIR)
            first_real_failure = last_failure;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return first_real_failure != 0 ? first_real_failure : last_failure;
}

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

int exec_tied_to(pid_t parent, char* const arguments[]) {
    end_with_parent(parent);
    const char* name = arguments[0];
    if (std::strchr(name, '/') != nullptr) {
        ::execv(name, arguments);
        return errno;
    }
    const char* search = ::getenv("PATH");
    return exec_searched(name, search != nullptr ? search : kDefaultSearchPath, arguments);
}

bool open_cloexec_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

void send_start_report(int fd, int error) {
    // Four bytes go through a pipe in one piece.
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

int received_start_report(int read_end) {
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(read_end, reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += static_cast<std::size_t>(n);
    }
    return error;
}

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
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int error = errno;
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
