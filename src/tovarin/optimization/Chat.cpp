// A prompt for the language-model service, built up in one text buffer. Each
// answer is appended between fixed markers, so a later send carries the
// whole conversation so far. Nothing is checked: the service's own stand-in
// judges what it is sent.
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "bind/settings/settings.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Both markers carry their own blank lines, so an answer stands apart even from text that ends
// without a line feed. The class docstring quotes the marker words, so a change here has to be
// made there too.
constexpr const char* kOpening = "\n\n[BEGIN OF YOUR ANSWER]\n\n";
constexpr const char* kClosing = "\n\n[END OF YOUR ANSWER]\n\n";

// Adds with Python's own + operator, so operands that do not fit together fail with the
// interpreter's error. PyNumber_Add returns a new reference, which the steal takes over without
// another count; a null result means that a Python error is set, and it is thrown on.
py::object plus(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// The sum is worked out before the attribute is set, so a failed addition leaves chat as it was.
void append(py::handle self, py::handle text) { self.attr("chat") = plus(self.attr("chat"), text); }

}  // namespace

TOVARIN_MODULE(Chat, m) {
    m.doc() = "The prompt buffer through which the system talks to the language-model service.";
    import_names(m, "tovarin.utils.utils", {"send_prompt"});
    ModuleGlobals g(m);

    py::object cls = make_class(m, "Chat");
    // Never the key.
    add_model_repr(cls, {shown_attribute("model_name"), shown_attribute("temperature"), shown_attribute("top_p"),
                         shown_size("chat_length", "chat")});
    cls.attr("__doc__") =
        "A prompt for the language-model service, built up in one text buffer (the attribute chat).\n"
        "\n"
        "Each answer of send is appended between the markers [BEGIN OF YOUR ANSWER] and [END OF YOUR ANSWER], so\n"
        "a later send carries the whole conversation so far. Nothing is checked here; the service judges what it\n"
        "is sent.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key, sent with every prompt.\n"
        "\n"
        "Attributes:\n"
        "    key (str): the account key.\n"
        "    chat (str): the prompt so far, answers included.\n"
        "    model_name (str): the service's model.\n"
        "    temperature (float): the sampling temperature (0.2).\n"
        "    top_p (float): the nucleus sampling share (0.95).";
    // Sets every attribute that send reads, so a new object can send at once. The key is stored as
    // given, without a type check.
    add_method(
        cls, "__init__",
        [](py::object self, py::object key) {
            self.attr("key") = key;
            self.attr("chat") = py::str("");
            self.attr("model_name") = py::str(tovarin::settings::MODEL_ID);
            self.attr("temperature") = py::float_(0.2);
            self.attr("top_p") = py::float_(0.95);
        },
        py::arg("key"),
        "Starts an empty conversation under the account key (default model, temperature 0.2, top_p 0.95).\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.");
    // Each name serves three times in the loop below: as the attribute that is set, as the
    // setter's argument name and, after "set_", as the method name. "top_p" thus gives
    // set_top_p(top_p). A name must match an attribute that send reads, or the setter has no
    // effect on a send.
    const std::pair<const char*, const char*> settings[] = {
        {"model_name",
            "Sets the language model to ask for the following sends.\n"
            "\n"
            "Args:\n"
            "    model_name (str): the language model to ask.\n"
            "\n"
            "Returns:\n"
            "    None."},
        {"temperature",
            "Sets the sampling temperature for the following sends.\n"
            "\n"
            "Args:\n"
            "    temperature (float): the sampling temperature.\n"
            "\n"
            "Returns:\n"
            "    None."},
        {"top_p",
            "Sets the nucleus-sampling share for the following sends.\n"
            "\n"
            "Args:\n"
            "    top_p (float): the nucleus-sampling share.\n"
            "\n"
            "Returns:\n"
            "    None."},
    };
    // The lambda copies only the pointer in attribute. That is enough because it points to a
    // string literal, which outlives both this loop and the local settings array.
    for (const auto& [attribute, doc] : settings) {
        std::string setter = std::string("set_") + attribute;
        add_method(
            cls, setter.c_str(), [attribute](py::object self, py::object value) { self.attr(attribute) = value; },
            py::arg(attribute), doc);
    }
    // The line feed is joined to text before the buffer is touched. With chat "a", add_line("b")
    // gives "ab\n"; no line feed is put in front of the text, so "a" and "b" share a line.
    add_method(
        cls, "add_line", [](py::object self, py::object text) { append(self, plus(text, py::str("\n"))); },
        py::arg("text"),
        "Appends text and a line feed to the buffer.\n"
        "\n"
        "Args:\n"
        "    text (str): the text to add.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    TypeError: text cannot be added to a str.");
    add_method(cls, "add", [](py::object self, py::object text) { append(self, text); }, py::arg("text"),
        "Appends text to the buffer as it is.\n"
        "\n"
        "Args:\n"
        "    text (str): the text to add.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    TypeError: text cannot be added to the buffer.");
    // Whatever is passed becomes the buffer, unchecked; a value that is not a str shows up only
    // when a later append or send uses it. The key and the model settings stay.
    add_method(cls, "reset", [](py::object self, py::object text) { self.attr("chat") = text; }, py::arg("text"),
        "Replaces the whole buffer.\n"
        "\n"
        "Args:\n"
        "    text (str): the new buffer; \"\" empties it.\n"
        "\n"
        "Returns:\n"
        "    None.");
    // The attributes are read at the time of the call, so a setter or a direct assignment counts
    // from the next send on.
    add_method(cls, "send", [g](py::object self) {
        // This call comes before the first append: when it raises, the lambda is left here and the
        // buffer holds no half-written answer block.
        py::object answer = g["send_prompt"](self.attr("key"), self.attr("chat"), self.attr("model_name"),
                                             self.attr("temperature"), self.attr("top_p"));
        // The opening marker, the answer and the closing marker go in as three appends, in this
        // order. A buffer "Q" answered with "A" ends as "Q", the opening marker, "A", the closing
        // marker, and the next send passes all of that on.
        append(self, py::str(kOpening));
        append(self, answer);
        append(self, py::str(kClosing));
        return answer;
    },
    "Sends the buffer to the language-model service and appends the answer between the answer markers.\n"
    "\n"
    "Calls tovarin.utils.utils.send_prompt(key, chat, model_name, temperature, top_p).\n"
    "\n"
    "Returns:\n"
    "    str: the answer, without the markers.\n"
    "\n"
    "Raises:\n"
    "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer; the buffer is then\n"
    "        unchanged.");
}
