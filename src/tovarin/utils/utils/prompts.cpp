// Prompts to the language-model service. No service comes with the package:
// send_prompt asks the one that TOVARIN_LLM_URL names and otherwise raises,
// so an answer always comes from a real service, never from here.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/net/requests.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Gives Python send_prompt, which posts one prompt as JSON and returns the text under "answer" in
// the reply. A call reads the address from the environment, checks key and prompt, checks the
// address, encodes the body, and only then makes the exchange and picks the answer out of the
// parsed reply. The exception class is made once at registration and handed down to the helpers,
// so that their failures reach the caller as the same type.
constexpr const char* kUnconfigured =
    "No language-model service is configured (set TOVARIN_LLM_URL); no answer was produced.";
// Never echoes the address: it may carry credentials of its own.
constexpr const char* kNotHttps =
    "TOVARIN_LLM_URL must be an https address; plain http is allowed only for 127.0.0.1, localhost and ::1.";
// Serves both a reply without a usable "answer" and a failure kind that failure_text has no case
// for.
constexpr const char* kNoAnswer = "The language-model service sent no answer text.";

// The Python error must be set before the throw, since error_already_set picks up the pending
// error when it is constructed. PyErr_SetObject takes its own references, so the temporary
// exception object may go afterwards.
[[noreturn]] void raise_service_error(const py::object& error_class, const std::string& message) {
    PyErr_SetObject(error_class.ptr(), error_class(message).ptr());
    throw py::error_already_set();
}

bool is_loopback_host(py::handle host) {
    if (host.is_none()) return false;
    for (const char* loopback : {"127.0.0.1", "localhost", "::1"})
        if (equals(host, py::str(loopback))) return true;
    return false;
}

// TLS always, except plain http to this machine (the tests' loopback server).
bool is_allowed_address(py::handle url) {
    py::object parts;
    try {
        parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    py::object scheme = parts.attr("scheme");
    if (equals(scheme, py::str("https"))) return true;
    if (!equals(scheme, py::str("http"))) return false;
    py::object host;
    try {
        host = parts.attr("hostname");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return is_loopback_host(host);
}

// The deepest nesting an answer's JSON may have: an answer is one object
// holding a text.
constexpr int kAnswerDepthLimit = 32;

// The deadline as people write it: 60, or 0.5.
std::string deadline_text() {
    const double seconds = tovarin::settings::request_deadline_seconds();
    py::object number = py::float_(seconds);
    // Without this step 60.0 would be shown as "60.0"; a fraction such as 0.5 stays a float.
    if (py::bool_(number.attr("is_integer")())) number = py::int_(number);
    return text(py::str(number));
}

std::string failure_text(RequestFailure kind) {
    switch (kind) {
        case RequestFailure::Redirected:
            return "The language-model service redirected the request; it was not sent on.";
        case RequestFailure::TimedOut:
            return cat("The language-model service did not answer within ", deadline_text(), " seconds.");
        case RequestFailure::TooLarge:
            return "The language-model service's answer is larger than 16 MiB.";
        case RequestFailure::NotJson:
            return "The language-model service's answer is not JSON.";
        case RequestFailure::TooDeep:
            // The 32 repeats kAnswerDepthLimit as plain text, so a change to the constant needs
            // the same change here and in the docstring of send_prompt.
            return "The language-model service's answer nests deeper than 32 levels.";
    }
    return kNoAnswer;
}

// The one HTTP exchange, through the shared request helper: TLS verified,
// no redirect followed, one deadline, the size limit; the key travels only
// in the Authorization header. Every failure of the exchange becomes one
// LanguageModelServiceError line; Ctrl-C and exit pass as they are.
py::object ask(const py::object& error_class, py::handle url, const py::bytes& body, py::handle key) {
    py::dict headers;
    // The key was already required to be a string by send_prompt; the concatenation relies on
    // that.
    headers["Authorization"] = py::str("Bearer ") + py::reinterpret_borrow<py::object>(key);
    // Set by hand because the body goes out as ready bytes under "data", for which requests adds
    // no content type.
    headers["Content-Type"] = "application/json";
    py::dict options;
    options["data"] = body;
    options["headers"] = headers;
    py::module_ requests = py::module_::import("requests");
    try {
        Reply reply = post(requests, url, options);
        py::object status = reply.status;
        // The status is judged before the body is parsed, so a 500 with an HTML page is reported
        // as status 500 and not as an answer that is not JSON.
        if (!is_success_status(status))
            raise_service_error(error_class, cat("The language-model service answered with status ", status, "."));
        return parse_json_reply(reply.body, kAnswerDepthLimit);
    } catch (RequestFailed& failed) {
        raise_service_error(error_class, failure_text(failed.kind));
    } catch (py::error_already_set& e) {
        // This handler also catches the service error raised for a bad status inside the try. It
        // is a plain RuntimeError subclass that matches none of the tests below, so the final
        // throw passes it on unchanged.
        py::object exceptions = requests.attr("exceptions");
        // The order of these tests matters, because the requests classes overlap: ConnectTimeout
        // is both a Timeout and a ConnectionError, and SSLError is a ConnectionError. With
        // ConnectionError tested first, both would be reported as "could not be reached".
        // RequestException, the base of them all, therefore comes last.
        if (e.matches(exceptions.attr("Timeout").ptr()))
            raise_service_error(error_class, failure_text(RequestFailure::TimedOut));
        if (e.matches(exceptions.attr("SSLError").ptr()))
            raise_service_error(error_class, "The language-model service's certificate could not be verified.");
        if (e.matches(exceptions.attr("ConnectionError").ptr()))
            raise_service_error(error_class, "The language-model service could not be reached.");
        // urllib3 errors do not derive from RequestException, so one that surfaces unwrapped needs
        // its own test. Only the type name goes into the message, which keeps the original error
        // text out of it.
        py::object broken_body = py::module_::import("urllib3").attr("exceptions").attr("HTTPError");
        if (e.matches(exceptions.attr("RequestException").ptr()) || e.matches(broken_body.ptr()) ||
            e.matches(PyExc_MemoryError) || e.matches(PyExc_RecursionError))
            raise_service_error(error_class, cat("The language-model service's answer could not be read (",
                                                 type_name(e.value()), ")."));
        throw;
    }
}

py::object answer_of(const py::object& error_class, const py::object& reply) {
    // Valid JSON need not be an object: a reply such as ["hi"] stops here, before the dict lookup
    // that requires one.
    if (!is_dict(reply)) raise_service_error(error_class, kNoAnswer);
    // The lookup gives a borrowed reference, or null when the key is absent. The return below
    // takes a reference of its own, so the text outlives the reply dict. An empty string is still
    // a string and is returned as the answer.
    PyObject* answer = PyDict_GetItemString(reply.ptr(), "answer");
    if (answer == nullptr || !is_str(answer)) raise_service_error(error_class, kNoAnswer);
    return py::reinterpret_borrow<py::object>(answer);
}

// The request body, encoded here so that values JSON cannot hold (NaN, an
// object) fail as the caller's arguments, before anything is sent.
py::bytes request_body(py::handle model_name, py::handle prompt, py::handle temperature, py::handle top_p) {
    py::dict body;
    body["model"] = model_name;
    body["prompt"] = prompt;
    body["temperature"] = temperature;
    body["top_p"] = top_p;
    // allow_nan=False turns NaN and the infinities into a ValueError instead of output that is not
    // JSON. The model name and both numbers get no other check, so None is sent as null.
    // json.dumps escapes non-ASCII characters by default, so the encoding below cannot fail on the
    // prompt's characters.
    py::object text = py::module_::import("json").attr("dumps")(body, py::arg("allow_nan") = false);
    return text.attr("encode")("utf-8");
}

}  // namespace

namespace tovarin::utils {

void define_prompts(py::module_& m) {
    // Deriving from RuntimeError lets callers catch it without knowing this class. The lambda
    // below holds its own reference to it.
    py::object error_class =
        make_class(m, "LanguageModelServiceError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)));
    error_class.attr("__doc__") = "The language-model service is not configured, not allowed or sent no answer.";
    m.def(
        "send_prompt",
        [error_class](py::object key, py::object prompt, py::object model_name, py::object temperature,
                      py::object top_p) {
            // Read on each call, so a change to os.environ takes effect without importing the
            // module again.
            py::object url = py::module_::import("os").attr("environ").attr("get")("TOVARIN_LLM_URL");
            // Unset and empty count alike. This comes before the argument checks, so without a
            // service even a wrong key type gives the "not configured" error.
            if (url.is_none() || py::len(url) == 0) raise_service_error(error_class, kUnconfigured);
            require(key, "key", kind::string);
            require(prompt, "prompt", kind::string);
            if (!is_allowed_address(url)) raise_service_error(error_class, kNotHttps);
            // Encoding finishes before ask opens any connection, and its TypeError or ValueError
            // leaves here unconverted, outside the handlers in ask.
            py::bytes body = request_body(model_name, prompt, temperature, top_p);
            return answer_of(error_class, ask(error_class, url, body, key));
        },
        py::arg("key"), py::arg("prompt"), py::arg("model_name"), py::arg("temperature"), py::arg("top_p"),
        "Sends a prompt to the language-model service and returns its answer text.\n"
        "\n"
        "The service is the answer endpoint that TOVARIN_LLM_URL names: https, or plain http to this machine\n"
        "only. The key travels only in the Authorization header. No redirect is followed, the whole exchange has\n"
        "one deadline (60 seconds, or less through TOVARIN_REQUEST_DEADLINE_SECONDS), and the answer may hold at\n"
        "most 16 MiB and JSON nested at most 32 deep.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.\n"
        "    prompt (str): the whole prompt.\n"
        "    model_name (str): the language model to ask.\n"
        "    temperature (float): the sampling temperature.\n"
        "    top_p (float): the nucleus-sampling share.\n"
        "\n"
        "Returns:\n"
        "    str: the service's answer.\n"
        "\n"
        "Raises:\n"
        "    LanguageModelServiceError: one line saying why: no service configured, an address that is not\n"
        "        allowed, not reachable, certificate not verified, redirected, no answer within the deadline,\n"
        "        larger than 16 MiB, not JSON, nested too deep, a status other than 2xx, or no answer text.\n"
        "    TypeError: key or prompt not a str, or a value JSON cannot hold (nothing is sent).\n"
        "    ValueError: a number JSON cannot hold, such as NaN (nothing is sent).");
}

}  // namespace tovarin::utils
