/*
 * Finds a program on a search path, reports its fate through a pipe, ends its process group and
 * carries its input and output. Records written by send_report_record are what
 * TiedReport::read_waiting gathers and decodes. GroupWatch holds the state of one group: its user
 * calls look repeatedly, passes the reaped leader's status to leader_ended, and learns from
 * next_look when to come back. pass_output_until is a single poll loop that moves data until its
 * caller's condition holds or the sink refuses more.
 */
#include "core/tied_program.hpp"

#include <algorithm>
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

// A descriptor that becomes readable when `pid` ends, or -1 where the system
// has none (the wait then looks every kWakeMilliseconds).
int ending_descriptor(pid_t pid) {
#if defined(SYS_pidfd_open)
    // A kernel without this call also yields -1, so callers need only the one fallback.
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
                // The stream still counts as open here; callers must test `stopped` to tell this
                // case apart.
                return true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means empty for now but still open. A read of 0 is the end, and other errors are
        // treated like it.
        return n < 0 && errno == EAGAIN;
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int run_on_path(const std::string& name, const char* search, const std::function<int(const std::string&)>& attempt) {
    if (name.find('/') != std::string::npos) return attempt(name);
    int first_real_failure = 0;
    int last_failure = ENOENT;
    std::string_view rest(search != nullptr ? search : kDefaultSearchPath);
    while (true) {
        const std::size_t colon = rest.find(':');
        // Without a colon, substr(0, npos) takes all that remains. For "/a::/b" and the name "x"
        // the candidates are "/a/x", "x" and "/b/x".
        const std::string_view folder = rest.substr(0, colon);
        const std::string candidate = folder.empty() ? name : std::string(folder) + "/" + name;
        last_failure = attempt(candidate);
        if (last_failure == 0) return 0;
        // With EACCES in one folder and ENOENT in the next, the result is EACCES, so a program
        // that exists but cannot run is not reported as missing.
        if (first_real_failure == 0 && last_failure != ENOENT && last_failure != ENOTDIR)
            first_real_failure = last_failure;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return first_real_failure != 0 ? first_real_failure : last_failure;
}

int exec_on_path(char* const arguments[]) {
    return run_on_path(arguments[0], ::getenv("PATH"), [arguments](const std::string& candidate) {
        ::execv(candidate.c_str(), arguments);
        // Reached only when execv failed, since a successful call does not return.
        return errno;
    });
}

void send_report_record(int fd, std::int32_t record) {
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

void TiedReport::read_waiting(int read_end) {
    set_nonblocking(read_end);
    char buffer[64];
    while (true) {
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe (EAGAIN) and a closed one both end the reading; what came before is still
        // decoded.
        if (n <= 0) break;
        partial_.append(buffer, static_cast<std::size_t>(n));
    }
    // A record may arrive in parts across calls: of 10 bytes, two records are taken and 2 bytes
    // wait in `partial_`.
    while (partial_.size() >= sizeof(std::int32_t)) {
        std::int32_t record = 0;
        std::memcpy(&record, partial_.data(), sizeof record);
        partial_.erase(0, sizeof record);
        records_.push_back(record);
    }
    // A failed start is the only record; a started program's come in pairs.
    answered = !records_.empty();
    if (answered) start_error = records_[0];
    if (start_error != 0) return;
    if (records_.size() >= 2) program = records_[1];
    ended = records_.size() >= 3;
    if (ended) ending = static_cast<TiedEnding>(records_[2]);
    // An unknown status leaves `wait_status` empty rather than storing -1.
    if (records_.size() >= 4 && records_[3] != kUnknownWaitStatus) wait_status = records_[3];
}

GroupWatch::GroupWatch(pid_t leader, std::optional<double> bound) : leader_(leader) {
    if (bound)
        bound_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*bound));
}

bool GroupWatch::look(bool caller_gone) {
    // An unreaped leader still counts as a member of its group, so the group can vanish only after
    // leader_ended. Returning first also keeps signals from going to a group id that is no longer
    // in use.
    if (leader_status_ && ::kill(-leader_, 0) != 0 && errno == ESRCH) return true;
    const Clock::time_point now = Clock::now();
    // The first reason to reach end_group is kept, so when several hold in one look, this order
    // decides which is reported.
    if (leader_status_) end_group(TiedEnding::program_ended);
    if (now >= bound_) end_group(TiedEnding::time_bound);
    if (caller_gone) end_group(TiedEnding::caller_gone);
    // Again at each look: a process forked in the same moment is taken too.
    if (now >= kill_at_) {
        ::kill(-leader_, SIGKILL);
        // If the end is asked for at second 10, SIGKILL is due from second 13, then every 250 ms.
        kill_at_ = now + kLookEvery;
    }
    return false;
}

void GroupWatch::end_group(TiedEnding why) {
    // A repeated request must not push `kill_at_` further back, or SIGKILL would never come due.
    if (ending_started_) return;
    ending_started_ = true;
    ending_ = why;
    ::kill(-leader_, SIGTERM);
    ::kill(-leader_, SIGCONT);
    kill_at_ = Clock::now() + std::chrono::seconds(kSigtermToSigkillSeconds);
}

GroupWatch::Clock::time_point GroupWatch::next_look() const {
    const Clock::time_point now = Clock::now();
    // Once the ending has begun, a bound already past would make every next look due at once, so
    // it is left out.
    return std::min({now + kLookEvery, ending_started_ ? Clock::time_point::max() : bound_, kill_at_});
}

bool child_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    // With WNOHANG and a child still running, waitid succeeds and si_pid stays 0.
    return info.si_pid == pid;
}

bool ended_within(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    const int ending = ending_descriptor(pid);
    bool ended = child_ended(pid);
    // With `seconds` at 0 only the check above counts. A wait can overrun by about one wake, 100
    // ms.
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd watched{ending, POLLIN, 0};
        if (ending >= 0) {
            ::poll(&watched, 1, kWakeMilliseconds);
        } else {
            ::usleep(kWakeMilliseconds * 1000);
        }
        ended = child_ended(pid);
    }
    if (ending >= 0) ::close(ending);
    return ended;
}

bool pass_output_until(pid_t wakes, int in, const std::string& input, int out, int err, const OutputSink& sink,
                       const std::function<bool()>& over) {
    if (out >= 0) set_nonblocking(out);
    if (err >= 0) set_nonblocking(err);
    if (in >= 0) set_nonblocking(in);
    int ending = ending_descriptor(wakes);
    std::size_t written = 0;
    bool out_open = out >= 0, err_open = err >= 0, stopped = false;
    while (!stopped) {
        // Closing tells the program its input is complete; empty input closes on the first pass.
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
        // This must be added last, because the check after poll finds it at `count - 1`.
        if (ending >= 0) watch(ending, POLLIN);
        ::poll(watched, count, kWakeMilliseconds);
        // It stays readable once the process has ended: from then on the
        // wait wakes by the clock alone, while the rest of its group ends.
        if (ending >= 0 && (watched[count - 1].revents & POLLIN) != 0) {
            ::close(ending);
            ending = -1;
        }
        // No need to look at revents: the descriptor is nonblocking, so an empty pipe returns at
        // once.
        if (out_open) out_open = pass_available(out, false, sink, stopped);
        if (err_open && !stopped) err_open = pass_available(err, true, sink, stopped);
        if (in >= 0 && !stopped) {
            const ssize_t n = ::write(in, input.data() + written, input.size() - written);
            // A pipe may take only part of the input; the next pass goes on from `written`.
            if (n > 0) written += static_cast<std::size_t>(n);
            // The program no longer reads: the rest goes nowhere.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        }
        if (stopped) break;
        if (over()) {
            // Everything the group wrote is in the pipes by now.
            if (out_open) pass_available(out, false, sink, stopped);
            if (err_open && !stopped) pass_available(err, true, sink, stopped);
            break;
        }
        // An empty call on every pass lets the sink stop the wait even when the program is silent.
        if (!sink(false, nullptr, 0)) stopped = true;
    }
    if (in >= 0) ::close(in);
    if (ending >= 0) ::close(ending);
    return !stopped;
}

}  // namespace tovarin::core
