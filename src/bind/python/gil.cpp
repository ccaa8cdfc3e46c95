#include "bind/python/gil.hpp"

#include "bind/python/process_wide.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cxxabi.h>
#include <map>
#include <pthread.h>
#include <pythread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovarin::bind {

// The process's one gate, made by the first module that asks and never
// freed: a parked thread still looks at it while the process ends.
struct ExitGate {
    // The threads the exit hook waits for: each on its way back to the GIL
    // through the gate, and each inside an ExitWaits or a GilTakenBack
    // with the GIL. A thread counts itself before it looks at `shut`, the
    // hook sets `shut` before it reads the count: whichever comes first,
    // either the thread sees the gate shut, or the hook waits for it.
    std::atomic<int> waited_for{0};
    std::atomic<bool> shut{false};
    // The thread that runs the exit hook and then finalizes the interpreter,
    // set before `shut`: the one thread the interpreter never ends, and which
    // may still run package code in the exit functions that come after the
    // hook.
    std::atomic<pthread_t> exiting_thread{};
    // Per thread, whether it counts among waited_for as inside: one key
    // for every module's copy of the kit.
    pthread_key_t inside_key;
    // The interpreter's threads by their ident, named as threading names
    // them, taken before `shut` is set: a thread that parks afterwards says
    // which it is without the GIL.
    std::map<unsigned long, std::string> thread_names;
    // Whether the exit functions have begun (the hook's own call came), and
    // whether a hook is registered for this process's exit; with the GIL.
    bool exit_functions_running = false;
    bool hook_registered = false;
    // What the hook waits for as it shuts the gate (wait_at_exit).
    std::vector<void (*)()> waits;
    // Whether the interpreter's shutdown has begun (threading's own step at
    // its start ran), and whether that step could be registered at all:
    // without it, every run of the exit functions is taken for the exit.
    std::atomic<bool> shutdown_begun{false};
    bool shutdown_told = false;
};

namespace {

constexpr const char* kGateName = "tovarin.exit_gate";

// This module's copy of the gate's address, once looked up: a thread that
// takes the GIL back in a callback finds it without the GIL.
std::atomic<ExitGate*> known_gate{nullptr};

// The gate this copy of the kit made, when it made the process's.
ExitGate* made_here = nullptr;

bool inside(const ExitGate& gate) { return pthread_getspecific(gate.inside_key) != nullptr; }

void set_inside(const ExitGate& gate, bool value) {
    pthread_setspecific(gate.inside_key, value ? reinterpret_cast<void*>(std::uintptr_t{1}) : nullptr);
}

// Whether the calling thread must park rather than take the GIL back.
bool must_park(const ExitGate& gate) {
    return gate.shut.load() && !pthread_equal(gate.exiting_thread.load(), pthread_self());
}

void uncount(ExitGate& gate) noexcept {
    gate.waited_for.fetch_sub(1);
    if (gate.shut.load()) gate.waited_for.notify_all();
}

// Counts the calling thread, which holds the GIL, as inside; parks it
// instead, the GIL given up, when the gate is shut.
void count_inside_or_park(ExitGate& gate) noexcept {
    gate.waited_for.fetch_add(1);
    if (must_park(gate)) {
        uncount(gate);
        PyEval_SaveThread();
        park_at_exit();
    }
    set_inside(gate, true);
}

// Takes the GIL back for `state` through the gate; the thread counts as
// inside afterwards when `stays_inside`.
void take_back(ExitGate& gate, PyThreadState* state, bool stays_inside) noexcept {
    gate.waited_for.fetch_add(1);
    if (must_park(gate)) {
        uncount(gate);
        park_at_exit();
    }
    PyEval_RestoreThread(state);
    if (stays_inside) {
        set_inside(gate, true);
    } else {
        uncount(gate);
    }
}

// The names of the interpreter's threads, by ident.
std::map<unsigned long, std::string> thread_names() {
    std::map<unsigned long, std::string> names;
    try {
        for (py::handle thread : py::module_::import("threading").attr("enumerate")()) {
            py::object ident = thread.attr("ident");
            if (!ident.is_none())
                names[ident.cast<unsigned long>()] = py::str(thread.attr("name")).cast<std::string>();
        }
    } catch (py::error_already_set&) {
        // A thread that parks is then named by its ident alone.
    }
    return names;
}

// Shuts the gate, on the exiting thread, with the GIL. The GIL is given up
// while it waits, so that the threads it waits for can get it; the exiting
// thread does not wait for itself.
void shut(ExitGate& gate) {
    const int own = inside(gate) ? 1 : 0;
    gate.thread_names = thread_names();
    PyThreadState* state = PyEval_SaveThread();
    for (void (*wait)() : gate.waits) wait();
    gate.exiting_thread.store(pthread_self());
    gate.shut.store(true);
    for (int count = gate.waited_for.load(); count != own; count = gate.waited_for.load())
        gate.waited_for.wait(count);
    PyEval_RestoreThread(state);
}

void register_exit_hook(ExitGate& gate);

// Registers the exit hook again where it went (the exit functions cleared,
// or run by a host that goes on) and the exit functions are not running,
// unless the interpreter finalizes (the import system is gone by then).
// Never from inside a drop: atexit's clearing goes on to whatever is
// registered meanwhile, so a hook registered there would be dropped in turn,
// without end.
void hook_again_if_dropped(ExitGate& gate) {
    if (!gate.hook_registered && !gate.exit_functions_running && _Py_IsFinalizing() == 0) register_exit_hook(gate);
}

// Run by the interpreter on the main thread at its next look at pending
// work, once the clearing that dropped the hook has returned.
int hook_again_after_the_drop(void* given) {
    try {
        hook_again_if_dropped(*static_cast<ExitGate*>(given));
    } catch (py::error_already_set& failed) {
        failed.discard_as_unraisable("registering the package's exit hook again");
    }
    return 0;
}

// The hook's argument going: atexit has run every exit function (and the
// interpreter marks itself finalizing next, unless a host ran them itself),
// or dropped them unrun (atexit._clear()). Either way a new hook follows for
// a later exit: from the interpreter's pending calls, and else from the next
// thread that passes the gate with the GIL (exit_gate()).
void exit_functions_ended(void* given) {
    auto& gate = *static_cast<ExitGate*>(given);
    gate.hook_registered = false;
    // A host that runs the exit functions itself and goes on is no exit.
    const bool exiting = gate.shutdown_begun.load() || !gate.shutdown_told;
    if (std::exchange(gate.exit_functions_running, false) && exiting) shut(gate);
    Py_AddPendingCall(hook_again_after_the_drop, given);
}

// atexit runs the last registered function first and drops every
// function's arguments only once all have run: the gate shuts when the
// hook's argument goes, after exit functions registered before the
// package's first import as well as after it.
void register_exit_hook(ExitGate& gate) {
    py::capsule shuts_as_it_goes(&gate, exit_functions_ended);
    py::cpp_function hook([&gate](py::object) { gate.exit_functions_running = true; });
    py::module_::import("atexit").attr("register")(hook, shuts_as_it_goes);
    gate.hook_registered = true;
}

// threading runs the functions given to its _register_atexit as the
// interpreter's shutdown begins, before it joins any thread and before any
// exit function; it keeps the list for the process, fork children included.
// A package first imported once the shutdown began learns it so.
void register_shutdown_step(ExitGate& gate) {
    py::module_ threading = py::module_::import("threading");
    if (!py::hasattr(threading, "_register_atexit")) return;
    gate.shutdown_told = true;
    try {
        threading.attr("_register_atexit")(py::cpp_function([&gate] { gate.shutdown_begun.store(true); }));
    } catch (py::error_already_set& refused) {
        if (!refused.matches(PyExc_RuntimeError)) throw;
        gate.shutdown_begun.store(true);
    }
}

// A fork child has only the thread that forked: none of the parent's other
// threads is on its way to the GIL or inside there, and the child's exit is
// still to come, whenever the parent's was.
void only_the_forking_thread() {
    if (made_here == nullptr) return;
    made_here->waited_for.store(inside(*made_here) ? 1 : 0);
    made_here->shut.store(false);
    made_here->exiting_thread.store(pthread_t{});
    made_here->exit_functions_running = false;
    made_here->shutdown_begun.store(false);
}

py::object make_gate() {
    auto* gate = new ExitGate;
    if (pthread_key_create(&gate->inside_key, nullptr) != 0) throw std::bad_alloc();
    register_exit_hook(*gate);
    register_shutdown_step(*gate);
    made_here = gate;
    pthread_atfork(nullptr, nullptr, only_the_forking_thread);
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([gate] { hook_again_if_dropped(*gate); }));
    return py::capsule(gate, kGateName);
}

// Calls without a C++ object of ours in the frame: the forced unwinding of
// a thread that CPython ends inside the call stops here, at the handler,
// having passed only through C frames.
PyObject* call_or_park(PyObject* callable, PyObject* args, PyObject* kwargs) {
    try {
        return PyObject_Call(callable, args, kwargs);
    } catch (abi::__forced_unwind&) {
        park_at_exit();
    }
}

}  // namespace

ExitGate& exit_gate() {
    if (ExitGate* gate = known_gate.load(std::memory_order_acquire)) {
        hook_again_if_dropped(*gate);
        return *gate;
    }
    py::object capsule = process_wide("python.exit_gate", make_gate);
    auto* gate = static_cast<ExitGate*>(PyCapsule_GetPointer(capsule.ptr(), kGateName));
    if (gate == nullptr) throw py::error_already_set();
    known_gate.store(gate, std::memory_order_release);
    return *gate;
}

namespace {

// Written with write(2) alone: the thread holds no GIL, and may never hold
// it again.
void say_parked(const ExitGate& gate) {
    const unsigned long ident = PyThread_get_thread_ident();
    auto named = gate.thread_names.find(ident);
    std::string who = named != gate.thread_names.end() ? "\"" + named->second + "\"" : std::to_string(ident);
    std::string line = "tovarin: thread " + who +
                       " was still inside a call of the package when the interpreter exited; it is stopped "
                       "there until the process ends.\n";
    for (std::size_t written = 0; written < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void park_for_good() {
    // Signals go to the threads that can still answer them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

}  // namespace

void park_at_exit() {
    ExitGate* gate = known_gate.load(std::memory_order_acquire);
    if (gate != nullptr) say_parked(*gate);
    park_for_good();
}

bool exiting_past_the_gate() {
    ExitGate& gate = exit_gate();
    return gate.shut.load() && pthread_equal(gate.exiting_thread.load(), pthread_self());
}

GilReleased::GilReleased() : gate_(exit_gate()), state_(nullptr), was_waited_for_(inside(gate_)) {
    state_ = PyEval_SaveThread();
    if (was_waited_for_) {
        set_inside(gate_, false);
        uncount(gate_);
    }
}

GilReleased::~GilReleased() { take_back(gate_, state_, was_waited_for_); }

GilTakenBack::GilTakenBack() {
    PyThreadState* state = PyGILState_GetThisThreadState();
    // The thread gave the GIL up through GilReleased of this module's kit,
    // which looked the gate up first.
    ExitGate* gate = known_gate.load(std::memory_order_acquire);
    if (gate == nullptr) {
        PyEval_RestoreThread(state);
        return;
    }
    take_back(*gate, state, true);
}

GilTakenBack::~GilTakenBack() {
    ExitGate* gate = known_gate.load(std::memory_order_acquire);
    PyEval_SaveThread();
    if (gate == nullptr) return;
    set_inside(*gate, false);
    uncount(*gate);
}

ExitWaits::ExitWaits() : gate_(exit_gate()), was_waited_for_(inside(gate_)) {
    if (!was_waited_for_) count_inside_or_park(gate_);
}

ExitWaits::~ExitWaits() {
    if (was_waited_for_) return;
    set_inside(gate_, false);
    uncount(gate_);
}

void wait_at_exit(void (*wait)()) { exit_gate().waits.push_back(wait); }

py::object call_parking_at_exit(py::handle callable, const py::tuple& args, const py::dict& kwargs) {
    ExitGate& gate = exit_gate();
    const bool was_waited_for = inside(gate);
    if (was_waited_for) {
        set_inside(gate, false);
        uncount(gate);
    }
    PyObject* result = call_or_park(callable.ptr(), args.ptr(), kwargs.ptr());
    if (was_waited_for) count_inside_or_park(gate);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace tovarin::bind
