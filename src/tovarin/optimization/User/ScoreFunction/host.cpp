// The caller's side of the metric host: one host process per user process,
// started at the first run and kept for the next ones. Importing numpy in a
// fresh interpreter costs more than a hundred runs of a typical metric; the
// host pays it once and forks a child per call from its warm state.
//
// Framing in both directions: one kind byte ('R' a JSON record, 'O' and 'E'
// printed output), a big-endian 32-bit length, the payload. The caller parses
// JSON only and never unpickles anything the host sends.
#include "tovarin/optimization/User/ScoreFunction/host_program.hpp"
#include "tovarin/optimization/User/ScoreFunction/parts.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/containment.hpp"
#include "core/session_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tovarin::bind;
namespace settings = tovarin::settings;
namespace containment = tovarin::core::containment;

namespace {

using Clock = std::chrono::steady_clock;

// The host stopped, broke the protocol or went silent.
struct HostGone {
    bool silent = false;
};

struct Host {
    pid_t owner = 0;      // the process that started it
    pid_t pid = -1;       // -1 when there is none
    bool reaped = false;  // its exit status was taken: its pid may be another's now
    std::string root;     // the scratch root it works in
    int to_host = -1;
    int from_host = -1;
    std::string pending;  // bytes read and not yet framed
    bool sealed = true;   // whether it was started with its layers
};

Host& host() {
    return made_once([] { return Host(); });
}

// Serialises calls of all threads. Replaced after a fork: a thread of the
// parent may have held it, and that thread does not exist in the child.
std::timed_mutex* call_lock = nullptr;
pid_t call_lock_pid = 0;

// Waits at most 0.1 s for the events on fd, without the GIL, then lets
// Python's signal handlers run (Ctrl-C raises KeyboardInterrupt here).
short wait_for(int fd, short events) {
    pollfd entry{fd, events, 0};
    int error_number;
    // A wait on the host process.
    const int ready = run_without_gil_while_waiting([&] {
        const int polled = ::poll(&entry, 1, 100);
        error_number = errno;
        return polled;
    });
    check_signals();
    if (ready < 0) {
        if (error_number == EINTR) return 0;
        throw HostGone{};
    }
    return ready == 0 ? 0 : entry.revents;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_all(const char* data, std::size_t size, double silence_limit) {
    Host& h = host();
    auto progress = Clock::now();
    while (size > 0) {
        short events = wait_for(h.to_host, POLLOUT);
        if (events & (POLLERR | POLLHUP | POLLNVAL)) throw HostGone{};
        if (events & POLLOUT) {
            ssize_t n = ::write(h.to_host, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                progress = Clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) throw HostGone{};
        }
        if (seconds_since(progress) > silence_limit) throw HostGone{true};
    }
}

struct Frame {
    char kind;
    std::string data;
};

Frame read_frame(double silence_limit) {
    Host& h = host();
    auto progress = Clock::now();
    static std::vector<char> buffer(1 << 20);
    while (true) {
        if (h.pending.size() >= 5) {
            const auto* head = reinterpret_cast<const unsigned char*>(h.pending.data());
            const char kind = h.pending[0];
            const std::uint32_t size = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                                       (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
            if ((kind != 'R' && kind != 'O' && kind != 'E') || size > settings::metric_output_cap_bytes)
                throw HostGone{};
            if (h.pending.size() >= 5 + static_cast<std::size_t>(size)) {
                Frame frame{kind, h.pending.substr(5, size)};
                h.pending.erase(0, 5 + static_cast<std::size_t>(size));
                return frame;
            }
        }
        short events = wait_for(h.from_host, POLLIN);
        if (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            ssize_t n = ::read(h.from_host, buffer.data(), buffer.size());
            if (n > 0) {
                h.pending.append(buffer.data(), static_cast<std::size_t>(n));
                progress = Clock::now();
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) throw HostGone{};
        }
        if (seconds_since(progress) > silence_limit) throw HostGone{true};
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes the caller's ends of the pipes and clears the record.
void forget_host(Host& h) {
    for (int fd : {h.to_host, h.from_host})
        if (fd >= 0) ::close(fd);
    h.pid = -1;
    h.reaped = false;
    h.root.clear();
    h.to_host = h.from_host = -1;
    h.pending.clear();
}

// Ends the host and everything it started, removes its folder and forgets
// it. Cleaning up raises nothing of its own (it runs while another exception
// is on its way out); only a Ctrl-C that comes meanwhile goes on from here.
void end_host() {
    Host& h = host();
    if (h.pid < 0) return;
    if (!h.reaped) {
        // A wait on the host process, which the kill ends at once.
        run_without_gil_while_waiting([&] { tovarin::core::end_session(h.pid); });
    }
    const std::string root = h.root;
    forget_host(h);
    py::module_::import("shutil").attr("rmtree")(root, py::arg("ignore_errors") = true);
}

// After os.fork: the host belongs to the parent. Its pipes are closed here so
// that it still sees its caller leave; it is neither killed nor waited for.
void abandon_host() { forget_host(host()); }

[[noreturn]] void could_not_start(const std::string& reason) {
    raise(PyExc_RuntimeError, "The metric process could not start: " + reason);
}

py::object parse_record(const std::string& data) {
    try {
        py::object record = py::module_::import("json").attr("loads")(py::bytes(data));
        if (is_dict(record)) return record;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

std::string record_kind(py::handle record) {
    if (record.is_none()) return "";
    PyObject* kind = PyDict_GetItemString(record.ptr(), "kind");
    return kind != nullptr && is_str(kind) ? text(kind) : std::string();
}

py::module_ guard_module() { return py::module_::import("tovarin.optimization.User._metric_guard"); }

bool layers_wanted() { return py::bool_(guard_module().attr("use_layers")); }

// What the host is told once: where its guard is, whether to seal itself and
// run its children contained, the scratch budget and the limits its first
// child (which reports the layers) runs under.
std::string host_plan(bool contained) {
    py::dict plan;
    plan["guard"] = guard_module().attr("__file__");
    plan["contained"] = py::bool_(contained);
    plan["budget"] = py::int_(settings::metric_write_budget_bytes);
    plan["files"] = py::int_(settings::metric_write_budget_files);
    plan["address"] = py::int_(settings::metric_address_space_bytes);
    plan["fsize"] = py::int_(settings::metric_file_size_bytes);
    return py::module_::import("json").attr("dumps")(plan).cast<std::string>();
}

py::tuple tuple_of(const std::vector<std::string>& names) {
    py::list out;
    for (const std::string& name : names) out.append(name);
    return py::tuple(out);
}

// Shows the layers the host reported, the needed ones it lacks and whether
// it has them all where the guard module keeps them; returns the layers.
std::vector<std::string> note_layers(py::handle record) {
    PyObject* layers = PyDict_GetItemString(record.ptr(), "layers");
    std::vector<std::string> names;
    if (layers != nullptr && is_list(layers))
        for (py::handle name : py::reinterpret_borrow<py::list>(layers))
            if (is_str(name)) names.push_back(text(name));
    const std::vector<std::string> missing = containment::missing_layers(names);
    py::module_ guard = guard_module();
    guard.attr("layers") = tuple_of(names);
    guard.attr("missing") = tuple_of(missing);
    guard.attr("contained") = py::bool_(missing.empty());
    return names;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// One line: the layers that are missing, why they matter and what the user
// can do; the setting is offered only where it may help.
std::string refusal(const std::vector<std::string>& missing, bool waivable) {
    std::vector<std::string> gives;
    for (const std::string& name : missing) {
        std::string what = containment::what_gives(name);
        if (!what.empty() && std::find(gives.begin(), gives.end(), what) == gives.end()) gives.push_back(what);
    }
    std::string where = gives.empty() ? "" : " where the kernel offers " + joined(gives, " and ") + ",";
    std::string way_out =
        waivable ? cat("; or set ", settings::metric_fewer_layers_variable, "=1 to run metrics with fewer layers.")
                 : cat("; without them a metric could read or signal your process, which ",
                       settings::metric_fewer_layers_variable, " does not allow.");
    return cat("Report metrics do not run here: the metric process lacks ", joined(missing, ", "),
               ", which keep metric code away from your process, files, keys and network. To have them, run Python",
               where, " outside any sandbox that withholds them", way_out);
}

// Once per process (and once more for each other set of missing layers).
void warn_fewer_layers(const std::vector<std::string>& missing) {
    static pid_t warned_in = 0;
    static std::set<std::vector<std::string>> warned;
    if (warned_in != ::getpid()) {
        warned_in = ::getpid();
        warned.clear();
    }
    if (!warned.insert(missing).second) return;
    py::module_::import("tovarin.optimization.User.ScoreFunction")
        .attr("warning")(1, cat("Report metrics run with fewer layers, as ", settings::metric_fewer_layers_variable,
                                "=1 allows: the metric process lacks ", joined(missing, ", "), "."));
}

// Lets a sealed host run metrics only with every needed layer, or with the
// user's leave and never without what keeps the caller apart; otherwise ends
// it and raises.
void admit(const std::vector<std::string>& layers) {
    const std::vector<std::string> missing = containment::missing_layers(layers);
    if (missing.empty()) return;
    const bool waivable = containment::keeps_caller_apart(layers);
    if (waivable && settings::metric_fewer_layers_accepted()) {
        warn_fewer_layers(missing);
        return;
    }
    end_host();
    raise(PyExc_RuntimeError, refusal(missing, waivable));
}

// The scratch root, made as tempfile.mkdtemp makes it (private, in Python's
// temporary folder) but by the kernel alone: the caller holds its name from
// the moment it exists. Raises OSError as mkdtemp does.
std::string make_root(const std::string& temporary_folder) {
    std::string name = temporary_folder + "/tmpXXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
        throw py::error_already_set();
    }
    return name;
}

// What subprocess says when a program does not start.
std::string start_error_text(int error, const std::string& program) {
    py::object strerror = py::module_::import("os").attr("strerror")(error);
    return text(py::reinterpret_borrow<py::object>(PyExc_OSError)(error, strerror, program));
}

// The ended host's exit status as subprocess gives it, or None when it has
// not ended within `seconds`.
py::object exit_status_within(double seconds) {
    Host& h = host();
    const auto start = Clock::now();
    while (true) {
        // A wait on the host process.
        const std::optional<int> code = run_without_gil_while_waiting(
            [&] { return tovarin::core::exit_code_within(h.pid, std::chrono::milliseconds(100)); });
        if (code) {
            h.reaped = true;
            return py::int_(*code);
        }
        check_signals();
        if (seconds_since(start) >= seconds) return py::none();
    }
}

// Why the host just started serves no metric, or "" once it reported ready
// and was admitted.
std::string startup_failure(bool sealed) {
    Host& h = host();
    try {
        Frame frame = read_frame(settings::metric_startup_limit_seconds);
        py::object record = frame.kind == 'R' ? parse_record(frame.data) : py::none();
        std::string kind = record_kind(record);
        if (kind == "ready") {
            h.sealed = sealed;
            const std::vector<std::string> layers = note_layers(record);
            if (sealed) admit(layers);
            return "";
        }
        PyObject* said = kind == "fail" ? PyDict_GetItemString(record.ptr(), "reason") : nullptr;
        return said != nullptr && is_str(said) ? text(said) : "it did not report ready";
    } catch (HostGone& gone) {
        if (gone.silent)
            return cat("it did not report ready within ", std::to_string(settings::metric_startup_limit_seconds),
                       " seconds");
    }
    return cat("it ended (exit status ", exit_status_within(5), ")");
}

void start_host() {
    Host& h = host();
    const bool sealed = layers_wanted();
    const std::string python = text(py::module_::import("sys").attr("executable"));
    const std::string plan = host_plan(sealed);
    const std::string temporary_folder = text(
        py::module_::import("os").attr("path").attr("abspath")(py::module_::import("tempfile").attr("gettempdir")()));
    // No Python code runs from the folder's making until the host is held: a
    // Ctrl-C meanwhile is raised only once both can be ended.
    const std::string root = make_root(temporary_folder);
    const tovarin::core::SessionChild child = tovarin::core::start_session_child(
        {python, "-I", "-c", tovarin::score::kHostProgram, root, plan},
        {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"}, root);
    if (child.pid < 0) {
        ::rmdir(root.c_str());
        could_not_start(start_error_text(child.error, python));
    }
    h.pid = child.pid;
    h.root = root;
    h.owner = ::getpid();
    h.to_host = child.to_child;
    h.from_host = child.from_child;
    set_nonblocking(h.to_host);
    set_nonblocking(h.from_host);
    std::string reason;
    try {
        reason = startup_failure(sealed);
    } catch (...) {
        end_host();
        throw;
    }
    if (reason.empty()) return;
    end_host();
    could_not_start(reason);
}

void show_printed(const char* stream_name, const std::string& data) {
    py::object stream = py::module_::import("sys").attr(stream_name);
    if (stream.is_none()) return;
    stream.attr("write")(py::bytes(data).attr("decode")("utf-8", "replace"));
}

std::string be_bytes(std::uint64_t value, int width) {
    std::string out(static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

void acquire_call_lock() {
    if (call_lock == nullptr || call_lock_pid != ::getpid()) {
        call_lock = new std::timed_mutex();
        call_lock_pid = ::getpid();
    }
    while (true) {
        // A wait on the call of another thread.
        const bool taken = run_without_gil_while_waiting(
            [] { return call_lock->try_lock_for(std::chrono::milliseconds(100)); });
        if (taken) return;
        check_signals();
    }
}

}  // namespace

namespace tovarin::score {

py::object run_in_host(const py::bytes& payload, Py_ssize_t count,
                       const std::function<void(const py::dict& record)>& on_solution) {
    acquire_call_lock();
    std::unique_lock<std::timed_mutex> held(*call_lock, std::adopt_lock);
    Host& h = host();
    if (h.pid >= 0 && h.owner != ::getpid()) abandon_host();
    if (h.pid >= 0 && h.sealed != layers_wanted()) end_host();
    if (h.pid < 0) start_host();
    // The host answers every solution within the time limit; silence twice
    // as long means it is stuck.
    const double silence_limit = 2.0 * settings::metric_time_limit_seconds;
    try {
        py::dict limits;
        limits["count"] = py::int_(count);
        limits["limit"] = py::int_(settings::metric_time_limit_seconds);
        limits["cpu"] = py::int_(settings::metric_cpu_allowance_seconds);
        limits["address"] = py::int_(settings::metric_address_space_bytes);
        limits["fsize"] = py::int_(settings::metric_file_size_bytes);
        limits["cap"] = py::int_(settings::metric_output_cap_bytes);
        std::string header = py::module_::import("json").attr("dumps")(limits).cast<std::string>();
        std::string_view input = payload;
        std::string head = be_bytes(header.size(), 4) + header + be_bytes(input.size(), 8);
        write_all(head.data(), head.size(), silence_limit);
        write_all(input.data(), input.size(), silence_limit);

        Py_ssize_t finished = 0;
        py::object ending = py::none();
        while (true) {
            Frame frame = read_frame(silence_limit);
            if (frame.kind != 'R') {
                show_printed(frame.kind == 'O' ? "stdout" : "stderr", frame.data);
                continue;
            }
            py::object record = parse_record(frame.data);
            std::string kind = record_kind(record);
            if (kind == "done") break;
            if (!ending.is_none() || finished >= count) throw HostGone{};
            if (kind == "check" || kind == "base" || kind == "input") {
                ending = record;
                continue;
            }
            ++finished;
            if (record.is_none()) {
                py::dict invalid;
                invalid["kind"] = "invalid";
                record = invalid;
            }
            on_solution(record);
        }
        if (ending.is_none() && finished != count) throw HostGone{};
        return ending;
    } catch (HostGone&) {
        end_host();
        raise(PyExc_RuntimeError, "The metric process stopped unexpectedly.");
    } catch (...) {
        end_host();
        throw;
    }
}

}  // namespace tovarin::score
