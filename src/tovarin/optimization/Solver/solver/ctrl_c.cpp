// One Ctrl-C stops every solve of the front under way, on every road and
// every thread, and the interpreter decides what the callers see. The count
// of SIGINTs (core/ctrl_c) tells each call whether a Ctrl-C came since it
// began; a watcher thread wakes at each one and stops the solver of each
// such call through the solver's own interrupt, again every so often until
// the call ends, since a solver may take it only once its search runs.
// Programs stop in their own wait (programs.cpp), and calls waiting for
// their turn in theirs (solve_turn.cpp). A stopped call keeps what it found,
// as at its time limit; on the main thread the interpreter's handler decides
// what the caller sees, elsewhere one line says so.
#include "bind/python/calls.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/ctrl_c.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <pythread.h>
#include <utility>
#include <vector>

namespace tovarin::solver {
using namespace tovarin::bind;

struct CallUnderWay::Entry {
    unsigned begun_at = 0;
    pthread_t thread{};
    std::atomic<bool> stopped{false};
    // The solver's stop through Python: a reference touched with the GIL
    // alone; the watcher never waits for the GIL for a call without one,
    // whose solve may hold it. Its stop without the GIL: under the lock.
    PyObject* stop = nullptr;
    std::atomic<bool> stops_through_python{false};
    NativeStop native_stop = nullptr;
    void* native_target = nullptr;
};

namespace {

// How often a stopped call's solver is told again, and the main thread
// looked at while it may unwind a Ctrl-C.
constexpr int kRoundMilliseconds = 100;
// How long the exit waits for the calls a Ctrl-C stopped.
constexpr auto kStoppedCallsAtExit = std::chrono::seconds(5);

// The calls under way and the watcher's state, never freed: the watcher
// may look at them while the process ends.
struct Calls {
    std::mutex lock;
    std::condition_variable watcher_began;
    std::condition_variable one_ended;
    std::vector<std::shared_ptr<CallUnderWay::Entry>> under_way;
    bool watcher_running = false;
    // Once it has given the GIL up, no solve keeping the GIL holds it back.
    bool watcher_started = false;
};

alignas(Calls) unsigned char calls_storage[sizeof(Calls)];

Calls& made_calls() { return *std::launder(reinterpret_cast<Calls*>(calls_storage)); }

// Held by the forking thread over the fork, so that the child's list is
// never one another thread was changing.
void hold_calls_over_fork() { made_calls().lock.lock(); }
void let_calls_go_after_fork() { made_calls().lock.unlock(); }

// The main thread's ident, as the interpreter counts it: a fork child's is
// the forking thread's.
std::atomic<unsigned long> main_thread_ident{0};

// Latched as the interpreter's shutdown begins: its main thread ended with a
// KeyboardInterrupt that no one caught.
std::atomic<bool> main_ended_by_ctrl_c{false};

// The KeyboardInterrupt that a Ctrl-C's handler raised on the main thread,
// while the main thread may still handle or unwind it: a strong reference,
// changed with the GIL, let go once the main thread is seen without it.
std::atomic<PyObject*> ctrl_c_exception{nullptr};
// A note of the main thread's exception is queued for it to run, for the
// SIGINTs counted up to `note_due_at`; `noted_up_to` those it has run for.
std::atomic<bool> note_queued{false};
std::atomic<unsigned> note_due_at{0};
std::atomic<unsigned> noted_up_to{0};

// A fork child has only the forking thread, now its main thread: its own
// calls stay under way, the others' entries are let go without touching the
// interpreter, and the watcher is gone.
void renew_calls_in_fork_child() {
    auto& all = made_calls();
    new (&all.lock) std::mutex;
    new (&all.watcher_began) std::condition_variable;
    new (&all.one_ended) std::condition_variable;
    for (auto& call : all.under_way)
        if (!pthread_equal(call->thread, pthread_self())) new (&call) std::shared_ptr<CallUnderWay::Entry>;
    std::erase(all.under_way, nullptr);
    all.watcher_running = false;
    all.watcher_started = false;
    main_thread_ident.store(PyThread_get_thread_ident());
    main_ended_by_ctrl_c.store(false);
    ctrl_c_exception.store(nullptr);
    note_queued.store(false);
}

Calls& calls() {
    static Calls* made = [] {
        auto* all = new (calls_storage) Calls;
        ::pthread_atfork(hold_calls_over_fork, let_calls_go_after_fork, renew_calls_in_fork_child);
        return all;
    }();
    return *made;
}

thread_local CallUnderWay* innermost = nullptr;
// Whether this thread holds SIGINTs from the interpreter.
thread_local bool holding_on_this_thread = false;

// CPython's note that the last top-level run of code (the main module, a
// console's statement, exec or eval of a string) ended with a
// KeyboardInterrupt, which sets the process's exit status: read only as the
// shutdown begins, when the last run was the main module's (a private name
// of the interpreter's; null where it lacks it).
const volatile int* unhandled_keyboard_interrupt = nullptr;

bool main_thread_ended_by_ctrl_c() { return main_ended_by_ctrl_c.load(); }

// Without a call into Python: a KeyboardInterrupt handed over next rises
// from the caller's own line, not from the standard library's.
bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident.load(); }

// With the GIL: `raised` (or nothing) as the Ctrl-C's own KeyboardInterrupt.
void keep_as_the_ctrl_cs(PyObject* raised) {
    if (raised != nullptr && !PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)))
        return;
    Py_XINCREF(raised);
    Py_XDECREF(ctrl_c_exception.exchange(raised));
}

// The code of the Python handler of SIGINT in place, if it has one (a
// function, or one that a functools.partial or a bound method calls).
py::object sigint_handlers_code() {
    py::object handler = py::module_::import("signal").attr("getsignal")(py::int_(SIGINT));
    for (const char* inner : {"func", "__func__"})
        if (has_attribute(handler, inner)) handler = handler.attr(inner);
    return attribute_or(handler, "__code__", py::none());
}

// Whether the main thread runs in the SIGINT handler's own code.
bool inside_the_sigint_handler() {
    py::object code = sigint_handlers_code();
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (; !code.is_none() && frame && !frame.is_none(); frame = frame.attr("f_back"))
        if (frame.attr("f_code").ptr() == code.ptr()) return true;
    return false;
}

// Run by the interpreter on the main thread, queued at each Ctrl-C counted,
// after the signal's handler (the interpreter runs pending handlers before
// queued calls): a KeyboardInterrupt being handled then is the one that
// handler raised. Where it finds the main thread still in a Python handler
// of the signal's, it is queued again. A KeyboardInterrupt the program
// raises itself, or that interrupt_main() gives, long after any Ctrl-C, is
// never taken for the Ctrl-C's.
int note_the_main_threads_exception(void*) {
    note_queued.store(false);
    // The interpreter may run queued calls as it finalizes, when nothing is
    // left to stop.
    if (_Py_IsFinalizing() != 0) return 0;
    try {
        if (inside_the_sigint_handler()) return 0;
    } catch (py::error_already_set& failed) {
        failed.discard_as_unraisable("looking whether the main thread runs its SIGINT handler");
    }
    noted_up_to.store(note_due_at.load());
    core::main_thread_ran_its_handlers();
    PyObject* handled = PyErr_GetHandledException();
    keep_as_the_ctrl_cs(handled);
    Py_XDECREF(handled);
    return 0;
}

void queue_the_note(unsigned counted) {
    note_due_at.store(counted);
    if (!note_queued.exchange(true) && Py_AddPendingCall(note_the_main_threads_exception, nullptr) != 0)
        note_queued.store(false);
}

// Whether a Ctrl-C came that the main thread's note has not seen yet: the
// first KeyboardInterrupt it handles then is that Ctrl-C's.
bool ctrl_c_unnoted() { return core::interrupts_counted() != noted_up_to.load(); }

bool may_unwind_a_ctrl_c() { return ctrl_c_exception.load() != nullptr || ctrl_c_unnoted(); }

// With the GIL: whether the main thread handles or unwinds the Ctrl-C's
// KeyboardInterrupt (a `with` block's exit or a `finally` waiting for a
// pool, an `except`); the KeyboardInterrupt is let go once it does not.
bool main_thread_unwinds_ctrl_c(const ModuleGlobals& g) {
    if (!may_unwind_a_ctrl_c()) return false;
    py::module_ sys = py::module_::import("sys");
    if (!has_attribute(sys, "_current_exceptions")) {
        tell_missing_name(g, "Python", "sys._current_exceptions",
                          "begun while the main thread unwinds a Ctrl-C's KeyboardInterrupt run as usual");
        return false;
    }
    py::dict current = sys.attr("_current_exceptions")();
    py::int_ main_ident(main_thread_ident.load());
    py::object raised = current.contains(main_ident) ? py::object(current[main_ident]) : py::none();
    // A tuple of the exception's type, value and traceback before 3.12.
    if (PyTuple_Check(raised.ptr())) raised = raised[py::int_(1)];
    if (raised.ptr() == ctrl_c_exception.load()) return true;
    // Done with: let go. While a Ctrl-C is unnoted, the first
    // KeyboardInterrupt the main thread handles is that Ctrl-C's.
    keep_as_the_ctrl_cs(nullptr);
    if (ctrl_c_unnoted() && !raised.is_none()) keep_as_the_ctrl_cs(raised.ptr());
    return ctrl_c_exception.load() != nullptr;
}

// Whether a Ctrl-C stops `call`, `counted` SIGINTs having come: one came
// since it began, or the main thread ended with one's KeyboardInterrupt.
bool is_stopped(const CallUnderWay::Entry& call, unsigned counted) {
    return call.stopped.load() || call.begun_at != counted || main_thread_ended_by_ctrl_c();
}

// With the GIL: a stop that fails is shown as unraisable, and the solve
// runs on to its limit.
void run_stop(py::handle stop) {
    try {
        py::reinterpret_borrow<py::object>(stop)();
    } catch (py::error_already_set& failed) {
        failed.discard_as_unraisable("stopping a solve at Ctrl-C");
    }
}

// While the main thread may unwind a Ctrl-C, the threads' calls are looked
// at again at each round, as at their start: one begun just before the main
// thread took the Ctrl-C's KeyboardInterrupt would run on while a pool's
// exit waits for it. Taking the GIL, the watcher also has the main thread
// take it again, the moment CPython 3.11 reckons afresh there that a call is
// queued for it: queued from another thread, it may not look until then.
// Not while a solver stopped without the GIL runs, stopped or not: one that
// keeps the GIL until it sees its stop would hold the watcher back from it.
bool main_unwinds_as_the_watcher_sees(HelperGil& gil, const ModuleGlobals& g) {
    if (!may_unwind_a_ctrl_c()) return false;
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        for (const auto& call : calls().under_way)
            if (call->native_stop != nullptr) return false;
    }
    bool unwinds = false;
    gil.with_gil([&] {
        try {
            unwinds = main_thread_unwinds_ctrl_c(g);
        } catch (py::error_already_set& failed) {
            failed.discard_as_unraisable("looking whether the main thread unwinds a Ctrl-C");
        }
    });
    return unwinds;
}

// Without the GIL: marks every call a Ctrl-C stops (with `main_unwinds`, the
// threads' too) and stops its solver, first through the ways that need no
// GIL (a solve holding it is stopped so), then through Python. Whether a
// call stays to be told again.
bool stop_calls(unsigned counted, bool main_unwinds, HelperGil& gil) {
    Calls& all = calls();
    const auto main_thread = static_cast<pthread_t>(main_thread_ident.load());
    std::vector<std::shared_ptr<CallUnderWay::Entry>> through_python;
    bool stopped_any = false;
    {
        std::lock_guard<std::mutex> hold(all.lock);
        for (const auto& call : all.under_way) {
            if (main_unwinds && !pthread_equal(call->thread, main_thread)) call->stopped.store(true);
            if (!is_stopped(*call, counted)) continue;
            stopped_any = true;
            call->stopped.store(true);
            if (call->native_stop != nullptr) call->native_stop(call->native_target);
            if (call->stops_through_python.load()) through_python.push_back(call);
        }
    }
    if (!through_python.empty())
        gil.with_gil([&] {
            for (const auto& call : through_python)
                if (call->stop != nullptr) run_stop(py::handle(call->stop));
        });
    return stopped_any;
}

// Until a Ctrl-C is counted, or for the next round where one is due.
void wait_for_a_wake(bool round_due) {
    pollfd wakes{core::interrupt_wakes(), POLLIN, 0};
    if (::poll(&wakes, wakes.fd >= 0 ? 1 : 0, round_due ? kRoundMilliseconds : -1) > 0)
        core::drain_interrupt_wakes();
}

// The watcher's life, on a thread of the interpreter's, without the GIL but
// while it stops solvers through Python or looks at the main thread.
void watch(const ModuleGlobals& g) {
    HelperGil gil;
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        calls().watcher_started = true;
    }
    calls().watcher_began.notify_all();
    bool round_due = false;
    bool told = false;
    for (;;) {
        try {
            wait_for_a_wake(round_due);
            const unsigned counted = core::interrupts_counted();
            if (ctrl_c_unnoted()) queue_the_note(counted);
            if (note_queued.load()) core::wake_the_main_thread_if_asked();
            round_due = stop_calls(counted, main_unwinds_as_the_watcher_sees(gil, g), gil) || may_unwind_a_ctrl_c();
        } catch (const std::exception& failed) {
            // A round lost (memory short, say) is taken again at the next
            // wake: the watcher goes on.
            round_due = true;
            if (!std::exchange(told, true))
                gil.with_gil([&failed] {
                    PySys_WriteStderr("tovarin: the Ctrl-C watcher met an error (%.200s) and goes on.\n", failed.what());
                });
        }
    }
}

void start_watcher_once(const ModuleGlobals& g) {
    Calls& all = calls();
    {
        std::lock_guard<std::mutex> hold(all.lock);
        if (all.watcher_running) return;
        all.watcher_running = true;
    }
    try {
        py::module_::import("_thread").attr("start_new_thread")(py::cpp_function([g] { watch(g); }), py::tuple());
        run_without_gil_while_waiting([&all] {
            std::unique_lock<std::mutex> hold(all.lock);
            all.watcher_began.wait(hold, [&all] { return all.watcher_started; });
        });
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

// Run by the exit hook, without the GIL, after every exit function: the
// calls a Ctrl-C stopped (a daemon thread's, or one a join() cut short left
// for ended) are on their way back, and the exit waits for them a few
// seconds at most, so that none is in a solver's native code as the
// interpreter finalizes (HiGHS aborts the process then).
void wait_for_stopped_calls() {
    Calls& all = calls();
    std::unique_lock<std::mutex> hold(all.lock);
    all.one_ended.wait_for(hold, kStoppedCallsAtExit, [&all] {
        const unsigned counted = core::interrupts_counted();
        return std::none_of(all.under_way.begin(), all.under_way.end(),
                            [counted](const auto& call) { return is_stopped(*call, counted); });
    });
}

// The shutdown's first step, with the GIL on the exiting thread. The calls
// the main thread's end stops are waited for here already, before any exit
// function runs: gurobipy's own frees what a Gurobi call on a daemon thread
// may still be using.
void latch_main_thread_end() {
    if (unhandled_keyboard_interrupt == nullptr || *unhandled_keyboard_interrupt == 0) return;
    main_ended_by_ctrl_c.store(true);
    core::wake_the_watcher();
    run_without_gil_while_waiting(wait_for_stopped_calls);
}

// On the main thread, while the interpreter's handler is not known yet (it
// may have been given flags since CPython installed it, as asyncio's
// add_signal_handler gives it, or stand behind faulthandler's): CPython's
// signal.signal with the handler already in place, its install only looked
// at, shows it and changes nothing. It runs the pending signal handlers
// first, and what they raise rises here.
void look_for_the_interpreters_handler() {
    if (core::interpreters_handler_known() || !core::steer_the_interpreters_installs() || !on_main_thread())
        return;
    py::module_ signal = py::module_::import("signal");
    py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
    if (!PyCallable_Check(handler.ptr())) return;
    core::InstallsOnlyLookedAt looking;
    try {
        signal.attr("signal")(signal.attr("SIGINT"), handler);
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_Exception)) throw;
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
    hold();
    try {
        look_for_the_interpreters_handler();
        core::stand_in_front_of_the_interpreter();
        start_watcher_once(g);
        entry_->begun_at = core::interrupts_counted();
        entry_->thread = pthread_self();
        // A call begun while the main thread unwinds a Ctrl-C is one that
        // the Ctrl-C stops, as the main thread's end would.
        if (!on_main_thread() && main_thread_unwinds_ctrl_c(g)) entry_->stopped.store(true);
    } catch (...) {
        hand_over();
        throw;
    }
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        calls().under_way.push_back(entry_);
    }
    innermost = this;
}

CallUnderWay::~CallUnderWay() {
    innermost = outer_;
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        std::erase(calls().under_way, entry_);
    }
    Py_CLEAR(entry_->stop);
    calls().one_ended.notify_all();
    hand_over();
}

void CallUnderWay::hold() {
    if (holding_on_this_thread || !on_main_thread()) return;
    holds_ = holding_on_this_thread = true;
    core::hold_interrupts();
}

// Nothing is lost: the interpreter's handler runs at its next look, as for
// the signal itself.
bool CallUnderWay::hand_over() {
    if (!std::exchange(holds_, false)) return false;
    holding_on_this_thread = false;
    if (core::release_held_interrupts() == 0) return false;
    PyErr_SetInterruptEx(SIGINT);
    return true;
}

// The interpreter's handler for the Ctrl-C held: what it raises is the
// Ctrl-C's own.
void CallUnderWay::run_the_handler() {
    try {
        check_signals();
    } catch (py::error_already_set& raised) {
        keep_as_the_ctrl_cs(raised.value().ptr());
        throw;
    }
}

void CallUnderWay::set_up_done() {
    if (hand_over()) run_the_handler();
}

NativeRun::NativeRun() : call_(CallUnderWay::on_this_thread()), began_hold_(false) {
    if (call_ == nullptr || call_->holds_) return;
    call_->hold();
    began_hold_ = call_->holds_;
}

NativeRun::~NativeRun() {
    if (!began_hold_ || !core::release_unless_held()) return;
    call_->holds_ = holding_on_this_thread = false;
}

CallUnderWay* CallUnderWay::on_this_thread() { return innermost; }

bool CallUnderWay::stopped() const { return is_stopped(*entry_, core::interrupts_counted()); }

void CallUnderWay::stop_with(py::object stop) {
    Py_XSETREF(entry_->stop, stop.release().ptr());
    entry_->stops_through_python.store(true);
    // A Ctrl-C that came before the solver was there stops it too.
    if (stopped()) run_stop(py::handle(entry_->stop));
}

void CallUnderWay::stop_natively_with(NativeStop stop, void* target) {
    {
        std::lock_guard<std::mutex> hold(calls().lock);
        entry_->native_stop = stop;
        entry_->native_target = target;
    }
    if (stop != nullptr && stopped()) stop(target);
}

bool CallUnderWay::can_stop_through(py::handle owner, const char* name, const char* distribution,
                                    const char* qualified) const {
    if (has_attribute(owner, name)) return true;
    tell_missing_name(g_, distribution, qualified, "on it run on at a Ctrl-C, to their time limit");
    return false;
}

void CallUnderWay::stop_here() const {
    if (!stopped()) return;
    PyErr_SetNone(stopped_class().ptr());
    throw py::error_already_set();
}

bool is_stop_at_ctrl_c(const py::error_already_set& caught) { return caught.matches(stopped_class()); }

py::tuple CallUnderWay::answer(py::handle solver, py::tuple found) {
    hand_over();
    if (!stopped()) return found;
    // The interpreter's handler runs now, where it would have run had the
    // call not held it: its KeyboardInterrupt leaves the call.
    if (on_main_thread()) run_the_handler();
    py::object solutions = found[1];
    const std::size_t count = py::len(solutions);
    g_["warning"](1, cat("A Ctrl-C stopped the ", solver, " solve; ",
                         count == 0   ? std::string("no solution is returned.")
                         : count == 1 ? std::string("the solution found before it is returned.")
                                      : cat("the ", py::int_(count), " solutions found before it are returned.")));
    return py::make_tuple(false, solutions, found[2]);
}

std::size_t calls_under_way() {
    std::lock_guard<std::mutex> hold(calls().lock);
    return calls().under_way.size();
}

void prepare_for_ctrl_c(const ModuleGlobals& g) {
    py::object main_thread = py::module_::import("threading").attr("main_thread")();
    main_thread_ident.store(main_thread.attr("ident").cast<unsigned long>());
    core::note_main_thread(static_cast<pthread_t>(main_thread_ident.load()),
                           main_thread.attr("native_id").cast<pid_t>());
    unhandled_keyboard_interrupt =
        static_cast<const volatile int*>(::dlsym(RTLD_DEFAULT, "_Py_UnhandledKeyboardInterrupt"));
    if (unhandled_keyboard_interrupt == nullptr || !at_shutdown(latch_main_thread_end))
        g["warning"](1, "This Python does not tell whether its main thread ended with a KeyboardInterrupt: solves "
                        "begun after it run as usual.");
    if (!core::note_interpreter_code(reinterpret_cast<const void*>(&PyErr_SetInterruptEx)))
        g["warning"](1, "The interpreter's SIGINT handler cannot be told apart here: a Ctrl-C leaves in-process "
                        "solves to run to their time limit.");
    else if (!core::steer_the_interpreters_installs())
        g["warning"](1, "The interpreter's own changes of its SIGINT handler cannot be followed here: a handler set "
                        "after the first solve, or faulthandler's passing a Ctrl-C on, reaches the interpreter alone "
                        "until the next solve.");
    look_for_the_interpreters_handler();
    wait_at_exit(wait_for_stopped_calls);
}

}  // namespace tovarin::solver
