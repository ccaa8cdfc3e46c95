// Solves of one process take turns. Pyomo captures a solver's output by
// swapping the process-wide sys.stdout (pyomo.common.tee): two threads
// capturing at once tangle the swaps and wait on each other for good, or
// fail with "Captured output ... does not match sys.stdout". Pyomo's Gurobi
// interface keeps its licence check and environment in class-level state
// as well. So from its solver object to its read-back, a solve runs alone.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/process_wide.hpp"
#include "bind/python/signals.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// A fork child keeps a copy of the lock, held for good when another thread
// of the parent had its turn at the fork: the lock starts afresh there,
// unless the forking thread held it itself and goes on in the child.
void renew_in_fork_children(const py::object& lock) {
    py::cpp_function renew([lock] {
        if (!truthy(lock.attr("_is_owned")())) lock.attr("_at_fork_reinit")();
    });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = renew);
}

// One lock for the process, whichever module's copy of the kit asks: a
// _thread.RLock, owned by a thread, so that a get_x or a Gurobi callback
// that solves again on the thread holding the turn goes on at once.
const py::object& turn_lock() {
    return made_once([] {
        return process_wide("solver.solve_turn", [] {
            py::object lock = py::module_::import("_thread").attr("RLock")();
            renew_in_fork_children(lock);
            return lock;
        });
    });
}

// Solves whose turn the calling thread holds for another thread that waits
// for it to run their solver (SolveTurn::Lent).
thread_local int turns_lent_here = 0;

}  // namespace

// Seconds between the looks of a call waiting for its turn at the
// interpreter's pending signal handlers.
constexpr double kTurnLookSeconds = 0.1;

// The RLock's acquire tries once with the GIL held, which is all an
// uncontended turn costs; a wait for another thread's solve runs without the
// GIL, in short waits between which the main thread runs the interpreter's
// pending signal handlers (a signal sent to another thread wakes no wait of
// its own). A thread still waiting when the interpreter exits parks there.
// The exiting thread past the exit gate never waits: a turn another thread
// holds then is held by one that has parked, or will park before it lets go.
SolveTurn::SolveTurn() : lock_(turn_lock()) {
    if (turns_lent_here > 0) {
        held_ = false;
        return;
    }
    if (exiting_past_the_gate()) {
        held_ = truthy(lock_.attr("acquire")(false));
        return;
    }
    while (!truthy(call_parking_at_exit(lock_.attr("acquire"), py::make_tuple(true, kTurnLookSeconds))))
        check_signals();
}

SolveTurn::Lent::Lent() { ++turns_lent_here; }

SolveTurn::Lent::~Lent() { --turns_lent_here; }

SolveTurn::~SolveTurn() {
    if (!held_) return;
    try {
        lock_.attr("release")();
    } catch (py::error_already_set&) {
        // Only the owner releases, which cannot fail short of a broken
        // interpreter: nothing to do about it in a destructor.
    }
}

}  // namespace tovarin::solver
