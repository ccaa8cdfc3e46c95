// Room bind/net: talking to servers. The one request helper (deadline, size
// cap, no redirects) and the account fields of every form; no module posts
// any other way.
//
// The one way the system posts to a server: through the module `requests`
// (so users' proxies and CA settings apply), TLS verified as requests does by
// default, and never past what the reply may take:
//   - no redirect is followed: a 3xx reply fails, so nothing sent, and no
//     credential, ever goes to a Location;
//   - one deadline (the request-deadline setting) holds for the whole
//     exchange, connecting, the status line, every header and the body: a
//     watchdog shuts the connection's sockets down when it passes, however
//     slowly the server drips;
//   - the decoded body may not pass the reply-size setting.
#pragma once
#include "bind/python/globals.hpp"

#include <stdexcept>

namespace tovarin::bind {
namespace py = pybind11;

enum class RequestFailure { Redirected, TimedOut, TooLarge, NotJson, TooDeep };

// A failure of the exchange that the helper itself found; anything else
// comes as the exception raised: requests' (no connection, TLS) while the
// status line and headers come, urllib3's (a broken or undecodable body)
// while the body streams.
struct RequestFailed : std::runtime_error {
    RequestFailure kind;
    explicit RequestFailed(RequestFailure failure);
};

struct Reply {
    py::object status;    // the status code (int)
    py::bytes body;       // the decoded body, in full
    py::object response;  // the closed requests.Response, its content set to body
};

// requests.post(url, **options, timeout=<deadline>, allow_redirects=False,
// stream=True), then the body read under the deadline and the size limit.
Reply post(py::handle requests, py::handle url, const py::dict& options);

// Whether a reply's status code is a success (200 to 299).
bool is_success_status(py::handle status);

struct FormReply {
    py::object status;  // the status code (int)
    py::object text;    // the reply's text as requests decodes it
};

// post with data=form, then the status and the reply's text. The helper's
// own failures raise RuntimeError, which the callers treat as any failed
// request. Any status but a redirect is left to the caller.
FormReply post_form_reply(const ModuleGlobals& g, py::handle url, py::handle form);

// post_form_reply's text alone, for a caller that reads the text whatever
// the status.
py::object post_form(const ModuleGlobals& g, py::handle url, py::handle form);

// json.loads of a reply body whose arrays and objects nest at most
// max_depth deep; RequestFailed (NotJson, TooDeep) otherwise, before any
// parser recursion could run out of stack.
py::object parse_json_reply(const py::bytes& body, int max_depth);

}  // namespace tovarin::bind
