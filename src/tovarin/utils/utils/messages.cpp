// Checks, messages, status output and local failure records.
#include "tovarin/utils/utils/parts.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/process.hpp"
#include "bind/python/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

constexpr long kLogRotateBytes = 1L << 20;

// The lines held back in the current context, a list of (stream name,
// message) pairs; None where nothing holds them (see quiet_unless_failing).
// A context variable, so that a quiet call in one thread keeps no other
// thread's lines.
const py::object& held_lines() {
    return made_once([] {
        return py::object(py::module_::import("contextvars")
                              .attr("ContextVar")("tovarin_held_lines", py::arg("default") = py::none()));
    });
}

// Writes text + "\n" to sys.<stream> and flushes; a missing or broken stream
// is ignored, since showing a message must never raise. Inside a quiet call
// the line is held instead.
void show(const char* stream_name, py::handle message) {
    try {
        py::object held = held_lines().attr("get")();
        if (!held.is_none()) {
            held.attr("append")(py::make_tuple(py::str(stream_name), py::str(message)));
            return;
        }
        py::object stream = py::module_::import("sys").attr(stream_name);
        if (stream.is_none()) return;
        stream.attr("write")(py::str(message) + py::str("\n"));
        stream.attr("flush")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

// The sentinel after a shown message, which goes along as its note. Unlike
// a guard's, it keeps the context of a failure being handled.
[[noreturn]] void raise_after_showing(py::handle message) {
    py::object sentinel = py::reinterpret_borrow<py::object>(PyExc_Exception)(kForwarding);
    try {
        sentinel.attr("add_note")(py::str(message));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a message whose str() fails was not shown either
    }
    PyErr_SetObject(PyExc_Exception, sentinel.ptr());
    throw py::error_already_set();
}

void show_all(const py::list& lines) {
    for (py::handle line : lines) show(text(line[py::int_(0)]).c_str(), line[py::int_(1)]);
}

// Runs body with every line shown through this module held back: dropped
// when body returns, shown in order when it raises, so that a quiet caller
// still sees why it failed. Inside another quiet call the outer one holds
// the lines.
py::object quiet_unless_failing(py::object body) {
    if (!held_lines().attr("get")().is_none()) return body();
    py::list held;
    py::object token = held_lines().attr("set")(held);
    py::object result;
    try {
        result = body();
    } catch (...) {
        held_lines().attr("reset")(token);
        show_all(held);
        throw;
    }
    held_lines().attr("reset")(token);
    return result;
}

// A process that ends inside a quiet call shows what was held first.
void show_held_lines_now() {
    py::object held = held_lines().attr("get")();
    if (held.is_none()) return;
    py::list lines = py::reinterpret_borrow<py::list>(held);
    held_lines().attr("set")(py::none());
    show_all(lines);
}

bool level_shows(py::handle level) {
    if (!(is_int(level) || is_np_integer(level))) return false;
    return compare(level, py::int_(1), Py_GE);
}

void assert_error(py::object condition, py::object message) {
    if (truthy(condition)) return;
    show("stderr", message);
    raise_after_showing(message);
}

void error(py::object message, py::object raise_exception, py::object terminate) {
    const bool ends = py::bool_(terminate);
    if (ends) show_held_lines_now();
    show("stderr", message);
    if (ends) end_process();
    if (py::bool_(raise_exception)) raise_after_showing(message);
}

void status(const char* stream, py::object level, py::object message) {
    try {
        if (level_shows(level)) show(stream, message);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

// Where failure records go: $TOVARIN_ERROR_LOG_DIR, else tovarin below the
// XDG state folder.
std::string log_folder() {
    py::object os = py::module_::import("os");
    py::object env = os.attr("environ");
    py::object dir = env.attr("get")("TOVARIN_ERROR_LOG_DIR");
    if (!dir.is_none() && py::len(dir) > 0) return dir.cast<std::string>();
    py::object state = env.attr("get")("XDG_STATE_HOME");
    if (state.is_none() || py::len(state) == 0)
        state = os.attr("path").attr("expanduser")("~/.local/state");
    return os.attr("path").attr("join")(state, "tovarin").cast<std::string>();
}

std::string redacted_key(py::handle key) {
    if (key.is_none() || (is_str(key) && text(key) == "None")) return "None";
    py::object digest = py::module_::import("hashlib").attr("sha256")(py::str(key).attr("encode")("utf-8"));
    return digest.attr("hexdigest")().cast<std::string>().substr(0, 8);
}

// mkdir -p with mode 0o700 for every folder it makes.
bool make_folders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::size_t cut = folder.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && !make_folders(folder.substr(0, cut))) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Appends the record to <folder>/errors.log: never through a symbolic link
// and into nothing but a regular file. Whether the whole record was written.
bool append_record(const std::string& folder, const std::string& record) {
    if (!make_folders(folder)) return false;
    std::string path = folder + "/errors.log";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogRotateBytes)
        ::rename(path.c_str(), (path + ".1").c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < record.size()) {
        ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == record.size();
}

// A local failure record; the key is never written, only a short digest.
void error_log(py::object key, py::object body) {
    std::string folder;
    try {
        folder = log_folder();
        py::object datetime = py::module_::import("datetime");
        py::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
        std::string record = cat("--- ", now.attr("isoformat")(), " key=", redacted_key(key), "\n", body, "\n");
        if (append_record(folder, record)) return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
    }
    // A record that could not be written is never lost silently.
    show("stderr", py::str(cat("Could not write the failure record in ", folder, ".")));
}

}  // namespace

namespace tovarin::utils {

void define_messages(py::module_& m) {
    m.def("assert_error", &assert_error, py::arg("condition"), py::arg("message"),
          "Returns when the condition holds; otherwise shows the message and raises.\n\n"
          "Args:\n"
          "    condition (bool): judged by its truth value (a numpy bool counts too).\n"
          "    message (str): the text shown on standard error when the condition is false.\n\n"
          "Returns:\n"
          "    None.\n\n"
          "Raises:\n"
          "    Exception: with the text 'InternalErrorForwarding', after the message was shown; callers pass it on\n"
          "        without reporting it again.\n"
          "    Any error of the condition's own truth test passes through unchanged.");
    m.def("error", &error, py::arg("message"), py::arg("raise_exception") = true, py::arg("terminate") = false,
          "Shows an error message on standard error, then raises, returns or ends the process.\n\n"
          "Args:\n"
          "    message (str): the text to show.\n"
          "    raise_exception (bool, default True): raise after the message; False shows it and returns.\n"
          "    terminate (bool, default False): end the process at once with exit status 1 after the message\n"
          "        (streams flushed, no clean-up handlers run).\n\n"
          "Returns:\n"
          "    None, when raise_exception is false and terminate is not set.\n\n"
          "Raises:\n"
          "    Exception: with the text 'InternalErrorForwarding' when raise_exception is true.");
    m.def("info", [](py::object level, py::object message) { status("stdout", level, message); }, py::arg("level"),
          py::arg("message"),
          "Shows a status line on standard output when the level asks for output.\n\n"
          "Args:\n"
          "    level (int): the caller's verbose level; an int (or numpy integer) of at least 1 shows the line,\n"
          "        anything else keeps it back.\n"
          "    message (str): the line to show; any object is shown as its str.\n\n"
          "Returns:\n"
          "    None. Showing never raises (a missing or broken stream is ignored).");
    m.def("log", [](py::object level, py::object message) { status("stdout", level, message); }, py::arg("level"),
          py::arg("message"),
          "Shows a progress line on standard output when the level asks for output.\n\n"
          "Args:\n"
          "    level (int): the caller's verbose level; an int (or numpy integer) of at least 1 shows the line.\n"
          "    message (str): the line to show; any object is shown as its str.\n\n"
          "Returns:\n"
          "    None. Showing never raises (a missing or broken stream is ignored).");
    m.def("warning", [](py::object level, py::object message) { status("stderr", level, message); },
          py::arg("level"), py::arg("message"),
          "Shows a warning line on standard error when the level asks for output.\n\n"
          "Args:\n"
          "    level (int): the caller's verbose level; an int (or numpy integer) of at least 1 shows the line.\n"
          "    message (str): the line to show; any object is shown as its str.\n\n"
          "Returns:\n"
          "    None. Showing never raises (a missing or broken stream is ignored).");
    m.def("_quiet_unless_failing", &quiet_unless_failing, py::arg("body"),
          "Runs body() with the lines this module would show held back: dropped when it returns, shown when it\n"
          "raises.\n\n"
          "Only this thread's (and context's) lines are held; print() of the caller's own code is not.\n\n"
          "Args:\n"
          "    body (callable): called without arguments.\n\n"
          "Returns:\n"
          "    What body returns.\n\n"
          "Raises:\n"
          "    What body raises, after its held lines were shown in order.");
    m.def("error_log", &error_log, py::arg("key"), py::arg("text"),
          "Files a local failure record under the account key; never raises.\n\n"
          "Appends the time, a short digest of the key and the text to errors.log in $TOVARIN_ERROR_LOG_DIR,\n"
          "else in $XDG_STATE_HOME/tovarin (~/.local/state/tovarin). The key itself is never written. A log above 1 MiB is moved to errors.log.1 first.\n\n"
          "Args:\n"
          "    key (str or None): the account key of the failing object; None or 'None' is recorded as None.\n"
          "    text (str): the record's body, usually a formatted traceback.\n\n"
          "Returns:\n"
          "    None. Never raises an ordinary error: a record that cannot be written is announced on standard\n"
          "    error instead.");
}

}  // namespace tovarin::utils
