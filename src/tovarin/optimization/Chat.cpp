// A prompt for the language-model service, built up in one text buffer. Each
// answer is appended between fixed markers, so a later send carries the
// whole conversation so far. Nothing is checked: the service's own stand-in
// judges what it is sent.
#include "bind/classes.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/settings.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

constexpr const char* kOpening = "\n\n[BEGIN OF YOUR ANSWER]\n\n";
constexpr const char* kClosing = "\n\n[END OF YOUR ANSWER]\n\n";

py::object plus(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

void append(py::handle self, py::handle text) { self.attr("chat") = plus(self.attr("chat"), text); }

}  // namespace

TOVARIN_MODULE(Chat, m) {
    m.doc() = "The prompt buffer through which the system talks to the language-model service.";
    import_names(m, "tovarin.utils.utils", {"send_prompt"});
    ModuleGlobals g(m);

    py::object cls = make_class(m, "Chat");
    add_method(
        cls, "__init__",
        [](py::object self, py::object key) {
            self.attr("key") = key;
            self.attr("chat") = py::str("");
            self.attr("model_name") = py::str(tovarin::settings::MODEL_ID);
            self.attr("temperature") = py::float_(0.2);
            self.attr("top_p") = py::float_(0.95);
        },
        py::arg("key"));
    for (const char* attribute : {"model_name", "temperature", "top_p"}) {
        std::string setter = std::string("set_") + attribute;
        add_method(
            cls, setter.c_str(), [attribute](py::object self, py::object value) { self.attr(attribute) = value; },
            py::arg(attribute));
    }
    add_method(
        cls, "add_line", [](py::object self, py::object text) { append(self, plus(text, py::str("\n"))); },
        py::arg("text"));
    add_method(cls, "add", [](py::object self, py::object text) { append(self, text); }, py::arg("text"));
    add_method(cls, "reset", [](py::object self, py::object text) { self.attr("chat") = text; }, py::arg("text"));
    add_method(cls, "send", [g](py::object self) {
        py::object answer = g["send_prompt"](self.attr("key"), self.attr("chat"), self.attr("model_name"),
                                             self.attr("temperature"), self.attr("top_p"));
        append(self, py::str(kOpening));
        append(self, answer);
        append(self, py::str(kClosing));
        return answer;
    });
}
