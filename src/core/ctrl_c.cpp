#include "core/ctrl_c.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace tovarin::core {

namespace {

std::atomic<unsigned> counted{0};

// The handler the counting one passes the signal on to, in two slots: a
// new one is written into the slot not in use and then made the one in
// use, so that a signal being handled on another thread meanwhile reads a
// whole one.
struct sigaction passed_on[2];
std::atomic<int> slot_in_use{0};
std::atomic<bool> passes_on{false};

// The base address of the interpreter's own code, once noted: a handler
// that lies there is the interpreter's (one function for every signal it
// handles), any other one a library's own or the user's native one.
std::atomic<const void*> interpreter_code{nullptr};
// The interpreter's SIGINT handler as last seen in place, once seen: what
// the signal goes on to while a library's own stands where it stood. SIGINT
// ignored (signal.SIG_IGN, or ignored from the process's start) counts as
// the interpreter's: a library that puts its own handler over it for a
// solve must not make a Ctrl-C mean something after all.
struct sigaction interpreters {};
std::atomic<bool> interpreters_seen{false};

std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};

// Bit 0: a thread holds the signals; the bits above it: how many were held.
std::atomic<unsigned> holding{0};

// The threads passing a signal on right now (0: a free slot; no thread of
// glibc's is 0): a handler of another library that passes it back here in
// turn stops the round. A fixed table rather than a thread_local, which a
// library loaded late may not reach without allocating; a thread that finds
// it full passes the signal on unguarded.
constexpr int kPassingSlots = 16;
std::atomic<pthread_t> passing_on[kPassingSlots];

bool passing_on_already(pthread_t self) {
    for (auto& slot : passing_on)
        if (pthread_equal(slot.load(), self)) return true;
    return false;
}

std::atomic<pthread_t>* take_passing_slot(pthread_t self) {
    for (auto& slot : passing_on) {
        pthread_t free = 0;
        if (slot.compare_exchange_strong(free, self)) return &slot;
    }
    return nullptr;
}

// Serializes the changes of SIGINT's handler made here.
alignas(std::mutex) unsigned char fronting_storage[sizeof(std::mutex)];
std::mutex& fronting() {
    static std::mutex* made = new (fronting_storage) std::mutex;
    return *made;
}

void count_interrupt(int number, siginfo_t* info, void* context);

void* handler_of(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<void*>(action.sa_sigaction);
    return reinterpret_cast<void*>(action.sa_handler);
}

// The counting handler in place as it was put there. A library that
// saved it with signal() and puts it back the same way drops SA_SIGINFO:
// then it is put in place again, so that it gets its arguments.
bool is_counting(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == count_interrupt;
}

bool is_ignoring(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool lies_in_interpreter(const struct sigaction& action) {
    const void* code = interpreter_code.load();
    Dl_info found{};
    return code != nullptr && ::dladdr(handler_of(action), &found) != 0 && found.dli_fbase == code;
}

// Keeps `current` as the interpreter's handler where it is that.
void remember_if_interpreters(const struct sigaction& current) {
    if (!lies_in_interpreter(current) && !is_ignoring(current)) return;
    interpreters = current;
    interpreters_seen.store(true);
}

// What the counting handler passes the signal on to, given the handler in
// place: the interpreter's, whenever it is known, in place of a library's
// own, which would take the signal for itself; else the one in place.
const struct sigaction* to_pass_on(const struct sigaction& current) {
    if (interpreter_code.load() == nullptr || lies_in_interpreter(current)) return &current;
    if (interpreters_seen.load()) return &interpreters;
    return passes_on.load() ? nullptr : &current;
}

// SIG_DFL or SIG_IGN: the kernel's own handling, nothing to stand in front of.
bool is_kernel_handling(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN);
}

void pass_on(int number, siginfo_t* info, void* context) {
    const struct sigaction& to = passed_on[slot_in_use.load()];
    if ((to.sa_flags & SA_SIGINFO) != 0) {
        to.sa_sigaction(number, info, context);
    } else if (to.sa_handler != SIG_DFL && to.sa_handler != SIG_IGN) {
        to.sa_handler(number);
    }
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

void count_interrupt(int number, siginfo_t* info, void* context) {
    const pthread_t self = pthread_self();
    if (passing_on_already(self) || is_ignoring(passed_on[slot_in_use.load()])) return;
    const int saved_errno = errno;
    counted.fetch_add(1);
    wake();
    if (!held_instead()) {
        std::atomic<pthread_t>* slot = take_passing_slot(self);
        pass_on(number, info, context);
        if (slot != nullptr) slot->store(0);
    }
    errno = saved_errno;
}

void make_wake_pipe() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    wake_read.store(ends[0]);
    wake_write.store(ends[1]);
}

}  // namespace

void stand_in_front_of_sigint() {
    std::lock_guard<std::mutex> lock(fronting());
    if (wake_read.load() < 0) make_wake_pipe();
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || is_counting(current)) return;
    if (is_kernel_handling(current)) {
        remember_if_interpreters(current);
        return;
    }
    if (handler_of(current) != reinterpret_cast<void*>(count_interrupt)) {
        remember_if_interpreters(current);
        if (const struct sigaction* target = to_pass_on(current)) {
            const int next = 1 - slot_in_use.load();
            passed_on[next] = *target;
            slot_in_use.store(next);
            passes_on.store(true);
        }
    }
    struct sigaction counting = passed_on[slot_in_use.load()];
    counting.sa_flags |= SA_SIGINFO;
    counting.sa_sigaction = count_interrupt;
    ::sigaction(SIGINT, &counting, nullptr);
}

void note_interpreter_code(const void* function) {
    Dl_info found{};
    if (::dladdr(function, &found) == 0) return;
    interpreter_code.store(found.dli_fbase);
    std::lock_guard<std::mutex> lock(fronting());
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0) remember_if_interpreters(current);
}

unsigned interrupts_counted() { return counted.load(); }

bool interrupts_ignored() {
    std::lock_guard<std::mutex> lock(fronting());
    return interpreters_seen.load() && is_ignoring(interpreters);
}

void count_missed_interrupt() {
    counted.fetch_add(1);
    wake();
}

int interrupt_wakes() { return wake_read.load(); }

void drain_interrupt_wakes() {
    const int fd = wake_read.load();
    char bytes[64];
    while (fd >= 0 && ::read(fd, bytes, sizeof bytes) > 0) {
    }
}

void hold_interrupts() { holding.fetch_or(1u); }

unsigned release_held_interrupts() { return holding.exchange(0) >> 1; }

void renew_interrupt_wakes_in_child() {
    // The lock may have been held by a thread that is gone here.
    new (fronting_storage) std::mutex;
    for (std::atomic<int>* end : {&wake_read, &wake_write}) {
        const int fd = end->exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    make_wake_pipe();
    holding.store(0);
}

}  // namespace tovarin::core
