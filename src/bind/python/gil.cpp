#include "bind/python/gil.hpp"

#include "bind/python/process_wide.hpp"

#include <atomic>
#include <csignal>
#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

namespace tovarin::bind {

// The process's one gate, made by the first module that asks and never
// freed: a parked thread still looks at it while the process ends.
struct ExitGate {
    // Threads between their look at `shut` and holding the GIL again. A
    // thread counts itself before it looks, the hook sets `shut` before it
    // counts them: whichever comes first, either the thread sees the gate
    // shut or the hook waits until that thread holds the GIL, which it gets
    // before the interpreter is marked finalizing.
    std::atomic<int> taking{0};
    std::atomic<bool> shut{false};
};

namespace {

constexpr const char* kGateName = "tovarin.exit_gate";

// This module's copy of the gate's address, once looked up: a thread that
// takes the GIL back in a callback finds it without the GIL.
std::atomic<ExitGate*> known_gate{nullptr};

// The gate this copy of the kit made, when it made the process's.
ExitGate* made_here = nullptr;

// A fork child has only the thread that forked: none of the parent's other
// threads is on its way to the GIL there.
void no_takers_in_child() {
    if (made_here != nullptr) made_here->taking.store(0);
}

void leave(ExitGate& gate) noexcept {
    gate.taking.fetch_sub(1);
    if (gate.shut.load()) gate.taking.notify_all();
}

void take_back(ExitGate& gate, PyThreadState* state) noexcept {
    gate.taking.fetch_add(1);
    if (gate.shut.load()) {
        leave(gate);
        park_for_good();
    }
    PyEval_RestoreThread(state);
    leave(gate);
}

// The exit hook, run by atexit on the exiting thread, with the GIL. The GIL
// is given up while it waits, so that the threads it waits for can get it.
void shut(ExitGate& gate) {
    PyThreadState* state = PyEval_SaveThread();
    gate.shut.store(true);
    for (int takers = gate.taking.load(); takers != 0; takers = gate.taking.load()) gate.taking.wait(takers);
    PyEval_RestoreThread(state);
}

py::object make_gate() {
    auto* gate = new ExitGate;
    py::module_::import("atexit").attr("register")(py::cpp_function([gate] { shut(*gate); }));
    made_here = gate;
    pthread_atfork(nullptr, nullptr, no_takers_in_child);
    return py::capsule(gate, kGateName);
}

// Calls without a C++ object of ours in the frame: the forced unwinding of
// a thread that CPython ends inside the call stops here, at the handler,
// having passed only through C frames.
PyObject* call_or_park(PyObject* callable, PyObject* args, PyObject* kwargs) {
    try {
        return PyObject_Call(callable, args, kwargs);
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

}  // namespace

ExitGate& exit_gate() {
    if (ExitGate* gate = known_gate.load(std::memory_order_acquire)) return *gate;
    py::object capsule = process_wide("python.exit_gate", make_gate);
    auto* gate = static_cast<ExitGate*>(PyCapsule_GetPointer(capsule.ptr(), kGateName));
    if (gate == nullptr) throw py::error_already_set();
    known_gate.store(gate, std::memory_order_release);
    return *gate;
}

void park_for_good() {
    // Signals go to the threads that can still answer them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

GilReleased::GilReleased() : gate_(exit_gate()), state_(PyEval_SaveThread()) {}

GilReleased::~GilReleased() { take_back(gate_, state_); }

GilTakenBack::GilTakenBack() {
    PyThreadState* state = PyGILState_GetThisThreadState();
    // The thread gave the GIL up through GilReleased of this module's kit,
    // which looked the gate up first.
    ExitGate* gate = known_gate.load(std::memory_order_acquire);
    if (gate == nullptr) {
        PyEval_RestoreThread(state);
        return;
    }
    take_back(*gate, state);
}

GilTakenBack::~GilTakenBack() { PyEval_SaveThread(); }

py::object call_parking_at_exit(py::handle callable, const py::tuple& args, const py::dict& kwargs) {
    PyObject* result = call_or_park(callable.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace tovarin::bind
