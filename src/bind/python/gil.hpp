// When native work runs without the GIL, and Python objects made once
// without holding a lock the GIL could wait on.
#pragma once
#include "bind/pch.hpp"
#include "core/fresh_pages.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace tovarin::bind {
namespace py = pybind11;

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
    py::gil_scoped_release release;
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
    py::gil_scoped_release release;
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
