#include "bind/net/requests.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/process_wide.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tovarin::bind {

RequestFailed::RequestFailed(RequestFailure failure) : std::runtime_error("the request failed"), kind(failure) {}

namespace {

using Clock = std::chrono::steady_clock;
constexpr Py_ssize_t kReplyChunkBytes = 65536;

// Shuts the sockets of one exchange down when its deadline passes: a read
// blocked in the kernel then returns at once, however the server drips.
// Sockets are known by descriptor and identity (device and inode), so that
// a descriptor closed and reused meanwhile is left alone. Never takes the
// interpreter lock.
class Watchdog {
public:
    explicit Watchdog(Clock::time_point deadline) : deadline_(deadline), thread_([this] { run(); }) {}

    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void watch(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back({fd, info.st_dev, info.st_ino});
    }

    bool fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    struct Watched {
        int fd;
        dev_t device;
        ino_t inode;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_until(lock, deadline_, [this] { return done_; })) return;
        fired_ = true;
        for (const Watched& socket : sockets_) {
            struct stat info {};
            if (::fstat(socket.fd, &info) == 0 && info.st_dev == socket.device && info.st_ino == socket.inode)
                ::shutdown(socket.fd, SHUT_RDWR);
        }
    }

    Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::vector<Watched> sockets_;
    std::thread thread_;
};

// The exchange running on a thread, as the audit hook sees it: plain
// pointers only, since the process's one hook, added by the module's copy of
// the kit that posted first, calls the watchdog of whichever copy runs the
// exchange.
struct WatchedExchange {
    void (*watch)(void* watchdog, int fd);
    void* watchdog;
};

// What the copy that added the hook shares with the others: where its hook
// looks for the calling thread's exchange.
struct ConnectHook {
    WatchedExchange** (*running_here)();
};

constexpr const char* kConnectHookName = "tovarin.requests.connect_hook";
// An event of this kit's own, raised once to hear that the hook is in.
constexpr const char* kHookCheckEvent = "tovarin.requests.hook_check";

thread_local WatchedExchange* running_exchange = nullptr;
WatchedExchange** running_here() { return &running_exchange; }
ConnectHook this_copys_hook{running_here};
// Set by the hook when it hears the check event: under the GIL, as hooks run.
bool hook_heard = false;

int note_connected_socket(const char* event, PyObject* args, void*) {
    WatchedExchange* exchange = running_exchange;
    if (exchange == nullptr) {
        if (!hook_heard && std::strcmp(event, kHookCheckEvent) == 0) hook_heard = true;
        return 0;
    }
    if (std::strcmp(event, "socket.connect") != 0) return 0;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    PyObject* fd = PyObject_CallMethod(PyTuple_GET_ITEM(args, 0), "fileno", nullptr);
    const long number = fd == nullptr ? -1 : PyLong_AsLong(fd);
    Py_XDECREF(fd);
    if (number < 0) {
        PyErr_Clear();
        return 0;
    }
    exchange->watch(exchange->watchdog, static_cast<int>(number));
    return 0;
}

// Adds this copy's hook. Another audit hook may refuse it by raising on
// "sys.addaudithook": then PySys_AddAuditHook fails with that exception, or,
// for a RuntimeError, reports success without adding anything; so the hook
// must be heard before it counts as added.
void add_connect_hook() {
    if (PySys_AddAuditHook(note_connected_socket, nullptr) != 0) throw py::error_already_set();
    const bool audited = PySys_Audit(kHookCheckEvent, nullptr) == 0;
    if (hook_heard) {
        // The hook is in; another hook that refused the check event itself
        // has no say in that.
        if (!audited) PyErr_Clear();
        return;
    }
    if (!audited) throw py::error_already_set();
    raise(PyExc_RuntimeError, "The request was not sent: an audit hook refused the hook that keeps its deadline.");
}

// The process's one hook; the interpreter keeps audit hooks for good, so one
// is added in all, by the first copy of the kit that posts. A failed
// addition is not kept: the next request tries again.
const ConnectHook& connect_hook() {
    py::object shared = process_wide("requests.connect_hook", [] {
        add_connect_hook();
        return py::object(py::capsule(&this_copys_hook, kConnectHookName));
    });
    void* hook = PyCapsule_GetPointer(shared.ptr(), kConnectHookName);
    if (hook == nullptr) throw py::error_already_set();
    return *static_cast<const ConnectHook*>(hook);
}

// The exchange on this thread for as long as it runs, where the process's
// hook finds it.
class RunningExchange {
public:
    RunningExchange(const ConnectHook& hook, Watchdog& watchdog)
        : slot_(hook.running_here()), mine_{watch_socket, &watchdog}, before_(*slot_) {
        *slot_ = &mine_;
    }
    RunningExchange(const RunningExchange&) = delete;
    RunningExchange& operator=(const RunningExchange&) = delete;
    ~RunningExchange() { *slot_ = before_; }

private:
    static void watch_socket(void* watchdog, int fd) { static_cast<Watchdog*>(watchdog)->watch(fd); }

    WatchedExchange** slot_;
    WatchedExchange mine_;
    WatchedExchange* before_;
};

// The socket under a streaming reply, or None where urllib3 does not show it.
py::object reply_socket(py::handle response) {
    try {
        py::object connection = py::getattr(response.attr("raw"), "connection", py::none());
        if (connection.is_none()) return py::none();
        return py::getattr(connection, "sock", py::none());
    } catch (py::error_already_set&) {
        return py::none();
    }
}

double seconds_left(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The decoded body, read in chunks: each read may wait no longer than what
// is left of the deadline, and the size is checked as it grows.
py::bytes read_body(py::handle response, Clock::time_point deadline) {
    py::object raw = response.attr("raw");
    py::object sock = reply_socket(response);
    py::list chunks;
    std::size_t total = 0;
    for (;;) {
        const double left = seconds_left(deadline);
        if (left <= 0) throw RequestFailed(RequestFailure::TimedOut);
        if (!sock.is_none()) sock.attr("settimeout")(left);
        py::bytes chunk = raw.attr("read1")(kReplyChunkBytes, py::arg("decode_content") = true);
        const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()));
        if (size == 0) break;
        total += size;
        if (total > settings::reply_size_limit_bytes) throw RequestFailed(RequestFailure::TooLarge);
        chunks.append(chunk);
    }
    return py::bytes(py::bytes("").attr("join")(chunks));
}

void close_quietly(py::handle response) {
    try {
        response.attr("close")();
    } catch (py::error_already_set&) {
    }
}

const char* form_failure_text(RequestFailure kind) {
    switch (kind) {
        case RequestFailure::Redirected:
            return "The server redirected the request.";
        case RequestFailure::TimedOut:
            return "The server did not answer in time.";
        case RequestFailure::TooLarge:
            return "The server's reply is too large.";
        case RequestFailure::NotJson:
        case RequestFailure::TooDeep:
            break;
    }
    return "The server's reply could not be read.";
}

// The deepest nesting of arrays and objects in a JSON text, counted outside
// strings; stops counting once past limit.
int json_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char ch : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        else if (ch == '[' || ch == '{') deepest = std::max(deepest, ++depth);
        else if (ch == ']' || ch == '}') --depth;
        if (deepest > limit) break;
    }
    return deepest;
}

}  // namespace

Reply post(py::handle requests, py::handle url, const py::dict& options) {
    const ConnectHook& hook = connect_hook();
    const double seconds = settings::request_deadline_seconds();
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Watchdog watchdog(deadline);
    RunningExchange running(hook, watchdog);
    py::dict arguments = options.attr("copy")();
    arguments["timeout"] = seconds == static_cast<double>(settings::request_timeout_seconds)
                               ? py::object(py::int_(settings::request_timeout_seconds))
                               : py::object(py::float_(seconds));
    arguments["allow_redirects"] = false;
    arguments["stream"] = true;
    // Whichever ends a late exchange first, the watchdog or a read's own
    // time-out, the failure is the deadline's.
    auto late = [&](py::error_already_set& e) {
        return e.matches(PyExc_Exception) && (watchdog.fired() || Clock::now() >= deadline);
    };
    py::object response;
    try {
        response = requests.attr("post")(url, **arguments);
    } catch (py::error_already_set& e) {
        if (late(e)) throw RequestFailed(RequestFailure::TimedOut);
        throw;
    }
    try {
        py::object status = response.attr("status_code");
        if (compare(status, py::int_(300), Py_GE) && compare(status, py::int_(400), Py_LT))
            throw RequestFailed(RequestFailure::Redirected);
        py::bytes body;
        try {
            body = read_body(response, deadline);
        } catch (py::error_already_set& e) {
            if (late(e)) throw RequestFailed(RequestFailure::TimedOut);
            throw;
        }
        // What response.text and response.content give, from the body read here.
        py::setattr(response, "_content", body);
        py::setattr(response, "_content_consumed", py::bool_(true));
        close_quietly(response);
        return {status, body, response};
    } catch (...) {
        close_quietly(response);
        throw;
    }
}

bool is_success_status(py::handle status) {
    return compare(status, py::int_(200), Py_GE) && compare(status, py::int_(299), Py_LE);
}

FormReply post_form_reply(const ModuleGlobals& g, py::handle url, py::handle form) {
    py::dict options;
    options["data"] = form;
    try {
        Reply reply = post(g["requests"], url, options);
        return {reply.status, reply.response.attr("text")};
    } catch (RequestFailed& failed) {
        raise(PyExc_RuntimeError, form_failure_text(failed.kind));
    }
}

py::object post_form(const ModuleGlobals& g, py::handle url, py::handle form) {
    return post_form_reply(g, url, form).text;
}

py::object parse_json_reply(const py::bytes& body, int max_depth) {
    if (json_depth(std::string_view(body), max_depth) > max_depth) throw RequestFailed(RequestFailure::TooDeep);
    try {
        return py::module_::import("json").attr("loads")(body);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw RequestFailed(RequestFailure::NotJson);
    }
}

}  // namespace tovarin::bind
