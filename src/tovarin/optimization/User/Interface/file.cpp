// The facade's state, its text, the interface file and the active model.
// The constructor, save and load end with SystemExit(1) after any failure
// (quietly when it was reported already), so that scripts see it; the text
// conversions report a failure once and pass the sentinel on.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/store/files.hpp"
#include "bind/python/guard.hpp"
#include "bind/store/readers.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/User/Interface/parts.hpp"
#include "tovarin/optimization/User/Interface/json_text.hpp"

namespace tovarin::interface {
using namespace tovarin::bind;

namespace {

// Creates the facade's state and moves it between memory, JSON text and a pickled file. Saving
// goes from save to to_string, which gathers the members into one JSON text that is then pickled
// to disk; load runs the same way back through load_from_string. kPlainMembers serves both
// directions, so a name added there must exist as an attribute of the facade, and its type goes
// unchecked unless check_member_types learns it too. The account key is not among the members, so
// a loaded interface goes on with the key it was constructed with.
constexpr const char* kSuffix = ".tovarin_interface";
// The members of the interface text after the three built from objects, in
// the order they are written and restored.
constexpr const char* kPlainMembers[] = {"list_of_temp_models", "default_num_solutions", "default_poolgap",
                                         "list_of_explanations", "params"};

// SystemExit is made the pending Python error first, because error_already_set takes over whatever
// error is pending when it is thrown. The integer 1 becomes the exit status of the process unless
// a caller catches the exception.
[[noreturn]] void exit_with_failure() {
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// Falls back to None when the attribute cannot be read, so a failure handler can ask for the key
// even on an object whose constructor did not get as far as storing it.
py::object key_of(py::handle self) { return py::getattr(self, kKeyField, py::none()); }

// Each call builds a new dict, so two interfaces do not share settings. Loading replaces the whole
// dict with the one from the file and does not merge these defaults in, so a setting added here is
// missing after loading a file saved without it.
py::dict new_params() {
    py::dict params;
    params["language"] = "english";
    params["date_format"] = "default";
    params["automatically_choose_best"] = false;
    params["automatically_upload"] = true;
    params["upload_every"] = 10;
    params["automatically_run_read_script"] = false;
    params["automatically_run_objective_script"] = false;
    params["num_decimal_places"] = 3;
    return params;
}

void construct(const ModuleGlobals& g, py::handle self, py::handle key, py::handle model, py::handle user_name) {
    run_guarded(
        [&] {
            require(g, key, "key", kind::string);
            require(g, user_name, "user_name", kind::string);
            py::setattr(self, kKeyField, key);
            py::setattr(self, "model", model);
            py::setattr(self, "user_name", user_name);
            py::setattr(self, "temp_model", py::none());
            // Built before the lists and settings exist: the report creator
            // sees only the key, the models and the user name.
            py::setattr(self, "reportCreator", g["ReportCreator"](self, user_name));
            py::setattr(self, "list_of_temp_models", py::dict());
            py::setattr(self, "default_num_solutions", py::int_(3));
            py::setattr(self, "default_poolgap", py::float_(10.0));
            py::setattr(self, "list_of_explanations", py::list());
            py::setattr(self, "params", new_params());
            return py::none();
        },
        [&](const py::error_already_set& caught) {
            if (!is_forwarding(caught)) {
                // With raise_exception off the message is only shown, so control reaches the log
                // call and the exit below. Otherwise the raise would leave the handler here and no
                // failure record would be written.
                utility_error(g)(cat("Init failed. Please contact ", settings::support_address),
                                 py::arg("raise_exception") = false);
                // The argument is logged rather than the stored attribute, since the failure may
                // have come before the key was stored.
                g["error_log"](key, traceback_text(caught));
            }
            exit_with_failure();
        });
}

// The handler of save and load. A failure whose traceback names the server
// host is a lost connection, told as such and not logged; an empty host
// setting names nothing.
std::function<void(const py::error_already_set&)> file_failure(const ModuleGlobals& g, py::handle self,
                                                               const char* message) {
    // g is captured by reference and self as a borrowed handle, so the returned handler must not
    // outlive the call it was made for; save and load build it inside their own run_guarded call,
    // where both stay alive.
    return [&g, self, message](const py::error_already_set& caught) {
        if (!is_forwarding(caught)) {
            std::string trace = traceback_text(caught);
            std::string host = text(g["utils"].attr("IP"));
            if (!host.empty() && trace.find(host) != std::string::npos) {
                utility_error(g)("No internet connection.", py::arg("raise_exception") = false);
            } else {
                utility_error(g)(message, py::arg("raise_exception") = false);
                g["error_log"](key_of(self), trace);
            }
        }
        exit_with_failure();
    };
}

// The checked path with the suffix appended unless it ends with it.
py::object completed_path(const ModuleGlobals& g, py::handle path) {
    require(g, path, "path", kind::string);
    g.check(!is_str(path) || py::len(path) > 0, "'path' must not be an empty string");
    py::object full = py::reinterpret_borrow<py::object>(path);
    // The comparison is case-sensitive and looks only at the end: "plans/week" becomes
    // "plans/week.tovarin_interface", while "week.tovarin_interface" stays as it is. The addition
    // makes a new str, so the caller's path is unchanged.
    if (!py::bool_(full.attr("endswith")(kSuffix))) full = full + py::str(kSuffix);
    return full;
}

// Completes the path, builds the text, makes the folder and then replaces the file, each step
// starting only once the one before it has succeeded. The text comes from the method on the
// object, whose own guard has already reported a failure by the time it reaches the handler here.
void save(const ModuleGlobals& g, py::handle self, py::handle path) {
    run_guarded(
        [&] {
            py::object full = completed_path(g, path);
            // The text first: nothing touches the disk unless it can be written.
            py::object interface_text = self.attr("_Interface__to_string")();
            py::object os = g["os"];
            // dirname gives an empty string for a bare name such as "week.tovarin_interface", and
            // makedirs raises for an empty path, so that case skips the folder step.
            py::object folder = os.attr("path").attr("dirname")(full);
            if (py::len(folder) > 0) os.attr("makedirs")(folder, py::arg("exist_ok") = true);
            Replacing how;
            how.sync = true;
            // pickle.dump streams a long text's UTF-8 straight into the file,
            // where dumps would first copy it into a bytes object.
            replace_file(full, [&](py::handle stream) { g["pickle"].attr("dump")(interface_text, stream); }, how);
            g.info(py::int_(1), "The Interface was saved successfully");
            return py::none();
        },
        file_failure(g, self, "Saving the Interface did not complete successfully."));
}

void load(const ModuleGlobals& g, py::handle self, py::handle path) {
    run_guarded(
        [&] {
            py::object full = completed_path(g, path);
            if (!py::bool_(g["os"].attr("path").attr("exists")(full)))
                utility_error(g)(cat("File ", full, " not found"));
            py::object stored = with_regular_file(full, [&](py::handle file) { return load_plain_pickle_file(g, file); });
            self.attr("_Interface__load_from_string")(stored);
            g.info(py::int_(1), "The Interface was loaded successfully.");
            return py::none();
        },
        file_failure(g, self, "Loading the Interface did not complete successfully."));
}

GuardOptions text_guard(const ModuleGlobals& g) {
    GuardOptions options;
    options.on_interrupt = OnInterrupt::report;
    options.error = [g] { return utility_error(g); };
    return options;
}

py::object to_string(const ModuleGlobals& g, py::handle self) {
    return guarded(g, key_of(self), cat("Saving the interface failed. Please contact ", settings::support_address),
                   text_guard(g), [&] {
                       JsonMembers members;
                       // The model has to stay first: load_from_string passes "model" to
                       // loads_members, whose quick path needs the text to open with that member.
                       // In another position the file would still load, but the long model text
                       // would go through the ordinary json reader.
                       members.emplace_back("model", self.attr("model").attr("to_string")());
                       members.emplace_back("user_name", self.attr("user_name"));
                       members.emplace_back("reportCreator", self.attr("reportCreator").attr("to_string")());
                       for (const char* name : kPlainMembers) members.emplace_back(name, self.attr(name));
                       return py::object(dumps_members(g["json"], members));
                   });
}

// Accepts a list and not a tuple: adjust_model files a tuple (text, request), JSON writes it as an
// array, and reading gives the list [text, request]. The list and length tests must come first,
// because the PyList macros check neither the type nor the index.
bool is_text_pair(py::handle h) {
    return is_list(h) && PyList_GET_SIZE(h.ptr()) == 2 && is_str(PyList_GET_ITEM(h.ptr(), 0)) &&
           is_str(PyList_GET_ITEM(h.ptr(), 1));
}

// Python's bool is a subclass of int, so an ordinary int test would take a JSON true for the count
// 1.
constexpr ArgumentKind kCount{"an int", is_int_not_bool};
constexpr ArgumentKind kGap{"a number", is_number_not_bool};
constexpr ArgumentKind kTempModel{"a list of two strings (the model text and the user request)", is_text_pair};

// Each member of the type the interface writes: a member of another type
// would load and break only later, far from the file, at its first use.
void check_member_types(py::handle model_text, py::handle user_name, py::handle report_text, const py::dict& plain) {
    // These checks use the require without g, so a wrong type appears to the user as the general
    // loading message of load_from_string and not as a message about the member.
    require(model_text, "model", kind::string);
    require(user_name, "user_name", kind::string);
    require(report_text, "reportCreator", kind::string);
    py::object temp_models = plain["list_of_temp_models"];
    require(temp_models, "list_of_temp_models", kind::dict);
    for (auto [name, entry] : py::reinterpret_borrow<py::dict>(temp_models))
        require(entry, cat("list_of_temp_models[", py::repr(name), "]"), kTempModel);
    require(plain["default_num_solutions"], "default_num_solutions", kCount);
    require(plain["default_poolgap"], "default_poolgap", kGap);
    require(plain["list_of_explanations"], "list_of_explanations", kind::list);
    // For params and the explanations only the container is checked; what is inside is taken as
    // found.
    require(plain["params"], "params", kind::dict);
}

// Everything that can fail runs first, on new objects and on the model
// last (its own load changes nothing when it fails); the interface takes
// the results only when all of them succeeded.
void load_from_string(const ModuleGlobals& g, py::handle self, py::handle model) {
    // Stands outside the guard, so a wrong argument type is reported with its own message instead
    // of the loading message.
    require(g, model, "model", kind::string);
    guarded(g, key_of(self), cat("Loading the interface failed. Please contact ", settings::support_address),
            text_guard(g), [&] {
                py::object members = loads_members(g["json"], model, "model");
                py::object model_text = members[py::str("model")];
                py::object user_name = members[py::str("user_name")];
                py::object report_text = members[py::str("reportCreator")];
                py::dict plain;
                // A missing member raises here, before anything on the interface has changed.
                // Extra members in the text are ignored.
                for (const char* name : kPlainMembers) plain[name] = members[py::str(name)];
                check_member_types(model_text, user_name, report_text, plain);
                // The new report creator refers to this interface from the start but stays a local
                // object until the end, so a failure in its text leaves the old one in place.
                py::object report = g["ReportCreator"](self, user_name);
                report.attr("load_from_string")(report_text);
                py::object target = self.attr("model");
                if (target.is_none())
                    target = g["Model"](py::arg("key") = key_of(self), py::arg("model_name") = "placeholder");
                // An existing main model is refilled in place and keeps its identity, so other
                // holders of that object see the loaded content too.
                target.attr("load_from_string")(model_text);
                py::setattr(self, "model", target);
                py::setattr(self, "user_name", user_name);
                py::setattr(self, "reportCreator", report);
                for (auto [name, value] : plain) py::setattr(self, name, value);
                return py::none();
            });
}

py::object get_model(const ModuleGlobals& g, py::handle self) {
    if (self.attr("model").is_none()) utility_error(g)(kNoModel);
    py::object temp = self.attr("temp_model");
    return temp.is_none() ? py::object(self.attr("model")) : temp;
}

}  // namespace

// By default the function returned here raises after showing its message, and code that calls it
// plainly relies on that to stop. Callers that pass raise_exception=False have to leave by
// themselves.
py::object utility_error(const ModuleGlobals& g) { return g["utils"].attr("error"); }

void define_file(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "__init__",
        [g](py::object self, py::object key, py::object model, py::object user_name) {
            construct(g, self, key, model, user_name);
        },
        py::arg("key"), py::arg("model") = py::none(), py::arg("user_name") = "anonymous",
            "Sets up the facade with default settings and a new report creator.\n"
            "\n"
            "Args:\n"
            "    key (str): the account key.\n"
            "    model (tovarin.optimization.Model.Model or None, default None): the main model, stored\n"
            "        unchecked.\n"
            "    user_name (str, default \"anonymous\"): the user's name.\n"
            "\n"
            "Raises:\n"
            "    SystemExit: after showing \"'key' must be a string, but got type ...\", the same for user_name,\n"
            "        or \"Init failed. Please contact <support address>\" (then with a failure record).");
    // The names are spelled the way Python mangles __to_string and __load_from_string inside a
    // class called Interface; save and load look them up in this spelling, so both places must
    // change together.
    add_method(cls, "_Interface__to_string", [g](py::object self) { return to_string(g, self); });
    add_method(
        cls, "_Interface__load_from_string",
        [g](py::object self, py::object model) { load_from_string(g, self, model); }, py::arg("model"));
    add_method(cls, "save", [g](py::object self, py::object path) { save(g, self, path); }, py::arg("path"),
        "Writes the interface file: the pickled interface text, without the key and without temp_model.\n"
        "\n"
        "Args:\n"
        "    path (str): the file; \".tovarin_interface\" is appended unless it ends so. Missing folders are\n"
        "        made.\n"
        "\n"
        "Returns:\n"
        "    None. Shows \"The Interface was saved successfully\".\n"
        "\n"
        "Raises:\n"
        "    SystemExit: after showing why: a path that is not a non-empty str, no main model (\"Saving the\n"
        "        interface failed. Please contact <support address>\"), \"No internet connection.\" or \"Saving\n"
        "        the Interface did not complete successfully.\".");
    add_method(cls, "load", [g](py::object self, py::object path) { load(g, self, path); }, py::arg("path"),
        "Replaces the state from an interface file; the key and temp_model stay.\n"
        "\n"
        "Without a main model, a new model named \"placeholder\" under this key is made and filled. The file's\n"
        "unpickler resolves no globals, but the model texts in it carry sources that run at the next solve: load\n"
        "only files you trust like code.\n"
        "\n"
        "Args:\n"
        "    path (str): the file; \".tovarin_interface\" is appended unless it ends so.\n"
        "\n"
        "Returns:\n"
        "    None. Shows \"The Interface was loaded successfully.\".\n"
        "\n"
        "Raises:\n"
        "    SystemExit: after showing why: a path that is not a non-empty str, \"File <path> not found\", a text\n"
        "        that is not an interface text or has a member of another type than save writes (\"Loading the\n"
        "        interface failed. Please contact <support address>\"; nothing changes) or \"Loading the\n"
        "        Interface did not complete successfully.\".");
    add_method(cls, "get_model", [g](py::object self) { return get_model(g, self); },
        "The active model: temp_model when one is set, else the main model.\n"
        "\n"
        "Returns:\n"
        "    tovarin.optimization.Model.Model: the active model.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"No model available to adjust. Load a model\n"
        "        first.\" when there is no main model (a set temp_model does not help).");
}

}  // namespace tovarin::interface
