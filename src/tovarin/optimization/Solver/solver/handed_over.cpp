// A solver's native run takes place on a thread of the front's own while the
// calling thread waits for it in short slices, as highspy's own solve()
// waits for its solver thread. The interpreter runs signal handlers on the
// main thread alone, and only where it looks: a native run makes no look,
// and the Python callbacks a solver calls meanwhile would take what a
// handler raises and swallow it (HiGHS's interrupt callbacks, gurobipy's
// log); Gurobi also puts a SIGINT handler of its own in place while it
// optimises on the main thread. Handed over, the run never meets a handler,
// and the waiting main thread looks between slices: what a handler raises
// (a Ctrl-C's KeyboardInterrupt) stops the solver through its own stop and
// leaves once the run has ended, so that the turn, the run folder and the
// solver's objects are left whole. Elsewhere than the main thread there is
// nothing to look at: the solve goes on to its answer, as any call there does
// at a Ctrl-C. Short steps of other libraries that would swallow what a
// handler raises (Pyomo's SolverFactory, gurobipy's log) are handed over the
// same way, with nothing to stop.
#include "bind/python/gil.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// One run handed over, shared by the thread that runs it and the one that
// waits, which keeps `g` and `work` alive until the run has ended. Its
// answer is set with the GIL before `ended` and taken out with it after, so
// that whichever thread lets go of the run last finds nothing of Python's.
struct HandedOver {
    HandedOver(const ModuleGlobals& g, const Work& work) : g(g), work(work) {}

    const ModuleGlobals& g;
    const Work& work;
    py::object answer;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable ended_signal;
    bool ended = false;
};

// The threads that take runs over, kept for the process's life: HiGHS sets
// itself up afresh on every thread it first runs on, at a cost of tens of
// milliseconds. Idle without the GIL, and unknown to threading: the
// interpreter's shutdown neither waits for them nor meets them; the exit
// waits for the calls whose runs they run (exit_wait.cpp). A fork child has
// none of them, and starts threads of its own, with a pool of its own, never
// touching its parent's lock (another thread may have held it at the fork).
struct RunThreads {
    explicit RunThreads(pid_t owner) : owner(owner) {}
    const pid_t owner;
    std::mutex lock;
    std::condition_variable work_came;
    std::deque<std::shared_ptr<HandedOver>> queued;
    std::size_t idle = 0;
};

std::atomic<RunThreads*> current_run_threads{nullptr};

// This process's pool; a parent's, met in a fork child, is left as it is.
RunThreads& run_threads() {
    const pid_t here = ::getpid();
    RunThreads* known = current_run_threads.load();
    while (known == nullptr || known->owner != here) {
        auto* made = new RunThreads(here);
        if (current_run_threads.compare_exchange_strong(known, made)) return *made;
        delete made;
    }
    return *known;
}

// The run, with the GIL, on the thread that took it over: within the
// caller's solve, whose turn and output rules hold here too.
void run_there(HandedOver& run) {
    Uncaptured uncaptured(run.g);
    SolveTurn::Lent lent;
    try {
        run.answer = run.work();
    } catch (...) {
        run.failure = std::current_exception();
    }
}

// A run thread's life: waits without the GIL for a run, and takes the GIL
// back through the exit gate for it (parking there once the interpreter
// exits). The waiting thread is told once the GIL is given up again: woken
// earlier, it would only wait for the GIL. SIGINT stays blocked on it, and
// so on the threads a solver starts from it (Gurobi's): the kernel hands a
// process's Ctrl-C to a thread that takes it, and one taken by such a thread
// would never wake the main thread's wait, as a future's result(), for the
// interpreter's handler.
void serve(RunThreads& pool) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    GilReleased idle;
    for (;;) {
        std::shared_ptr<HandedOver> run;
        {
            std::unique_lock<std::mutex> hold(pool.lock);
            ++pool.idle;
            pool.work_came.wait(hold, [&pool] { return !pool.queued.empty(); });
            --pool.idle;
            run = std::move(pool.queued.front());
            pool.queued.pop_front();
        }
        {
            GilTakenBack taken;
            run_there(*run);
        }
        {
            std::lock_guard<std::mutex> hold(run->lock);
            run->ended = true;
        }
        run->ended_signal.notify_all();
    }
}

// Queues the run, for the waiting thread to wake a run thread once it has
// given the GIL up; false, the run taken back, where no thread is there to
// take it and none can be started, which one line per process says. Each
// queued run has an idle thread of its own, started where it lacks one.
bool queued(const ModuleGlobals& g, RunThreads& pool, const std::shared_ptr<HandedOver>& run) {
    bool lacks_a_thread = false;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.queued.push_back(run);
        lacks_a_thread = pool.queued.size() > pool.idle;
    }
    if (!lacks_a_thread) return true;
    try {
        py::module_::import("_thread").attr("start_new_thread")(py::cpp_function([&pool] { serve(pool); }),
                                                                py::tuple());
        return true;
    } catch (py::error_already_set& refused) {
        if (!refused.matches(PyExc_RuntimeError)) throw;
    }
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        auto still_queued = std::find(pool.queued.begin(), pool.queued.end(), run);
        // A thread that went idle meanwhile took it.
        if (still_queued == pool.queued.end()) return true;
        pool.queued.erase(still_queued);
    }
    // The GIL guards it.
    static bool told = false;
    if (!std::exchange(told, true))
        g["warning"](1, "No thread could be started for a solver's run: solvers run on the calling thread, where a "
                        "Ctrl-C may not stop them.");
    return false;
}

// Whether the run ended within one slice of waiting, without the GIL; the
// first slice wakes a run thread for it.
bool ended_within_a_slice(RunThreads& pool, HandedOver& run, bool first) {
    return run_without_gil_while_waiting([&pool, &run, first] {
        if (first) pool.work_came.notify_one();
        std::unique_lock<std::mutex> hold(run.lock);
        return run.ended_signal.wait_for(hold, kWaitSlice, [&run] { return run.ended; });
    });
}

// A stop that fails leaves the solve to its time limit; the first failure
// is shown.
void stop_quietly(const std::function<void()>& stop, bool& told) {
    try {
        stop();
    } catch (py::error_already_set& failed) {
        if (!std::exchange(told, true)) failed.discard_as_unraisable("stopping a solver at a signal's exception");
    }
}

// Where the process was forked by a signal handler while it waited: the run
// stayed in the parent, and its state here may be held for good.
[[noreturn]] void raise_forked_away() {
    PyErr_SetString(PyExc_RuntimeError, "this process was forked during a solver's run, which stayed in its parent");
    throw py::error_already_set();
}

}  // namespace

void nothing_to_stop() {}

py::object run_handed_over(const ModuleGlobals& g, const Work& work, const std::function<void()>& stop) {
    check_signals();
    // Past the exit gate no other thread runs, and no new one would.
    if (exiting_past_the_gate()) return work();
    auto handed = std::make_shared<HandedOver>(g, work);
    RunThreads& pool = run_threads();
    if (!queued(g, pool, handed)) return work();
    const pid_t here = ::getpid();
    std::optional<py::error_already_set> raised;
    bool stop_failed = false;
    for (bool first = true; !ended_within_a_slice(pool, *handed, first); first = false) {
        if (raised) {
            stop_quietly(stop, stop_failed);
            continue;
        }
        try {
            check_signals();
        } catch (py::error_already_set& caught) {
            raised.emplace(std::move(caught));
            stop_quietly(stop, stop_failed);
        }
        if (::getpid() != here) raise_forked_away();
    }
    py::object answer = std::move(handed->answer);
    const std::exception_ptr failure = std::exchange(handed->failure, nullptr);
    if (raised) throw std::move(*raised);
    if (failure) std::rethrow_exception(failure);
    return answer;
}

py::object run_handed_over(const ModuleGlobals& g, py::handle run, const py::tuple& args, const py::dict& kwargs,
                           const std::function<void()>& stop) {
    return run_handed_over(g, [&] { return call_parking_at_exit(run, args, kwargs); }, stop);
}

}  // namespace tovarin::solver
