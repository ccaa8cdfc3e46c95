/*
 * Posts a form and returns the reply's text under one overall deadline and a size limit. post_form
 * fixes the deadline, sends the request as a stream and turns redirects away before read_body
 * collects the body. The body is then planted in the response object so that requests does the
 * text decoding. The response is closed on success and on failure.
 */
#include "bind/requests.hpp"

#include "bind/checks.hpp"
#include "bind/settings.hpp"
#include "bind/text.hpp"

#include <chrono>

namespace tovarin::bind {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Py_ssize_t kChunkBytes = 65536;

// The socket under a streaming reply, or None where urllib3 does not show it.
py::object reply_socket(py::handle response) {
    // These attributes are internals of urllib3, so a failure to reach them counts as having no
    // socket.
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
        // Worked out afresh for each chunk: with a 60 second limit and 45 seconds gone, the next
        // read may wait at most 15. Without a socket, reads keep the timeout given to post.
        const double left = seconds_left(deadline);
        if (left <= 0) raise(PyExc_RuntimeError, "The server did not answer in time.");
        if (!sock.is_none()) sock.attr("settimeout")(left);
        // read1 returns what has arrived instead of waiting for a full chunk, so the deadline is
        // looked at often.
        py::bytes chunk = raw.attr("read1")(kChunkBytes, py::arg("decode_content") = true);
        const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()));
        if (size == 0) break;
        total += size;
        // Counts decoded bytes, so a small compressed reply that expands past the limit fails too.
        // The chunk that crosses it is not kept.
        if (total > settings::reply_size_limit_bytes) raise(PyExc_RuntimeError, "The server's reply is too large.");
        chunks.append(chunk);
    }
    return py::bytes(py::bytes("").attr("join")(chunks));
}

}  // namespace

py::object post_form(const ModuleGlobals& g, py::handle url, py::handle form) {
    // Taken before the post, so connecting and waiting for headers use up the same time as the
    // body.
    const auto deadline = Clock::now() + std::chrono::seconds(settings::request_timeout_seconds);
    py::object response = g["requests"].attr("post")(url, py::arg("data") = form,
                                                     py::arg("timeout") = settings::request_timeout_seconds,
                                                     py::arg("allow_redirects") = false, py::arg("stream") = true);
    try {
        py::object status = response.attr("status_code");
        // Covers 300 to 399, and comes before any of the body is read.
        if (compare(status, py::int_(300), Py_GE) && compare(status, py::int_(400), Py_LT))
            raise(PyExc_RuntimeError, "The server redirected the request.");
        py::bytes body = read_body(response, deadline);
        // What response.text decodes, from the body read here.
        py::setattr(response, "_content", body);
        // The stream is already drained; with both fields set, response.text uses the planted body
        // instead of reading again.
        py::setattr(response, "_content_consumed", py::bool_(true));
        py::object text = response.attr("text");
        response.attr("close")();
        return text;
    } catch (...) {
        // An error from close is dropped so that the original one reaches the caller.
        try {
            response.attr("close")();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace tovarin::bind
