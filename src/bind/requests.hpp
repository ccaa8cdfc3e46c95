// The one way the system posts a form to a server: through the module's own
// requests (so users' proxies and CA settings apply), TLS verified as
// requests does by default.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// requests.post(url, data=form, timeout=<request timeout>,
// allow_redirects=False, stream=True), then the reply's text. Nothing is
// sent anywhere else: a redirect (any 3xx reply) fails, so the form and its
// credentials never follow a Location. The whole request, from connect to
// the last byte of the body, has one deadline (the request-timeout
// setting), enforced while the body streams in; the decoded body may not
// pass the reply-size setting. These failures raise RuntimeError, which the
// callers treat as any failed request. Any other status is left to the
// caller's reading of the text.
py::object post_form(const ModuleGlobals& g, py::handle url, py::handle form);

}  // namespace tovarin::bind
