// Prompts to the language-model service. No service comes with the package:
// send_prompt asks the one that TOVARIN_LLM_URL names and otherwise raises,
// so an answer always comes from a real service, never from here.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/settings.hpp"
#include "bind/text.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

constexpr const char* kUnconfigured =
    "No language-model service is configured (set TOVARIN_LLM_URL); no answer was produced.";
// Never echoes the address: it may carry credentials of its own.
constexpr const char* kNotHttps =
    "TOVARIN_LLM_URL must be an https address; plain http is allowed only for 127.0.0.1, localhost and ::1.";
constexpr const char* kNoAnswer = "The language-model service sent no answer text.";

[[noreturn]] void raise_service_error(const py::object& error_class, const std::string& message) {
    PyErr_SetObject(error_class.ptr(), error_class(message).ptr());
    throw py::error_already_set();
}

void check_text(py::handle value, const char* name) {
    if (!is_str(value)) raise(PyExc_TypeError, cat("'", name, "' must be a string, but got type ", type_text(value)));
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

// The one HTTP exchange: requests verifies TLS by default and is given no
// way to stop; the key travels only in the Authorization header.
py::object post_prompt(py::handle url, const py::dict& body, py::handle key) {
    py::dict headers;
    headers["Authorization"] = py::str("Bearer ") + py::reinterpret_borrow<py::object>(key);
    py::object post = py::module_::import("requests").attr("post");
    return post(url, py::arg("json") = body, py::arg("headers") = headers,
                py::arg("timeout") = tovarin::settings::request_timeout_seconds);
}

py::object answer_of(const py::object& error_class, const py::object& response) {
    py::object status = response.attr("status_code");
    if (!(compare(status, py::int_(200), Py_GE) && compare(status, py::int_(299), Py_LE)))
        raise_service_error(error_class, cat("The language-model service answered with status ", status, "."));
    py::object reply;
    try {
        reply = py::module_::import("json").attr("loads")(response.attr("content"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_service_error(error_class, kNoAnswer);
    }
    if (!is_dict(reply)) raise_service_error(error_class, kNoAnswer);
    PyObject* answer = PyDict_GetItemString(reply.ptr(), "answer");
    if (answer == nullptr || !is_str(answer)) raise_service_error(error_class, kNoAnswer);
    return py::reinterpret_borrow<py::object>(answer);
}

}  // namespace

namespace tovarin::utils {

void define_prompts(py::module_& m) {
    py::object error_class =
        make_class(m, "LanguageModelServiceError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)));
    error_class.attr("__doc__") = "The language-model service is not configured, not allowed or sent no answer.";
    m.def(
        "send_prompt",
        [error_class](py::object key, py::object prompt, py::object model_name, py::object temperature,
                      py::object top_p) {
            py::object url = py::module_::import("os").attr("environ").attr("get")("TOVARIN_LLM_URL");
            if (url.is_none() || py::len(url) == 0) raise_service_error(error_class, kUnconfigured);
            check_text(key, "key");
            check_text(prompt, "prompt");
            if (!is_allowed_address(url)) raise_service_error(error_class, kNotHttps);
            py::dict body;
            body["model"] = model_name;
            body["prompt"] = prompt;
            body["temperature"] = temperature;
            body["top_p"] = top_p;
            return answer_of(error_class, post_prompt(url, body, key));
        },
        py::arg("key"), py::arg("prompt"), py::arg("model_name"), py::arg("temperature"), py::arg("top_p"),
        "Sends a prompt to the language-model service and returns its answer text.\n"
        "\n"
        "The service is the answer endpoint that TOVARIN_LLM_URL names: https, or plain http to this machine\n"
        "only. The key travels only in the Authorization header.\n"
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
        "    LanguageModelServiceError: no service configured, an address that is not allowed, a status other\n"
        "        than 2xx, or a reply without answer text.\n"
        "    TypeError: key or prompt not a str.\n"
        "    requests.RequestException: the service cannot be reached.");
}

}  // namespace tovarin::utils
