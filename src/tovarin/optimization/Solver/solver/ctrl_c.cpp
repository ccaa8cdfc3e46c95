// One Ctrl-C stops every solve of the front under way, on every road and
// every thread, and the interpreter decides what the callers see. The
// count of SIGINTs (core/ctrl_c) tells each call whether a Ctrl-C came
// since it began; a watcher thread, running while calls are under way,
// wakes at each one, puts the count back in front of a handler set since
// (by the user, asyncio, or a solver library for its solve), and stops the
// solver of each call through the solver's own interrupt (HiGHS's
// cancelSolve, SCIP's interruptSolve, Gurobi's terminate), again and again
// until the call ends, since a solver resets its interrupt as a solve
// starts. Programs stop in their own wait (programs.cpp), and calls waiting
// for their turn in theirs (solve_turn.cpp).
//
// A stopped call keeps what it found, as at its time limit. On the main
// thread, the interpreter's handler then runs as it would have: its
// KeyboardInterrupt leaves the call, a handler of the user's own that does
// not raise lets it return. Other threads never get a KeyboardInterrupt of
// ours: their calls return what they found, with one line. A Ctrl-C that is
// over leaves later calls alone; once the main thread has ended with the
// KeyboardInterrupt uncaught, every call still under way, or begun later,
// stops at once.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/ctrl_c.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <utility>
#include <vector>

namespace tovarin::solver {
using namespace tovarin::bind;

struct CallUnderWay::Entry {
    unsigned begun_at = 0;
    pthread_t thread{};
    std::atomic<bool> stopped{false};
    // The running solver's way to stop; touched with the GIL alone.
    py::object stop = py::none();
};

namespace {

using Clock = std::chrono::steady_clock;

// How often the watcher looks at SIGINT's handler while calls are under
// way: a handler set meanwhile misses the Ctrl-C that comes sooner than this.
constexpr int kHandlerLookMilliseconds = 10;
// How often it looks while a solver starts that puts a handler of its own in
// place as it starts (Gurobi's optimize), and for how long.
constexpr int kCloseLookMilliseconds = 1;
constexpr auto kCloseLookFor = std::chrono::milliseconds(300);
// How often a stopped call's solver is told again, and, once a Ctrl-C was
// counted, how often the watcher asks whether the main thread has ended.
constexpr auto kStopAgainEvery = std::chrono::milliseconds(100);

// The calls under way and the watcher's state, never freed: the watcher
// may look at them while the process ends.
struct Calls {
    std::mutex lock;
    std::condition_variable some_under_way;
    std::condition_variable one_ended;
    std::vector<std::shared_ptr<CallUnderWay::Entry>> under_way;
    bool watcher_running = false;
    // The main thread ended with a Ctrl-C's KeyboardInterrupt uncaught.
    std::atomic<bool> ending{false};
    // Until when the watcher looks closely (watch_closely).
    std::atomic<Clock::rep> close_look_until{0};
};

alignas(Calls) unsigned char calls_storage[sizeof(Calls)];
Calls& calls() {
    static Calls* made = new (calls_storage) Calls;
    return *made;
}

thread_local CallUnderWay* innermost = nullptr;
// Whether this thread holds SIGINTs from the interpreter (HeldFromInterpreter).
thread_local bool holding_on_this_thread = false;

// By ident: current_thread() would register a thread that threading did
// not start.
bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return equals(threading.attr("get_ident")(), threading.attr("main_thread")().attr("ident"));
}

// With the GIL: the main thread has ended, its last exception a
// KeyboardInterrupt that no one caught (the interpreter notes it as
// sys.last_value when it prints it).
bool main_thread_ended_by_ctrl_c() {
    if (truthy(py::module_::import("threading").attr("main_thread")().attr("is_alive")())) return false;
    py::object last = py::getattr(py::module_::import("sys"), "last_value", py::none());
    return isinstance_of(last, py::handle(PyExc_KeyboardInterrupt));
}

// Whether a Ctrl-C stops `call`, `counted` SIGINTs having come: one came
// since it began, or the main thread ended with one's KeyboardInterrupt.
bool is_stopped(const CallUnderWay::Entry& call, unsigned counted) {
    return call.stopped.load() || calls().ending.load() || call.begun_at != counted;
}

std::vector<std::shared_ptr<CallUnderWay::Entry>> calls_now() {
    std::lock_guard<std::mutex> hold(calls().lock);
    return calls().under_way;
}

// A copy held for the call: the stop may give the GIL up, and the call's
// thread replace its stop meanwhile. A stop that fails is shown as
// unraisable, and the solve runs on to its limit.
void run_stop(py::object stop) {
    if (stop.is_none()) return;
    try {
        stop();
    } catch (py::error_already_set& failed) {
        failed.discard_as_unraisable("stopping a solve at Ctrl-C");
    }
}

// With the GIL: tells the solver of every call that a Ctrl-C stops.
void stop_calls(unsigned counted) {
    Calls& all = calls();
    if (counted > 0 && !all.ending.load() && main_thread_ended_by_ctrl_c()) all.ending.store(true);
    for (const auto& call : calls_now()) {
        if (!is_stopped(*call, counted)) continue;
        call->stopped.store(true);
        run_stop(call->stop);
    }
}

void wait_until_calls_are_under_way() {
    Calls& all = calls();
    std::unique_lock<std::mutex> hold(all.lock);
    all.some_under_way.wait(hold, [&] { return !all.under_way.empty(); });
}

void wait_for_a_wake() {
    const bool closely = Clock::now().time_since_epoch().count() < calls().close_look_until.load();
    const int timeout = closely ? kCloseLookMilliseconds : kHandlerLookMilliseconds;
    pollfd wakes{core::interrupt_wakes(), POLLIN, 0};
    if (wakes.fd < 0) {
        ::poll(nullptr, 0, timeout);
        return;
    }
    if (::poll(&wakes, 1, timeout) > 0) core::drain_interrupt_wakes();
}

// The watcher's life, on a thread of the interpreter's that it started,
// without the GIL but while it tells the solvers.
void watch() {
    park_quietly_at_exit();
    GilReleased released;
    unsigned seen = core::interrupts_counted();
    Clock::time_point last_round = Clock::now();
    for (;;) {
        wait_until_calls_are_under_way();
        wait_for_a_wake();
        core::stand_in_front_of_sigint();
        const unsigned counted = core::interrupts_counted();
        if (counted == seen && (counted == 0 || Clock::now() - last_round < kStopAgainEvery)) continue;
        seen = counted;
        last_round = Clock::now();
        // Once the interpreter is going, the watcher parks there.
        run_with_gil([&] { stop_calls(counted); });
    }
}

// In a fork child only the forking thread goes on: its own calls stay
// under way, the watcher is gone, and the locks start afresh.
void renew_in_fork_child() {
    Calls& parent = calls();
    std::vector<std::shared_ptr<CallUnderWay::Entry>> kept;
    for (const auto& call : parent.under_way)
        if (pthread_equal(call->thread, pthread_self())) kept.push_back(call);
    new (&parent.lock) std::mutex;
    new (&parent.some_under_way) std::condition_variable;
    new (&parent.one_ended) std::condition_variable;
    parent.under_way = std::move(kept);
    parent.watcher_running = false;
    core::renew_interrupt_wakes_in_child();
}

// How long the exit waits for the calls a Ctrl-C stopped.
constexpr auto kStoppedCallsAtExit = std::chrono::seconds(5);

bool any_stopped_under_way() {
    const unsigned counted = core::interrupts_counted();
    for (const auto& call : calls().under_way)
        if (is_stopped(*call, counted)) return true;
    return false;
}

// An exit function: the calls a Ctrl-C stopped are on their way back, and
// the exit waits for them (a few seconds at most), without the GIL, so
// that no thread is still inside a solver's native code as the interpreter
// finalizes (HiGHS aborts the process then). A thread that a join() cut
// short by the Ctrl-C left for ended (Python 3.11 marks it so), and a daemon
// thread, are among them. Calls no Ctrl-C stopped are not waited for.
void wait_for_stopped_calls() {
    run_without_gil_while_waiting([] {
        Calls& all = calls();
        std::unique_lock<std::mutex> hold(all.lock);
        all.one_ended.wait_for(hold, kStoppedCallsAtExit, [] { return !any_stopped_under_way(); });
    });
}

// Registered anew at each call, so that it is there once (atexit.unregister
// drops every earlier registration) however the exit functions were reset
// meanwhile (atexit._clear()); the latest registered, it runs first.
void register_exit_wait() {
    const py::object& wait = made_once([] { return py::object(py::cpp_function(wait_for_stopped_calls)); });
    py::module_ atexit = py::module_::import("atexit");
    atexit.attr("unregister")(wait);
    atexit.attr("register")(wait);
}

void start_watcher_once(const ModuleGlobals& g) {
    Calls& all = calls();
    {
        std::lock_guard<std::mutex> hold(all.lock);
        if (all.watcher_running) return;
        all.watcher_running = true;
    }
    static const bool renewed_in_children = [] {
        py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                                py::cpp_function(renew_in_fork_child));
        return true;
    }();
    (void)renewed_in_children;
    try {
        py::module_::import("_thread").attr("start_new_thread")(py::cpp_function(watch), py::tuple());
    } catch (py::error_already_set& caught) {
        // No thread to spare (the process's limit reached): solver programs
        // and waits for a turn still stop, in-process solvers run on.
        if (!caught.matches(PyExc_RuntimeError)) throw;
        {
            std::lock_guard<std::mutex> hold(all.lock);
            all.watcher_running = false;
        }
        // The GIL guards it; the next call tries again.
        static bool told = false;
        if (!std::exchange(told, true))
            g["warning"](1, cat("No thread could be started to watch for Ctrl-C (", first_line(caught.value()),
                                "): a Ctrl-C leaves in-process solves to run to their time limit."));
    }
}

py::object stopped_class() {
    return made_once([] {
        PyObject* made = PyErr_NewExceptionWithDoc(
            "tovarin.optimization.Solver.solver.SolveStoppedByCtrlC",
            "A solve of the front stopped by a Ctrl-C, on its way back to the call that answers for it.",
            PyExc_BaseException, nullptr);
        if (made == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    });
}

}  // namespace

CallUnderWay::CallUnderWay(const ModuleGlobals& g) : g_(g), entry_(std::make_shared<Entry>()), outer_(innermost) {
    core::stand_in_front_of_sigint();
    entry_->begun_at = core::interrupts_counted();
    entry_->thread = pthread_self();
    if (entry_->begun_at > 0 && main_thread_ended_by_ctrl_c()) calls().ending.store(true);
    start_watcher_once(g);
    register_exit_wait();
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        calls().under_way.push_back(entry_);
    }
    calls().some_under_way.notify_all();
    innermost = this;
}

CallUnderWay::~CallUnderWay() {
    innermost = outer_;
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        std::erase(calls().under_way, entry_);
    }
    calls().one_ended.notify_all();
}

CallUnderWay* CallUnderWay::on_this_thread() { return innermost; }

bool CallUnderWay::stopped() const { return is_stopped(*entry_, core::interrupts_counted()); }

void CallUnderWay::stop_with(py::object stop) {
    entry_->stop = stop;
    // A Ctrl-C that came before the solver was there stops it too.
    if (stopped()) run_stop(stop);
}

bool CallUnderWay::can_stop_through(py::handle owner, const char* name, const char* distribution,
                                    const char* qualified) const {
    if (py::hasattr(owner, name)) return true;
    tell_missing_name(g_, distribution, qualified, "on it run on at a Ctrl-C, to their time limit");
    return false;
}

void CallUnderWay::stop_here() const {
    if (!stopped()) return;
    PyErr_SetNone(stopped_class().ptr());
    throw py::error_already_set();
}

bool is_stop_at_ctrl_c(const py::error_already_set& caught) { return caught.matches(stopped_class()); }

py::tuple CallUnderWay::answer(py::handle solver, py::tuple found) const {
    if (!stopped()) return found;
    // The interpreter's handler runs now, where it would have run had the
    // solve not kept it out: its KeyboardInterrupt leaves the call.
    if (on_main_thread()) check_signals();
    py::object solutions = found[1];
    const std::size_t count = py::len(solutions);
    g_["warning"](1, cat("A Ctrl-C stopped the ", solver, " solve; ",
                         count == 0   ? std::string("no solution is returned.")
                         : count == 1 ? std::string("the solution found before it is returned.")
                                      : cat("the ", py::int_(count), " solutions found before it are returned.")));
    return py::make_tuple(false, solutions, found[2]);
}

void CallUnderWay::take_missed_ctrl_c() const {
    // Gurobi's handler, over an ignored SIGINT, stopped its own solve alone.
    if (stopped() || core::interrupts_ignored()) return;
    core::count_missed_interrupt();
    PyErr_SetInterruptEx(SIGINT);
}

void watch_closely() { calls().close_look_until.store((Clock::now() + kCloseLookFor).time_since_epoch().count()); }

HeldFromInterpreter::HeldFromInterpreter() : holds_(!holding_on_this_thread && on_main_thread()) {
    if (!holds_) return;
    holding_on_this_thread = true;
    core::hold_interrupts();
}

HeldFromInterpreter::~HeldFromInterpreter() {
    if (!holds_) return;
    holding_on_this_thread = false;
    // Nothing is lost: the interpreter's handler runs at its next look, as
    // for the signal itself.
    if (core::release_held_interrupts() > 0) PyErr_SetInterruptEx(SIGINT);
}

void learn_the_interpreters_handler() {
    core::note_interpreter_code(reinterpret_cast<const void*>(&PyErr_SetInterruptEx));
}

}  // namespace tovarin::solver
