// The guard of the models' guarded steps, and the failure report it files.
#pragma once
#include "bind/python/globals.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// The text of a failure that has already been shown and logged.
inline constexpr const char* kForwarding = "InternalErrorForwarding";

// Raises a plain Exception("InternalErrorForwarding") with its context
// suppressed (no "During handling ..." under it). Its type and text stay as
// peers compare them; what was shown goes along as notes (add_note), so a
// notebook cell, a log and traceback.format_exception tell what went wrong.
[[noreturn]] void raise_forwarding();
// The same with the shown message attached as a note.
[[noreturn]] void raise_forwarding(const std::string& note);
// The same for a failure that was caught: the shown message, then the
// caught exception's own line ("ValueError: ..."), which the sentinel does
// not link to.
[[noreturn]] void raise_forwarding(const std::string& note, const py::error_already_set& caught);
// A fresh sentinel in place of a caught one, carrying its notes on.
[[noreturn]] void forward_sentinel(const py::error_already_set& caught);
// Whether the caught exception's str() is "InternalErrorForwarding".
bool is_forwarding(const py::error_already_set& caught);
// The caught exception's traceback, or None.
py::object trace_of(const py::error_already_set& caught);
// traceback.format_exception of the caught exception, joined: format_exc()
// sees nothing inside a C++ catch block.
std::string traceback_text(const py::error_already_set& caught);

// error(message, raise_exception=False), then error_log(key, traceback of
// the caught exception), both through the module's own bindings; then the
// sentinel, with the message and the caught exception's own line as notes.
[[noreturn]] void report_failure(const ModuleGlobals& g, py::handle key, const std::string& message,
                                 const py::error_already_set& caught);
// The same with the `error` function given, for a module that binds no
// `error` of its own and reads it elsewhere at each use.
[[noreturn]] void report_failure(const ModuleGlobals& g, py::handle error, py::handle key,
                                 const std::string& message, const py::error_already_set& caught);

// Runs body; an exception of it (a C++ one translated as pybind11 does)
// reaches on_failure as the interpreter's exception. on_failure raises or
// ends the process; when it returns, the exception goes on unchanged.
py::object run_guarded(const std::function<py::object()>& body,
                       const std::function<void(const py::error_already_set&)>& on_failure);

// Runs body; an exception of it (a C++ one translated as pybind11 does)
// reaches answer as the interpreter's exception, and what answer returns is
// the result. answer passes an exception on by throwing it.
py::object run_answered(const std::function<py::object()>& body,
                        const std::function<py::object(py::error_already_set&)>& answer);

// What a guard does with a KeyboardInterrupt.
enum class OnInterrupt {
    // info(1, "Keyboard Interrupt by user."), then the process ends with
    // status 1.
    end_process,
    // Reported like any other failure.
    report,
    // Let through unchanged, for a caller that ends its work quietly
    // (run_until_interrupted around the guard).
    pass_on,
};

// What a typed branch does with an exception of its class.
enum class TypedAction {
    // Reported with the branch's message and filed, then the sentinel.
    report,
    // error(message) with its default arguments, which raises (the
    // sentinel leaves afresh); nothing is filed. Should a patched error
    // return, the process ends with status 1.
    error_then_end,
};

// A branch for one exception class, tried before the generic one: the
// class is looked up when a failure arrives (a module global, patchable).
struct TypedBranch {
    std::function<py::object()> exception_class;
    std::string message;
    TypedAction action = TypedAction::report;
};

// How a guard treats what its body raises, beyond the failure message.
struct GuardOptions {
    OnInterrupt on_interrupt = OnInterrupt::end_process;
    // What end_process shows through info(1, ...) before the process ends.
    std::string interrupt_text = "Keyboard Interrupt by user.";
    // Tried in order after the interrupt and before the sentinel test.
    std::vector<TypedBranch> typed;
    // Runs before the generic branch's report (not for the sentinel, not
    // for a typed branch).
    std::function<void()> before_report;
    // The `error` that reports, fetched when a failure arrives; by default
    // the module's own global.
    std::function<py::object()> error;
};

// Runs body under a guard that catches every exception class:
//  - KeyboardInterrupt: as on_interrupt says;
//  - the sentinel: raised again as a plain Exception, not reported twice;
//  - anything else (C++ exceptions translated as pybind11 does): reported
//    with message under key, then the sentinel.
// The options of the Pyomo model kinds' get_pyomo_model: Ctrl-C ends the
// process after the shorter notice "Keyboard interrupt.".
GuardOptions pyomo_model_options();

py::object guarded(const ModuleGlobals& g, py::handle key, const std::string& message, OnInterrupt on_interrupt,
                   const std::function<py::object()>& body);

// The same guard with every option: the interrupt policy and its text, the
// typed branches, then the sentinel, then before_report and the report.
py::object guarded(const ModuleGlobals& g, py::handle key, const std::string& message, const GuardOptions& options,
                   const std::function<py::object()>& body);

// The guard of load and load_from_string: "Loading failed. Please contact "
// and the support address, under owner.key; an interrupt ends the process.
py::object guarded_loading(const ModuleGlobals& g, py::handle owner, const std::function<void()>& body);

}  // namespace tovarin::bind
