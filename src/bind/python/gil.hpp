// When native work runs without the GIL, how a thread of the package meets
// the interpreter's exit, and Python objects made once without holding a
// lock the GIL could wait on.
//
// From the moment the interpreter is marked finalizing, CPython 3.11 ends
// any other thread that takes the GIL with pthread_exit, which unwinds the
// thread's stack as an exception would: a noexcept frame on the way (the
// destructor that takes the GIL back) calls std::terminate, and every
// destructor on the way touches Python objects with no thread state. So no
// thread unwinds through C++ frames of the package at the exit. The
// process's exit gate shuts once every exit function has run, just before
// the interpreter marks itself finalizing: atexit drops the arguments of
// its functions then, and the package's exit hook is a function whose
// argument shuts the gate as it goes. Until then threads inside the package
// go on as at any other time, so an exit function (however early it was
// registered) may join them or solve. Shutting, the hook waits, without the
// GIL, until no thread is on its way back to the GIL through the gate, nor
// inside an ExitWaits but where it has given the GIL up; a thread that finds
// the gate shut names itself in one line on standard error and parks for
// good, blocked until the process ends (all but the exiting thread itself,
// which the interpreter never ends). A fork child starts with the gate open.
// The gate shuts only once the interpreter's shutdown has begun (threading's
// own step at its start tells, before any thread is joined): a host that
// runs the exit functions itself and goes on (atexit._run_exitfuncs())
// leaves it open, and every thread goes on calling the package. Where
// threading cannot tell (a Python without that step), every run of the exit
// functions shuts it, as for an exit. atexit._clear() drops the hook unrun
// and returns at once; a new hook is registered once it has returned, so
// that a later exit still shuts the gate. So is one after a host's own run
// of the exit functions, for its later exit's waits (wait_at_exit); never
// once the interpreter finalizes.
// Code not ours that gives the GIL up and takes it back itself is called
// through call_parking_at_exit, where the forced unwinding stops before any
// frame of ours and the thread parks.
#pragma once
#include "bind/pch.hpp"
#include "core/fresh_pages.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cxxabi.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace tovarin::bind {
namespace py = pybind11;

struct ExitGate;

// The process's exit gate, whichever module's copy of the kit asks; the
// first call registers its exit hook. Called with the GIL held.
ExitGate& exit_gate();

// Says on standard error which thread parks, then blocks the calling
// thread, which holds no GIL, until the process ends: what a thread does
// that may no longer take the GIL back at the exit.
[[noreturn]] void park_at_exit();

// Has the exit hook call `wait` as it shuts the gate, without the GIL and
// before it shuts: for work that must be off native code before the
// interpreter finalizes (the solves under way on threads that are not
// daemons). One registration per function for the process, whatever the
// exit functions go through; called with the GIL held.
void wait_at_exit(void (*wait)());

// Whether the calling thread is the one exiting the interpreter, past the
// shut gate: every other thread inside the package has parked, or parks
// where it takes the GIL back, and nothing it holds will be let go.
bool exiting_past_the_gate();

// The GIL given up from construction to destruction, and taken back
// through the exit gate: a thread that finds the gate shut parks there.
class GilReleased {
public:
    GilReleased();
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased();

private:
    ExitGate& gate_;
    PyThreadState* state_;
    bool was_waited_for_;
};

// The GIL taken back, through the exit gate, from construction to
// destruction, by a thread that gave it up through GilReleased: for a
// callback in the middle of a wait or a kernel. The exit waits for the
// callback to end.
class GilTakenBack {
public:
    GilTakenBack();
    GilTakenBack(const GilTakenBack&) = delete;
    GilTakenBack& operator=(const GilTakenBack&) = delete;
    ~GilTakenBack();
};

// From construction to destruction, with the GIL: a stretch of the package
// whose C++ frames hold Python objects while it calls Python (a solve from
// its arguments to its answer, a method that Python calls back during one).
// The exit waits until the thread has left it, or has given the GIL up
// within it (GilReleased, call_parking_at_exit), where it then parks; a
// thread that enters one once the exit has begun parks at once. Long waits
// inside one go through call_parking_at_exit or run_without_gil_while_waiting,
// or the exit waits for them too.
class ExitWaits {
public:
    ExitWaits();
    ExitWaits(const ExitWaits&) = delete;
    ExitWaits& operator=(const ExitWaits&) = delete;
    ~ExitWaits();

private:
    ExitGate& gate_;
    bool was_waited_for_;
};

// callable(*args, **kwargs) for code not ours that gives up the GIL and
// takes it back itself (a Cython `with nogil:` block, a Python lock's wait,
// a solver's Python interface), or that may wait for long (the caller's
// own code): should the interpreter begin to finalize meanwhile, CPython
// ends the thread there by forced unwinding, which stops at this call,
// before any frame of ours, and the thread parks for good. Within an
// ExitWaits the exit does not wait for the call.
py::object call_parking_at_exit(py::handle callable, const py::tuple& args = py::tuple(),
                                const py::dict& kwargs = py::dict());

// Releasing the GIL and taking it back costs around a microsecond, more when
// another thread holds it by then; what it buys is that other Python threads
// run meanwhile. Work of about 100 000 elementary operations (tens of
// microseconds and more) is worth that: the cost stays near one percent of
// the work. Below it, releasing is pure overhead and the work runs with the
// GIL held.
inline constexpr double kWorkWorthReleasingTheGil = 1e5;

// The size of work that ends by a clock or a time limit, whatever its input:
// always long enough to run without the GIL.
inline constexpr double kOpenEndedWork = std::numeric_limits<double>::infinity();

// Runs `work`, which touches no Python object, and returns what it returns.
// `work_size` estimates its elementary operations (element reads, compares,
// additions); from kWorkWorthReleasingTheGil on, it runs without the GIL.
template <typename Work>
decltype(auto) run_without_gil(double work_size, Work&& work) {
    if (work_size < kWorkWorthReleasingTheGil) return std::forward<Work>(work)();
    GilReleased released;
    return std::forward<Work>(work)();
}

// A new str of `length` characters made as ASCII, which `write(char* out)`
// fills whole: the one way a long text is written straight into its str.
// `write` touches no Python object but immutable ones its caller holds, and
// `work_size` estimates its work as for run_without_gil. The str is seen by
// nobody until this returns, so a long write needs no GIL. A caller whose
// bytes may turn out to be more than ASCII checks them before anything else
// sees the str, and keeps it only if they are not.
template <typename Write>
py::str written_ascii_str(std::size_t length, double work_size, Write&& write) {
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (made == nullptr) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(made);
    char* out = static_cast<char*>(PyUnicode_DATA(made));
    run_without_gil(work_size, [&] {
        core::prepare_for_writing(out, length);
        std::forward<Write>(write)(out);
    });
    return text;
}

// Runs `work`, a wait on something outside the interpreter (a child process,
// a lock, a socket), without the GIL however short the wait may turn out:
// holding it would stop every other thread for as long as the wait lasts.
template <typename Work>
decltype(auto) run_without_gil_while_waiting(Work&& work) {
    GilReleased released;
    return std::forward<Work>(work)();
}

// Runs `work`, which touches Python objects, with the GIL, from inside the
// work of run_without_gil or run_without_gil_while_waiting on the same
// thread (a check for Ctrl-C, a line of output passed on): the GIL is
// taken back through the exit gate and given up again afterwards.
template <typename Work>
decltype(auto) run_with_gil(Work&& work) {
    GilTakenBack taken;
    return std::forward<Work>(work)();
}

// What `make` returns, made at the first call and kept for the process's
// lifetime (never destroyed, so nothing is released after the interpreter
// has finished). Each lambda type has its own store, and each module its own
// copy of it, since every module links the kit: made_once keeps what any
// module may hold for itself (an imported class, interned names). What the
// process may hold only once goes through process_wide
// (python/process_wide.hpp). Unlike a plain
// function-local static, whose guard a second thread would wait on while
// holding the GIL that the first thread's import gave up, this cannot
// deadlock: pybind11's gil_safe_call_once_and_store waits without the GIL.
template <typename Make>
auto& made_once(Make make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::invoke_result_t<Make>> store;
    return store.call_once_and_store_result(std::move(make)).get_stored();
}

}  // namespace tovarin::bind
