// Account listings and deletions on the maker's server. Every call pauses,
// then sends one form and reports any failure as one fixed message: the key,
// the form and exception texts never reach the user's screen.
#include "bind/net/account_form.hpp"
#include "bind/python/checks.hpp"
#include "bind/net/requests.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/PublicTools/parts.hpp"

namespace tovarin::public_tools {
using namespace tovarin::bind;

namespace {

// What sets one listing call apart from the other; list_stored and print_listing hold all that
// they share. The suffix is cut from each name before printing, and the failure text is what
// guarded shows when the request ends early.
struct Listing {
    const char* path;
    const char* service_id;
    const char* heading;
    const char* suffix;
    const char* failure;
};

// The suffix matches the one in kModel below: a name printed without it can be given to
// deleteModel, which puts it back. Changing one of the two alone breaks that round trip.
constexpr Listing kModels{"/api/list_models_API", "4", "Models:", ".tovarin_model",
                          "Failed to load the list of available models."};
constexpr Listing kDatasets{"/api/list_data_API", "6", "Datasets:", ".tovarin_data",
                            "Failed to load the list of available datasets."};

// Both kinds of deletion post to kDeletePath, so the request tells them apart only by the service
// id and by the suffix on the name. The noun serves the messages alone.
struct Deletion {
    const char* noun;
    const char* suffix;
    const char* service_id;
    const char* failure;
};

constexpr Deletion kModel{"model", ".tovarin_model", "3", "Failed to delete the model."};
constexpr Deletion kDataset{"dataset", ".tovarin_data", "5", "Failed to delete the dataset."};

constexpr const char* kInfosPath = "/api/getInfos_API";
constexpr const char* kDeletePath = "/api/delete_API";
constexpr const char* kRule = "==============================";

// Used when the server's whole reply is the word "Error", for listings and deletions alike.
std::string server_error() { return cat("Server error. Please contact ", settings::support_address); }

std::string infos_failure() { return cat("Could not load infos from the server. Please contact ", settings::support_address); }

// Comes before everything else and outside the guard: Ctrl-C during the pause
// reaches the caller.
void pause() { py::module_::import("time").attr("sleep")(1); }

// Runs the request; any exception at all, Ctrl-C included, ends it with the
// fixed failure message alone.
template <typename Request>
void guarded(const ModuleGlobals& g, const std::string& failure, Request&& request) {
    // The request returns from inside the try, so only a caught exception leads on to the message
    // after it. The handler has ended by then, and the exception object with its text is already
    // gone.
    try {
        request();
        return;
    } catch (std::exception&) {
        // Python exceptions (py::error_already_set) and C++ ones alike.
    }
    // This call stands outside the try: should it raise, the exception goes on to the caller and
    // is not swallowed.
    g["error"](failure, py::arg("raise_exception") = false);
}

// Posts the form and returns the reply text once the utility module accepts
// it. A failed status is a failure whatever its text says: a server that
// errs may still answer "True" or a listing.
py::object send(const ModuleGlobals& g, const py::object& url, const py::dict& form) {
    FormReply reply = post_form_reply(g, url, form);
    // The status is judged before the text is looked at, and this is the one message that names
    // it, for example "The server answered with status 503."
    if (!is_success_status(reply.status))
        g.error(cat("The server answered with status ", reply.status, ". Please contact ", settings::support_address));
    // The return value is dropped, so check_response can refuse a text only by raising, which ends
    // the request in guarded.
    g["check_response"](reply.text);
    return reply.text;
}

// The interpreter's "in" operator: for two strings a case-sensitive substring test, in which an
// empty part is found in every text.
bool contains(py::handle text, py::handle part) {
    int found = PySequence_Contains(text.ptr(), part.ptr());
    // A result of -1 means that a Python exception is pending. It must be thrown here, or it would
    // pass for "not found" and surface later in some unrelated call.
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The whole text must match: "True" is equal to "True", but "true" or "True" with a line feed
// after it is not.
bool equals(py::handle a, const char* b) { return compare(a, py::str(b), Py_EQ); }

// s[-n:] and s[:-n] with the interpreter's slicing.
py::object slice_of(py::handle s, py::handle start, py::handle stop) {
    // PySlice_New returns a new reference, so it is stolen here; borrowing it would leak one slice
    // object per call. The null step stands for None.
    py::object range = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!range) throw py::error_already_set();
    return s[range];
}
// Needs n above 0, since -0 is 0 and s[0:] would be the whole text. A text shorter than n comes
// back whole, without an error.
py::object last_chars(py::handle s, Py_ssize_t n) { return slice_of(s, py::int_(-n), py::none()); }
// A text shorter than n gives an empty string, and so would n = 0.
py::object without_last_chars(py::handle s, Py_ssize_t n) { return slice_of(s, py::none(), py::int_(-n)); }

void print_listing(const ModuleGlobals& g, const Listing& listing, py::handle reply) {
    py::object print = g.lookup("print");
    py::str suffix(listing.suffix), nothing("");
    print();
    print(listing.heading);
    print(kRule);
    // rsplit with a limit of 1 cuts at the last suffix only, and joining with nothing drops it:
    // "a.tovarin_model" gives "a" and an empty piece, printed as "a". A piece without the suffix
    // is printed unchanged. An empty reply still splits into one empty piece, so one blank line
    // appears between the rules.
    for (py::handle piece : reply.attr("split")(", ")) print(nothing.attr("join")(piece.attr("rsplit")(suffix, 1)));
    print(kRule);
    print();
}

void list_stored(const ModuleGlobals& g, const Listing& listing, py::object key) {
    pause();
    // Capturing by reference is sound because guarded runs the lambda before it returns and keeps
    // no copy.
    guarded(g, listing.failure, [&] {
        // Checked inside the guard and before any request, so a refused key sends nothing and the
        // call still ends with the listing's own failure message.
        require(g, key, "key", kind::string, AssertCall::on_refusal);
        py::object url = account_url(g, listing.path);
        py::dict form = account_form(g, key, listing.service_id);
        py::object reply = send(g, url, form);
        // Tested before printing, since "Error" would otherwise be split like a listing and shown
        // as a stored item.
        if (equals(reply, "Error"))
            g.error(server_error());
        else
            print_listing(g, listing, reply);
    });
}

void delete_stored(const ModuleGlobals& g, const Deletion& deletion, py::object key, py::object name) {
    pause();
    guarded(g, deletion.failure, [&] {
        require(g, key, "key", kind::string, AssertCall::on_refusal);
        require(g, name, "name", kind::string, AssertCall::on_refusal);
        py::str suffix(deletion.suffix);
        // The length is counted in bytes while the slices count characters; the two agree because
        // the suffixes are plain ASCII. Here n is 14 for models and 13 for datasets.
        const auto n = static_cast<Py_ssize_t>(std::char_traits<char>::length(deletion.suffix));
        // Adds the suffix only where it is lacking: "net" becomes "net.tovarin_model", and
        // "net.tovarin_model" stays as it is. From here on full ends with the suffix, so cutting n
        // characters off it is exact.
        py::object full = compare(last_chars(name, n), suffix, Py_EQ) ? name : name + suffix;
        // The bare name is checked, without the suffix; an empty name arrives here as an empty
        // string. The check comes before the form is built, so a name it raises on is never sent.
        g["check_name"](without_last_chars(full, n));
        py::object url = account_url(g, kDeletePath);
        py::dict form = account_form(g, key, deletion.service_id);
        // The server gets the name with its suffix, whichever way the caller wrote it.
        form["name"] = full;
        py::object reply = send(g, url, form);
        // The order matters: the two exact replies come first, then any reply that mentions the
        // full name, which is shown as the server worded it. What remains, such as "False", is
        // reported as unconfirmed and never as a success.
        if (equals(reply, "True"))
            g.info(py::int_(1), cat("Deleting the ", deletion.noun, " '", full, "' was successful."));
        else if (equals(reply, "Error"))
            g.error(server_error());
        else if (contains(reply, full))
            g["error"](reply);
        else
            g.info(py::int_(1), cat("Deleting the ", deletion.noun, " '", full, "' was not confirmed by the server: ", reply));
    });
}

// The overview must be one: a rejected reply is never printed as if it were.
void require_dashboard(py::handle reply) {
    if (contains(reply, py::str("DASHBOARD"))) return;
    // The exception carries no text because guarded discards it; its only task is to stop
    // print_infos before anything is printed.
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void print_infos(const ModuleGlobals& g, py::object key) {
    pause();
    guarded(g, infos_failure(), [&] {
        py::object url = account_url(g, kInfosPath);
        py::dict form;
        // This form holds the key alone, with no service id, so it is not built by account_form as
        // the other requests are.
        form["key"] = encrypted_key(g, key);
        py::object reply = send(g, url, form);
        require_dashboard(reply);
        g.lookup("print")(reply);
        // Both listings are called by their Python names with the key as the caller gave it, and
        // only after the overview has been accepted. Each pauses again and guards its own request,
        // so a failed model listing does not keep the datasets from being tried. Ctrl-C during one
        // of those pauses lands in this guard.
        g["printModels"](key);
        g["printDatasets"](key);
    });
}

}  // namespace

// Each lambda holds its own copy of g, so the Python functions do not depend on the reference
// passed in here.
void define_account(py::module_& m, const ModuleGlobals& g) {
    m.def("printInfos", [g](py::object key) { print_infos(g, key); }, py::arg("key") = "",
        "Prints the account overview from the maker's server, then the stored models and data sets.\n"
        "\n"
        "The server is the host in tovarin.utils.utils.IP (TOVARIN_SERVER_HOST); each call first pauses one\n"
        "second. A reply with a status other than 2xx is a failure, shown first as \"The server answered with\n"
        "status <code>. Please contact <support address>\".\n"
        "\n"
        "Args:\n"
        "    key (str, default \"\"): the account key.\n"
        "\n"
        "Returns:\n"
        "    None, also after a failure: any failure (Ctrl-C during the request included) is shown on standard\n"
        "        error as \"Could not load infos from the server. Please contact <support address>\" and the call\n"
        "        returns.");
    m.def("printModels", [g](py::object key) { list_stored(g, kModels, key); }, py::arg("key") = "",
        "Prints the names of the models stored for the account, without their suffix .tovarin_model.\n"
        "\n"
        "The server is the host in tovarin.utils.utils.IP (TOVARIN_SERVER_HOST); each call first pauses one\n"
        "second. A reply with a status other than 2xx is a failure, shown first as \"The server answered with\n"
        "status <code>. Please contact <support address>\".\n"
        "\n"
        "Args:\n"
        "    key (str, default \"\"): the account key; anything else shows \"'key' must be a string, but got type\n"
        "        ...\".\n"
        "\n"
        "Returns:\n"
        "    None, also after a failure: any failure (Ctrl-C during the request included) is shown on standard\n"
        "        error as \"Failed to load the list of available models.\" and the call returns.");
    m.def("printDatasets", [g](py::object key) { list_stored(g, kDatasets, key); }, py::arg("key") = "",
        "Prints the names of the data sets stored for the account, without their suffix .tovarin_data.\n"
        "\n"
        "The server is the host in tovarin.utils.utils.IP (TOVARIN_SERVER_HOST); each call first pauses one\n"
        "second. A reply with a status other than 2xx is a failure, shown first as \"The server answered with\n"
        "status <code>. Please contact <support address>\".\n"
        "\n"
        "Args:\n"
        "    key (str, default \"\"): the account key; anything else shows \"'key' must be a string, but got type\n"
        "        ...\".\n"
        "\n"
        "Returns:\n"
        "    None, also after a failure: any failure (Ctrl-C during the request included) is shown on standard\n"
        "        error as \"Failed to load the list of available datasets.\" and the call returns.");
    // The key comes first, so a single positional argument is taken as the key and leaves the name
    // empty.
    m.def("deleteModel", [g](py::object key, py::object name) { delete_stored(g, kModel, key, name); },
          py::arg("key") = "", py::arg("name") = "",
          "Deletes one model stored for the account on the maker's server.\n"
          "\n"
          "The server is the host in tovarin.utils.utils.IP (TOVARIN_SERVER_HOST); each call first pauses one\n"
          "second. A reply with a status other than 2xx is a failure, shown first as \"The server answered with\n"
          "status <code>. Please contact <support address>\". On success it shows \"Deleting the model '<name>'\n"
          "was successful.\".\n"
          "\n"
          "Args:\n"
          "    key (str, default \"\"): the account key.\n"
          "    name (str, default \"\"): the stored name, with or without its suffix .tovarin_model; checked by\n"
          "        tovarin.utils.utils.check_name before the request.\n"
          "\n"
          "Returns:\n"
          "    None, also after a failure: any failure (Ctrl-C during the request included) is shown on standard\n"
          "        error as \"Failed to delete the model.\" and the call returns.");
    m.def("deleteDataset", [g](py::object key, py::object name) { delete_stored(g, kDataset, key, name); },
          py::arg("key") = "", py::arg("name") = "",
          "Deletes one dataset stored for the account on the maker's server.\n"
          "\n"
          "The server is the host in tovarin.utils.utils.IP (TOVARIN_SERVER_HOST); each call first pauses one\n"
          "second. A reply with a status other than 2xx is a failure, shown first as \"The server answered with\n"
          "status <code>. Please contact <support address>\". On success it shows \"Deleting the dataset '<name>'\n"
          "was successful.\".\n"
          "\n"
          "Args:\n"
          "    key (str, default \"\"): the account key.\n"
          "    name (str, default \"\"): the stored name, with or without its suffix .tovarin_data; checked by\n"
          "        tovarin.utils.utils.check_name before the request.\n"
          "\n"
          "Returns:\n"
          "    None, also after a failure: any failure (Ctrl-C during the request included) is shown on standard\n"
          "        error as \"Failed to delete the dataset.\" and the call returns.");
}

}  // namespace tovarin::public_tools
