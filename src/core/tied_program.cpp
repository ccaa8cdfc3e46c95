#include "core/tied_program.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::core {

namespace {

// Where subprocess looks for a program when the environment has no PATH.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";
// How often the starter wakes while it waits, at the longest.
constexpr int kWakeMilliseconds = 100;

// Runs `name` from each folder of `search` in turn; see exec_on_path.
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

// Whether `pid`, a child of this process, has ended; it stays unreaped for
// whoever waits for it.
bool child_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// A descriptor that becomes readable when `pid` ends, or -1 where the system
// has none (the wait then looks every kWakeMilliseconds).
int ending_descriptor(pid_t pid) {
#if defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reads what `fd` holds now into `sink`; false once its end has come (or
// the sink stopped).
bool pass_available(int fd, bool from_stderr, const OutputSink& sink, bool& stopped) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (!sink(from_stderr, buffer, static_cast<std::size_t>(n))) {
                stopped = true;
                return true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int exec_on_path(char* const arguments[]) {
    const char* name = arguments[0];
    if (std::strchr(name, '/') != nullptr) {
        ::execv(name, arguments);
        return errno;
    }
    const char* search = ::getenv("PATH");
    return exec_searched(name, search != nullptr ? search : kDefaultSearchPath, arguments);
}

void send_report_record(int fd, std::int32_t record) {
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

TiedReport read_tied_report(int read_end) {
    set_nonblocking(read_end);
    std::int32_t records[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof records) {
        const ssize_t n = ::read(read_end, reinterpret_cast<char*>(records) + got, sizeof records - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    TiedReport report;
    report.answered = got >= sizeof(std::int32_t);
    if (report.answered) report.start_error = records[0];
    report.ended = got == sizeof records;
    if (report.ended) report.ending = static_cast<TiedEnding>(records[1]);
    return report;
}

bool pass_output_until_ended(pid_t watcher, int in, const std::string& input, int out, int err,
                             const OutputSink& sink) {
    set_nonblocking(out);
    set_nonblocking(err);
    if (in >= 0) set_nonblocking(in);
    const int ending = ending_descriptor(watcher);
    std::size_t written = 0;
    bool out_open = true, err_open = true, stopped = false;
    while (!stopped) {
        if (in >= 0 && written == input.size()) {
            ::close(in);
            in = -1;
        }
        pollfd watched[4];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) { watched[count++] = pollfd{fd, events, 0}; };
        if (out_open) watch(out, POLLIN);
        if (err_open) watch(err, POLLIN);
        if (in >= 0) watch(in, POLLOUT);
        if (ending >= 0) watch(ending, POLLIN);
        ::poll(watched, count, kWakeMilliseconds);
        if (out_open) out_open = pass_available(out, false, sink, stopped);
        if (err_open && !stopped) err_open = pass_available(err, true, sink, stopped);
        if (in >= 0 && !stopped) {
            const ssize_t n = ::write(in, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // The program no longer reads: the rest goes nowhere.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        }
        if (stopped) break;
        if (child_ended(watcher)) {
            // Everything its group wrote is in the pipes by now.
            if (out_open) pass_available(out, false, sink, stopped);
            if (err_open && !stopped) pass_available(err, true, sink, stopped);
            break;
        }
        if (!sink(false, nullptr, 0)) stopped = true;
    }
    if (in >= 0) ::close(in);
    if (ending >= 0) ::close(ending);
    return !stopped;
}

}  // namespace tovarin::core
