// What other threads write while a solve runs reaches where it would
// without the solve. Pyomo captures a solver's output (pyomo.common.tee's
// capture_output) by swapping the process-wide sys.stdout and sys.stderr
// and, for a solver running in this process, by pointing descriptors 1 and
// 2 (and those of the two streams) at its own pipes: every other thread's
// print and every log record of a handler on those descriptors went into the
// solve's capture and was dropped with it, and a thread that had picked up
// the captured stream wrote to it after Pyomo closed it.
//
// So for the span of the outermost solve, sys.stdout and sys.stderr are
// routing streams, and so is the stream of every log handler that writes to
// one of those descriptors. A thread inside a capture of its own writes to
// that capture (a handler's records to the handler's stream, whose
// descriptor the capture holds); every other thread writes to a copy of its
// stream's descriptor taken before the solve, which no redirection reaches.
// Pyomo's tee module sees, in place of `sys`, a view whose stdout and stderr
// are each thread's own: a capture swaps them for its thread alone, and
// captures on several threads end in any order (one that another thread
// began during the solve keeps the routing until it ends). Nothing stays
// behind: the streams, the handlers and the view are put back at the end,
// and a routing stream someone kept writes to the stream it stood for from
// then on.
//
// Left out: what another thread writes through a stream object it held
// before the solve (other than sys's and the handlers'), and what native
// code of another thread writes to descriptors 1 and 2, still meet Pyomo's
// redirection.
#include "bind/python/calls.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <pythread.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovarin::solver {
namespace kept_output {
using namespace tovarin::bind;

namespace {

constexpr const char* kStreamNames[] = {"stdout", "stderr"};
// The `which` of a log handler's stream.
constexpr int kHandlerStream = -1;
// The attribute of a routing stream that holds the stream it stands for.
constexpr const char* kBase = "_routed_base";

struct Route {
    py::object router;
    py::object base;
    // base's destination through a copy of its descriptor; None when base has
    // no descriptor, and then no redirection reaches it either.
    py::object substitute;
    int which;  // 0, 1: sys.stdout, sys.stderr; kHandlerStream
    // Whether what base held from before the routing has gone out: until
    // then a write to the substitute flushes base first, or a line of the
    // writer's still in base's buffer would come after its next one.
    bool base_flushed = false;
};

// The writes under way to a substitute: the end of the routing waits for
// them before it closes the substitutes.
struct Writers {
    std::mutex mutex;
    std::condition_variable none_left;
    long count = 0;
};

struct Routing {
    // Solves under way on the thread holding the turn (nested ones count).
    long depth = 0;
    unsigned long solving_thread = 0;
    // Whether the routing stands; with no solve under way, it stands until
    // the last capture of another thread that began meanwhile ends.
    bool installed = false;
    std::vector<Route> routes;
    // Per thread inside a capture: what it swapped in for stdout and stderr
    // (null where it swapped nothing).
    std::unordered_map<unsigned long, std::array<py::object, 2>> captures;
    std::vector<std::pair<py::object, py::object>> handlers;  // handler, its router
    py::object tee;
    py::object view;
    Writers* writers = new Writers;
};

// Never destroyed: what it holds would outlive the interpreter.
Routing& routing = *new Routing;

const py::str& write_name() {
    return made_once([] { return interned("write"); });
}

const py::str& flush_name() {
    return made_once([] { return interned("flush"); });
}

const Route* route_of(py::handle router) {
    for (const Route& route : routing.routes)
        if (route.router.is(router)) return &route;
    return nullptr;
}

const Route* sys_route(int which) {
    for (const Route& route : routing.routes)
        if (route.which == which) return &route;
    return nullptr;
}

// What the calling thread swapped in for sys stream `which`; null when
// nothing.
py::object captured(int which) {
    auto found = routing.captures.find(PyThread_get_thread_ident());
    if (found == routing.captures.end()) return py::object();
    if (which == kHandlerStream) return py::none();  // only whether the thread captures
    return found->second[which];
}

void flush_quietly(py::handle stream) {
    try {
        stream.attr("flush")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Where the calling thread's writes to `router` go.
struct Target {
    py::object stream;
    bool substitute = false;
    // The stream to flush before writing to the substitute; null when none.
    py::object flush_first;
};

Target target_of(py::handle router) {
    const Route* route = route_of(router);
    if (route == nullptr) return {py::getattr(router, kBase)};
    if (py::object swapped = captured(route->which)) {
        if (route->which == kHandlerStream) return {route->base};
        return {swapped};
    }
    if (route->substitute.is_none()) return {route->base};
    return {route->substitute, true, route->base_flushed ? py::object() : route->base};
}

// A write to a substitute, counted from just after the substitute was
// looked up (the GIL held in between) to its end.
class SubstituteWrite {
public:
    SubstituteWrite() : writers_(routing.writers) {
        std::lock_guard<std::mutex> lock(writers_->mutex);
        ++writers_->count;
    }
    SubstituteWrite(const SubstituteWrite&) = delete;
    SubstituteWrite& operator=(const SubstituteWrite&) = delete;
    ~SubstituteWrite() {
        std::lock_guard<std::mutex> lock(writers_->mutex);
        if (--writers_->count == 0) writers_->none_left.notify_all();
    }

private:
    Writers* writers_;
};

// What goes to a substitute goes out at once: the thread's next write may
// go to the stream itself, once the routing ends.
py::object routed_write(py::handle router, py::handle text) {
    Target target = target_of(router);
    if (!target.substitute) return call_method(target.stream, write_name(), {text});
    SubstituteWrite counted;
    if (target.flush_first) flush_quietly(target.flush_first);
    py::object written = call_method(target.stream, write_name(), {text});
    call_method(target.stream, flush_name());
    return written;
}

void routed_flush(py::handle router) {
    Target target = target_of(router);
    if (!target.substitute) {
        call_method(target.stream, flush_name());
        return;
    }
    SubstituteWrite counted;
    call_method(target.stream, flush_name());
}

py::object router_attribute(py::handle router, py::handle name) {
    py::object base = py::reinterpret_borrow<py::dict>(py::getattr(router, "__dict__")).attr("get")(kBase);
    if (base.is_none()) raise(PyExc_AttributeError, "the routing stream is not set up");
    const Route* route = route_of(router);
    if (route != nullptr && route->which != kHandlerStream) {
        if (py::object swapped = captured(route->which)) return py::getattr(swapped, name);
    }
    return py::getattr(base, name);
}

py::object router_class(const ModuleGlobals& g) {
    return made_once([&g] {
        py::object cls = make_unlisted_class(g["__name__"], "_RoutedStream");
        cls.attr("__doc__") =
            "A stream standing for another while a solve runs: a thread inside an output capture of its own\n"
            "writes to that capture, any other thread where the stream writes, past the capture's redirection.";
        add_method(cls, "write", [](py::object self, py::object text) { return routed_write(self, text); },
                   py::arg("text"),
                   "Writes text where the calling thread's output goes; returns what that write returns.");
        add_method(
            cls, "writelines",
            [](py::object self, py::object lines) {
                for (py::handle line : lines) routed_write(self, line);
            },
            py::arg("lines"), "Writes each of lines where the calling thread's output goes.");
        add_method(cls, "flush", [](py::object self) { routed_flush(self); },
                   "Flushes the stream that the calling thread's output goes to.");
        add_method(cls, "__getattr__", [](py::object self, py::object name) { return router_attribute(self, name); },
                   py::arg("name"),
                   "The attribute of the stream the calling thread's output goes to: its capture, or the stream\n"
                   "stood for.");
        return cls;
    });
}

// What `sys.<which>` is for the calling thread, as Pyomo's tee module reads
// it: its capture, or the stream the routing stands for.
py::object view_get(int which) {
    if (py::object swapped = captured(which)) return swapped;
    py::object current = py::module_::import("sys").attr(kStreamNames[which]);
    const Route* route = sys_route(which);
    if (route != nullptr && current.is(route->router)) return route->base;
    return current;
}

void end_routing();

// Pyomo's tee module setting `sys.<which>`: a capture of the calling thread
// begins or ends. Putting back the stream stood for ends it; the last one to
// end after the solves ends the routing.
void view_set(int which, py::handle value) {
    const Route* route = sys_route(which);
    if (route == nullptr) {
        py::setattr(py::module_::import("sys"), kStreamNames[which], value);
        return;
    }
    const unsigned long thread = PyThread_get_thread_ident();
    if (value.is(route->base) || value.is(route->router)) {
        auto found = routing.captures.find(thread);
        if (found == routing.captures.end()) return;
        py::object ended = std::move(found->second[which]);
        if (found->second[0] || found->second[1]) return;
        routing.captures.erase(found);
        if (routing.depth == 0 && routing.captures.empty()) end_routing();
        return;
    }
    py::object replaced = std::exchange(routing.captures[thread][which], py::reinterpret_borrow<py::object>(value));
}

py::object view_class(const ModuleGlobals& g) {
    return made_once([&g] {
        py::object cls = make_unlisted_class(g["__name__"], "_ThreadOwnSys");
        cls.attr("__doc__") =
            "The sys module as Pyomo's output capture sees it while a solve runs: stdout and stderr are the\n"
            "calling thread's own.";
        py::object property = builtin("property");
        for (int which : {0, 1}) {
            py::cpp_function get([which](py::object) { return view_get(which); });
            py::cpp_function set([which](py::object, py::object value) { view_set(which, value); });
            py::setattr(cls, kStreamNames[which],
                        property(get, set, py::none(), "The calling thread's own stream of that name."));
        }
        add_method(cls, "__getattr__",
                   [](py::object, py::object name) { return py::getattr(py::module_::import("sys"), name); },
                   py::arg("name"), "The sys module's attribute of that name.");
        return cls;
    });
}

// A text stream to the file that `stream`'s descriptor stands for, on a
// copy of that descriptor; None for a stream that is no text file (a
// notebook's stream, say, which hands out a descriptor but writes elsewhere).
py::object substitute_for(py::handle stream) {
    if (!isinstance_of(stream, py::module_::import("io").attr("TextIOWrapper"))) return py::none();
    py::object os = py::module_::import("os");
    py::object copy;
    try {
        copy = os.attr("dup")(stream.attr("fileno")());
        return py::module_::import("io").attr("open")(
            copy, "w", py::arg("encoding") = py::getattr(stream, "encoding", py::none()),
            py::arg("errors") = py::getattr(stream, "errors", py::none()), py::arg("closefd") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (copy) {
            try {
                os.attr("close")(copy);
            } catch (py::error_already_set&) {
            }
        }
        return py::none();
    }
}

std::optional<long> descriptor_of(py::handle stream) {
    try {
        return py::int_(stream.attr("fileno")()).cast<long>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

void close_quietly(py::handle stream) {
    try {
        stream.attr("close")();
    } catch (py::error_already_set&) {
    }
}

// A stream a routing of an earlier solve left in place (a fork child's, or
// one put back by a context that had saved it): the stream it stood for.
py::object unrouted(const ModuleGlobals& g, py::object stream) {
    while (!stream.is_none() && isinstance_of(stream, router_class(g))) stream = py::getattr(stream, kBase);
    return stream;
}

// The log handlers that write to one of `descriptors` through a stream of
// their own, each once.
std::vector<py::object> handlers_on(const std::vector<long>& descriptors) {
    py::object logging = py::module_::import("logging");
    py::list loggers;
    loggers.append(logging.attr("root"));
    py::object logger_class = logging.attr("Logger");
    for (py::handle logger : py::list(logging.attr("Logger").attr("manager").attr("loggerDict").attr("values")()))
        if (isinstance_of(logger, logger_class)) loggers.append(logger);
    py::object stream_handler = logging.attr("StreamHandler");
    std::vector<py::object> found;
    for (py::handle logger : loggers) {
        for (py::handle handler : py::list(logger.attr("handlers"))) {
            if (!isinstance_of(handler, stream_handler)) continue;
            // A handler whose stream is sys.stderr looked up at each record
            // (logging's last resort) follows the routing as it is.
            py::dict own = py::getattr(handler, "__dict__");
            if (!own.contains("stream") || own["stream"].is_none()) continue;
            bool seen = false;
            for (const py::object& kept : found) seen = seen || kept.is(handler);
            if (seen) continue;
            std::optional<long> fd = descriptor_of(own["stream"]);
            if (!fd) continue;
            for (long d : descriptors)
                if (d == *fd) {
                    found.push_back(py::reinterpret_borrow<py::object>(handler));
                    break;
                }
        }
    }
    return found;
}

void set_handler_stream(py::handle handler, py::handle stream) {
    handler.attr("acquire")();
    try {
        py::setattr(handler, "stream", stream);
    } catch (...) {
        handler.attr("release")();
        throw;
    }
    handler.attr("release")();
}

// Each step on its own: one that fails leaves the others to do.
template <typename Step>
void quietly(Step&& step) {
    try {
        step();
    } catch (py::error_already_set&) {
    }
}

// Puts back what the routing replaced, waits for the writes under way to a
// substitute, and closes the substitutes. The routing is taken out at once,
// so that a solve beginning on another thread meanwhile (the steps below
// may give up the GIL) begins a routing of its own; what is taken out goes
// only after, as what its objects release may run code that reads the
// routing.
void end_routing() {
    std::vector<Route> routes = std::move(routing.routes);
    auto captures = std::move(routing.captures);
    auto handlers = std::move(routing.handlers);
    py::object tee = std::move(routing.tee), view = std::move(routing.view);
    routing.routes.clear();
    routing.captures.clear();
    routing.handlers.clear();
    routing.installed = false;

    py::object sys = py::module_::import("sys");
    for (const Route& route : routes) {
        if (route.which == kHandlerStream) continue;
        quietly([&] {
            if (py::getattr(sys, kStreamNames[route.which]).is(route.router))
                py::setattr(sys, kStreamNames[route.which], route.base);
        });
    }
    for (const auto& [handler, router] : handlers) {
        quietly([&] {
            if (py::getattr(handler, "stream").is(router)) set_handler_stream(handler, py::getattr(router, kBase));
        });
    }
    if (tee) {
        quietly([&] {
            if (py::getattr(tee, "sys").is(view)) py::setattr(tee, "sys", sys);
        });
    }
    Writers* writers = routing.writers;
    run_without_gil_while_waiting([writers] {
        std::unique_lock<std::mutex> lock(writers->mutex);
        writers->none_left.wait(lock, [writers] { return writers->count == 0; });
    });
    // One stream object may stand behind several routes.
    std::vector<py::object> substitutes;
    for (const Route& route : routes) {
        bool earlier = false;
        for (const py::object& closed : substitutes) earlier = earlier || closed.is(route.substitute);
        if (earlier || route.substitute.is_none()) continue;
        close_quietly(route.substitute);
        substitutes.push_back(route.substitute);
    }
}

// A fork child has only the forking thread: the writes under way in the
// parent's other threads never end there, and a routing that another
// thread's solve began never ends either.
void renew_in_fork_child() {
    if (!routing.installed) return;
    routing.writers = new Writers;  // the parent's may be locked for good
    const unsigned long thread = PyThread_get_thread_ident();
    if (routing.solving_thread != thread) routing.depth = 0;
    for (auto capture = routing.captures.begin(); capture != routing.captures.end();)
        capture = capture->first == thread ? std::next(capture) : routing.captures.erase(capture);
    if (routing.depth == 0 && routing.captures.empty()) end_routing();
}

void begin_routing(const ModuleGlobals& g) {
    made_once([] {
        py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                               py::cpp_function(renew_in_fork_child));
        return true;
    });
    py::object sys = py::module_::import("sys");
    py::object tee = py::module_::import("pyomo.common.tee");
    std::array<py::object, 2> bases = {unrouted(g, sys.attr("stdout")), unrouted(g, sys.attr("stderr"))};
    // A capture that another thread began before the solve holds the
    // process's streams, and perhaps its descriptors, until it ends: a copy
    // of one of them would keep the capture's pipe open past its end, and
    // the capture would wait for that end. Such a solve goes unrouted.
    py::object capture_stream = py::getattr(tee, "_SignalFlush", py::none());
    if (!capture_stream.is_none())
        for (const py::object& base : bases)
            if (isinstance_of(base, capture_stream)) return;
    // The descriptors a capture redirects.
    std::vector<long> descriptors = {1, 2};
    for (const py::object& base : bases)
        if (!base.is_none())
            if (std::optional<long> fd = descriptor_of(base)) descriptors.push_back(*fd);

    std::vector<Route> routes;
    // The routing stream for `stream`; a stream object routed twice (sys's
    // and a handler's) has one substitute, so that its writes keep their
    // order.
    auto route = [&](py::handle stream, int which) {
        py::object substitute;
        for (const Route& made : routes)
            if (made.base.is(stream)) substitute = made.substitute;
        if (!substitute) substitute = substitute_for(stream);
        py::object router = router_class(g)();
        py::setattr(router, kBase, stream);
        routes.push_back({router, py::reinterpret_borrow<py::object>(stream), substitute, which});
        return router;
    };
    std::array<py::object, 2> routers;
    std::vector<std::pair<py::object, py::object>> handlers;
    try {
        for (int which : {0, 1})
            if (!bases[which].is_none()) routers[which] = route(bases[which], which);
        for (py::object& handler : handlers_on(descriptors))
            handlers.emplace_back(handler, route(unrouted(g, py::getattr(handler, "stream")), kHandlerStream));
    } catch (...) {
        for (const Route& made : routes)
            if (!made.substitute.is_none()) close_quietly(made.substitute);
        throw;
    }
    routing.routes = std::move(routes);
    routing.installed = true;
    routing.tee = tee;
    routing.view = view_class(g)();
    try {
        py::setattr(tee, "sys", routing.view);
        for (int which : {0, 1})
            if (routers[which]) py::setattr(sys, kStreamNames[which], routers[which]);
        for (const auto& [handler, router] : handlers) {
            set_handler_stream(handler, router);
            routing.handlers.emplace_back(handler, router);
        }
        // What the streams hold from before goes out before anything routed.
        for (Route& route : routing.routes) {
            flush_quietly(route.base);
            route.base_flushed = true;
        }
    } catch (...) {
        end_routing();
        throw;
    }
}

}  // namespace
}  // namespace kept_output

KeptOutput::KeptOutput(const ModuleGlobals& g) {
    using kept_output::routing;
    if (routing.depth++ > 0) return;
    routing.solving_thread = PyThread_get_thread_ident();
    // Counted first: a capture of another thread that ends while the
    // routing begins (the steps may give up the GIL) must not end it.
    if (routing.installed) return;
    try {
        kept_output::begin_routing(g);
    } catch (...) {
        --routing.depth;
        throw;
    }
}

KeptOutput::~KeptOutput() {
    using kept_output::routing;
    if (--routing.depth > 0 || !routing.installed) return;
    try {
        // A capture of this thread's that never ended ends here; another
        // thread's capture keeps the routing until it ends.
        auto own = routing.captures.find(PyThread_get_thread_ident());
        if (own != routing.captures.end()) {
            auto left = std::move(own->second);
            routing.captures.erase(own);
        }
        if (routing.captures.empty()) kept_output::end_routing();
    } catch (...) {
        // Each step keeps its own failure to itself; what is left is a
        // broken interpreter, and nothing to do about it in a destructor.
    }
}

}  // namespace tovarin::solver
