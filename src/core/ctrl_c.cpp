#include "core/ctrl_c.hpp"

#include "core/library_imports.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <new>
#include <unistd.h>

namespace tovarin::core {

namespace {

std::atomic<unsigned> sigints_counted{0};

// The interpreter's own handler (CPython's takes the signal's number
// alone), once learned.
std::atomic<void (*)(int)> interpreters_handler{nullptr};

// Code of the interpreter's, and the addresses its image spans, read once so
// that a handler is told to lie in it from within a signal handler.
std::atomic<const void*> interpreter_code{nullptr};
std::atomic<std::uintptr_t> image_begin{0};
std::atomic<std::uintptr_t> image_end{0};

std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};

// Bit 0: a thread holds the signals; the bits above it: how many were held.
std::atomic<unsigned> holding{0};

std::atomic<pthread_t> main_thread{};
std::atomic<pid_t> main_kernel_id{0};
// A SIGINT from outside was passed to the interpreter since the main thread
// last ran its handlers.
std::atomic<bool> wake_asked{false};

// The thread whose installs of the interpreter's are only looked at.
std::atomic<bool> only_looking{false};
std::atomic<pthread_t> looking_thread{};

// What the count's own wake carries, by which the count knows it.
const char kOwnWake = 0;

void make_wake_pipe() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    wake_read.store(ends[0]);
    wake_write.store(ends[1]);
}

alignas(std::mutex) unsigned char fronting_storage[sizeof(std::mutex)];

// A fork child's lock may have been held by a thread that is gone there,
// and its pipe is shared with the parent.
void renew_in_fork_child() {
    new (fronting_storage) std::mutex;
    for (std::atomic<int>* end : {&wake_read, &wake_write}) {
        const int fd = end->exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    make_wake_pipe();
    holding.store(0);
    main_thread.store(::pthread_self());
    main_kernel_id.store(::gettid());
    wake_asked.store(false);
    only_looking.store(false);
}

// Serializes the swaps made here; made with the wake pipe, once.
std::mutex& fronting() {
    static std::mutex* made = [] {
        auto* lock = new (fronting_storage) std::mutex;
        make_wake_pipe();
        ::pthread_atfork(nullptr, nullptr, renew_in_fork_child);
        return lock;
    }();
    return *made;
}

// The loaded image holding `code` (given in data[0]): its span, from the
// first of its loaded parts to the end of the last.
int note_image_span(dl_phdr_info* info, std::size_t, void* data) {
    auto* span = static_cast<std::uintptr_t*>(data);
    std::uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& part = info->dlpi_phdr[i];
        if (part.p_type != PT_LOAD) continue;
        begin = std::min<std::uintptr_t>(begin, info->dlpi_addr + part.p_vaddr);
        end = std::max<std::uintptr_t>(end, info->dlpi_addr + part.p_vaddr + part.p_memsz);
    }
    if (span[0] < begin || span[0] >= end) return 0;
    span[1] = begin;
    span[2] = end;
    return 1;
}

bool lies_in_the_interpreter(void (*handler)(int)) {
    const auto at = reinterpret_cast<std::uintptr_t>(handler);
    return at >= image_begin.load() && at < image_end.load();
}

bool held_instead() {
    unsigned state = holding.load();
    while ((state & 1u) != 0) {
        if (holding.compare_exchange_weak(state, state + 2)) return true;
    }
    return false;
}

void wake() {
    const int fd = wake_write.load();
    const char byte = 1;
    // A full pipe already wakes its reader.
    if (fd >= 0) (void)!::write(fd, &byte, 1);
}

struct sigaction sigint_now() {
    struct sigaction now {};
    if (::sigaction(SIGINT, nullptr, &now) != 0) now.sa_handler = SIG_DFL;
    return now;
}

// raise(), pthread_kill() and faulthandler passing a signal on send it to
// one thread of this process, through tgkill.
bool raised_here(const siginfo_t* info) { return info->si_code == SI_TKILL && info->si_pid == ::getpid(); }

bool is_own_wake(const siginfo_t* info) {
    return info->si_code == SI_QUEUE && info->si_pid == ::getpid() && info->si_value.sival_ptr == &kOwnWake;
}

// Passed on before it is counted: whatever the count's watcher has the main
// thread do once it sees the count move finds the signal passed on.
void count_interrupt(int number, siginfo_t* info, void*) {
    if (is_own_wake(info)) return;
    const int saved_errno = errno;
    if (!held_instead()) {
        interpreters_handler.load()(number);
        if (!raised_here(info)) wake_asked.store(true);
    }
    sigints_counted.fetch_add(1);
    wake();
    errno = saved_errno;
}

// sa_handler and sa_sigaction share their storage: a library that put the
// count back with signal() left the function without SA_SIGINFO.
bool is_counting(const struct sigaction& action) { return action.sa_sigaction == count_interrupt; }

// CPython installs its handler through PyOS_setsig alone, with SA_ONSTACK
// and none of the flags below; faulthandler's, the other handler of its
// image that may take SIGINT, always carries SA_RESTART or SA_NODEFER. So
// the handler is learned by its address from an install as CPython makes
// it, and told by that address alone from then on, whatever flags it was
// given since (signal.siginterrupt, asyncio's add_signal_handler).
bool is_interpreters(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return false;
    void (*known)(int) = interpreters_handler.load();
    if (known != nullptr) return action.sa_handler == known;
    constexpr int kTold = SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
    if ((action.sa_flags & kTold) != SA_ONSTACK || !lies_in_the_interpreter(action.sa_handler)) return false;
    interpreters_handler.compare_exchange_strong(known, action.sa_handler);
    return interpreters_handler.load() == action.sa_handler;
}

// The count, with the mask and flags of the interpreter's handler it
// stands in front of.
struct sigaction counting_in_front_of(const struct sigaction& interpreters) {
    struct sigaction counting = interpreters;
    counting.sa_flags |= SA_SIGINFO;
    counting.sa_sigaction = count_interrupt;
    return counting;
}

// The interpreter's sigaction. Its old value answers truly: faulthandler
// keeps it to pass signals on to (the count, where it stood in front).
int steered_sigaction(int number, const struct sigaction* action, struct sigaction* old) {
    if (number != SIGINT || action == nullptr) return ::sigaction(number, action, old);
    const bool interpreters = is_interpreters(*action);
    if (only_looking.load() && ::pthread_equal(looking_thread.load(), ::pthread_self()) != 0)
        return ::sigaction(number, nullptr, old);
    if (!interpreters) return ::sigaction(number, action, old);
    const struct sigaction counting = counting_in_front_of(*action);
    return ::sigaction(number, &counting, old);
}

// The count in place of `looked`; whatever stood there by the time of the
// swap, if not `looked`, is put back.
void swap_in_front_of(const struct sigaction& looked) {
    const struct sigaction counting = counting_in_front_of(looked);
    struct sigaction replaced {};
    if (::sigaction(SIGINT, &counting, &replaced) == 0 &&
        (replaced.sa_handler != looked.sa_handler || replaced.sa_flags != looked.sa_flags))
        ::sigaction(SIGINT, &replaced, nullptr);
}

// Whether the main thread sleeps, as the kernel shows its state; so too
// where that cannot be read, as a wake then does no harm.
bool main_thread_sleeps() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(main_kernel_id.load()));
    char stat[512] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t length = fd >= 0 ? ::read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0) ::close(fd);
    // "pid (name) S ...": the name may hold any character, a ')' too.
    const char* name_end = length > 0 ? std::strrchr(stat, ')') : nullptr;
    return name_end == nullptr || name_end[1] == '\0' || name_end[2] == 'S';
}

}  // namespace

bool note_interpreter_code(const void* function) {
    std::uintptr_t span[3] = {reinterpret_cast<std::uintptr_t>(function), 0, 0};
    if (::dl_iterate_phdr(note_image_span, span) == 0) return false;
    interpreter_code.store(function);
    image_begin.store(span[1]);
    image_end.store(span[2]);
    return true;
}

bool steer_the_interpreters_installs() {
    static const bool steered =
        interpreter_code.load() != nullptr &&
        send_library_import_to(interpreter_code.load(), "sigaction", reinterpret_cast<void*>(steered_sigaction));
    return steered;
}

bool interpreters_handler_known() { return interpreters_handler.load() != nullptr; }

InstallsOnlyLookedAt::InstallsOnlyLookedAt() {
    looking_thread.store(::pthread_self());
    only_looking.store(true);
}

InstallsOnlyLookedAt::~InstallsOnlyLookedAt() { only_looking.store(false); }

void note_main_thread(pthread_t thread, pid_t kernel_id) {
    // Made now, so that a fork child notes its own main thread from its start.
    (void)fronting();
    main_thread.store(thread);
    main_kernel_id.store(kernel_id);
}

void stand_in_front_of_the_interpreter() {
    std::lock_guard<std::mutex> lock(fronting());
    const struct sigaction now = sigint_now();
    if (!is_counting(now) && is_interpreters(now)) swap_in_front_of(now);
}

unsigned interrupts_counted() { return sigints_counted.load(); }

int interrupt_wakes() {
    (void)fronting();
    return wake_read.load();
}

void drain_interrupt_wakes() {
    const int fd = wake_read.load();
    char bytes[64];
    while (fd >= 0 && ::read(fd, bytes, sizeof bytes) > 0) {
    }
}

void wake_the_watcher() {
    (void)fronting();
    wake();
}

void wake_the_main_thread_if_asked() {
    if (!wake_asked.load() || (holding.load() & 1u) != 0) return;
    if (!is_counting(sigint_now()) || !main_thread_sleeps()) return;
    sigval own{};
    own.sival_ptr = const_cast<char*>(&kOwnWake);
    ::pthread_sigqueue(main_thread.load(), SIGINT, own);
}

void main_thread_ran_its_handlers() { wake_asked.store(false); }

void hold_interrupts() { holding.fetch_or(1u); }

unsigned release_held_interrupts() { return holding.exchange(0) >> 1; }

bool release_unless_held() {
    unsigned alone = 1u;
    return holding.compare_exchange_strong(alone, 0u);
}

}  // namespace tovarin::core
