// The interpreter's shutdown joins the threads that are not daemons before
// any exit function runs, and with them their solves. But Python 3.11's
// Thread.join(), broken by a KeyboardInterrupt, releases the lock of the
// thread it waited for and marks it ended while it runs on (its mend of
// bpo-45274): the shutdown no longer waits for that thread, and the process
// would finalize under its solve. So the exit waits, through the package's
// exit hook (an atexit function, after every other), for the calls of
// solve_pyomo_model under way on threads that are not daemons, each bounded
// by its own limits. A daemon's solve is left as Python leaves its daemons.
//
// The count is one atomic word holding the process's id beside it: a fork
// child inherits the count of its parent's threads, which it does not have,
// and starts its own at its first call; a call its forking thread began in
// the parent leaves its count alone. No lock, so nothing a fork could leave
// held, and no step at the fork.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unistd.h>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// How often the exit looks whether the solves it waits for have ended.
constexpr auto kExitLook = std::chrono::milliseconds(20);

// The process's id in the high half, its calls under way in the low half.
std::atomic<std::uint64_t> under_way{0};

std::uint64_t packed(pid_t pid, std::uint32_t count) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) | count;
}

pid_t pid_of(std::uint64_t word) { return static_cast<pid_t>(word >> 32); }

std::uint32_t count_of(std::uint64_t word) { return static_cast<std::uint32_t>(word); }

// Adds `step` to the count of the process `here`, the calling one; a count
// of another process (the parent's, in a fork child) starts afresh.
void count(pid_t here, std::int32_t step) {
    std::uint64_t word = under_way.load();
    for (;;) {
        const std::int64_t current = pid_of(word) == here ? count_of(word) : 0;
        if (under_way.compare_exchange_weak(word, packed(here, static_cast<std::uint32_t>(current + step)))) return;
    }
}

// Without the GIL, as the exit hook shuts the gate.
void wait_for_solves_under_way() {
    for (;;) {
        const std::uint64_t word = under_way.load();
        if (pid_of(word) != ::getpid() || count_of(word) == 0) return;
        std::this_thread::sleep_for(kExitLook);
    }
}

bool on_a_daemon_thread() { return truthy(py::module_::import("threading").attr("current_thread")().attr("daemon")); }

}  // namespace

WaitedForAtExit::WaitedForAtExit() : counted_in_(on_a_daemon_thread() ? 0 : ::getpid()) {
    if (counted_in_ != 0) count(counted_in_, 1);
}

// A call begun in the parent of a fork child is not in the child's count.
WaitedForAtExit::~WaitedForAtExit() {
    if (counted_in_ != 0 && counted_in_ == ::getpid()) count(counted_in_, -1);
}

void wait_for_solves_at_exit() { wait_at_exit(wait_for_solves_under_way); }

}  // namespace tovarin::solver
