// Desktop launchers that start the graphical front end without a terminal:
// a shortcut or VBScript on Windows, a desktop entry on Linux, an application
// bundle on macOS. Outside values (interpreter path, conda environment and
// paths) are quoted for each launcher language and must hold no control
// character, so that no value can add lines or commands of its own.
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/store/files.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/PublicTools/parts.hpp"

namespace tovarin::public_tools {
using namespace tovarin::bind;

namespace {

// Holds no double quote, backslash, dollar sign or backtick. The shortcut and the VBScript command
// put it between double quotes as it stands, so an edit must keep it that way.
constexpr const char* kProgram = "import tovarin; tovarin.GUI();";
// Placed unescaped between double quotes in a shell command, so it must stay free of characters
// that the shell treats specially there.
constexpr const char* kMacProgram = "import tovarin; tovarin.GUI()";
constexpr const char* kNoConda = "No active conda environment detected. Falling back to system Python.";

py::object as_text(const char* s) { return py::str(s); }
// Takes a new reference without converting the value. A piece that is not a str, such as None,
// therefore makes the join in concat raise TypeError and is not written into a launcher as text.
py::object as_text(py::handle s) { return py::reinterpret_borrow<py::object>(s); }

// The pieces joined as one str, with the interpreter's own str operations.
template <typename... Pieces>
py::str concat(const Pieces&... pieces) {
    // The fold over the comma operator appends the pieces from left to right, so they are joined
    // in argument order.
    py::list parts;
    (parts.append(as_text(pieces)), ...);
    return py::str("").attr("join")(parts);
}

// The rules run one after another, each on the result of the one before. A rule for the backslash
// must come first: after the quote rule it would double the backslash just added, turning \" into
// \\" and leaving the quote unescaped.
py::object replace_each(py::object text, std::initializer_list<std::pair<const char*, const char*>> rules) {
    for (const auto& [from, to] : rules) text = text.attr("replace")(from, to);
    return text;
}

// One quoted argument of a desktop entry's Exec key.
py::str exec_argument(py::handle value) {
    // The first of two layers: a$b becomes "a\$b" here, and exec_value later doubles the backslash
    // to give "a\\$b" in the file. The reader of the entry undoes them in the opposite order.
    return concat("\"", replace_each(as_text(value), {{"\\", "\\\\"}, {"\"", "\\\""}, {"`", "\\`"}, {"$", "\\$"}}), "\"");
}
// The Exec value as the desktop entry's string escapes and field codes need it.
py::object exec_value(py::handle command) { return replace_each(as_text(command), {{"\\", "\\\\"}, {"%", "%%"}}); }
// Inside single quotes the shell treats only the single quote specially, so each one closes the
// text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
py::str shell_quoted(py::handle value) { return concat("'", replace_each(as_text(value), {{"'", "'\\''"}}), "'"); }
py::str applescript_literal(py::handle text) {
    return concat("\"", replace_each(as_text(text), {{"\\", "\\\\"}, {"\"", "\\\""}}), "\"");
}
// VBScript escapes a double quote by doubling it and gives the backslash no meaning, so Windows
// paths pass through unchanged.
py::str vbscript_literal(py::handle text) { return concat("\"", replace_each(as_text(text), {{"\"", "\"\""}}), "\""); }

// The quoting helpers above leave a line feed as it is, and in a desktop entry it would start a
// new key. Callers therefore run this before they write the file. Values that are not str are
// passed over.
void refuse_control_characters(std::initializer_list<py::handle> values) {
    for (py::handle value : values)
        if (is_str(value) && has_control_character(value))
            raise(PyExc_ValueError, cat("Cannot write a launcher: ", py::repr(value), " contains a control character."));
}

// What every launcher needs, determined in this order at each call.
struct LaunchContext {
    // Only a reference, so a context must not outlive the create_shortcut call that made it.
    const ModuleGlobals& g;
    py::object os, path, print, icon_path, env_name, system, desktop;

    bool exists(py::handle p) const { return truthy(path.attr("exists")(p)); }
    // False for an unset variable (None) and for an empty one alike.
    bool has_env() const { return truthy(env_name); }
    py::object python() const { return py::module_::import("sys").attr("executable"); }
    py::object join(py::handle a, const char* b) const { return path.attr("join")(a, b); }

    // open(file_path, "rb"), handed to `use` and closed afterwards, as a
    // with-statement does.
    template <typename Use>
    void with_file_to_read(py::handle file_path, Use&& use) const {
        // Opened in binary mode because plistlib.load reads bytes.
        with_context_as(g.lookup("open")(file_path, "rb"), [&](py::handle file) {
            use(file);
            return py::none();
        });
    }
    // Written as open(file_path, "w") writes, but whole or not at all: a
    // failed write leaves the launcher that was there, never half of one.
    void write_text(py::handle file_path, py::handle text) const { replace_file(file_path, text); }
};

// Arguments go to subprocess as a list, so no shell reads them and they need no shell quoting. The
// handles are only borrowed; append takes the reference that keeps each object alive.
py::list argv(std::initializer_list<py::handle> arguments) {
    py::list out;
    for (py::handle argument : arguments) out.append(argument);
    return out;
}

LaunchContext determine(const ModuleGlobals& g, const py::object& print) {
    // Filled by position, so the values must follow the order in which the fields are declared.
    // The None entries are placeholders that the lines below replace.
    LaunchContext s{g, py::module_::import("os"), py::none(), print, py::none(), py::none(), py::none(), py::none()};
    s.path = s.os.attr("path");
    py::object script_dir = s.path.attr("dirname")(s.path.attr("abspath")(g["__file__"]));
    s.system = py::module_::import("platform").attr("system")();
    // Only the path is chosen here, the .icns file for macOS and the .ico file elsewhere. Whether
    // it exists is tested by each launcher that uses an icon.
    s.icon_path = s.join(script_dir, compare(s.system, py::str("Darwin"), Py_EQ) ? "tovarin.icns" : "tovarin.ico");
    s.env_name = s.os.attr("environ").attr("get")("CONDA_DEFAULT_ENV");
    if (!s.has_env()) print(kNoConda);
    s.desktop = s.join(s.path.attr("expanduser")("~"), "Desktop");
    return s;
}

// pythonw.exe beside the running interpreter, else the first existing path
// that `where` names; None when there is none or `where` fails or is absent.
py::object find_pythonw(const LaunchContext& s) {
    py::object candidate = s.join(s.path.attr("dirname")(s.python()), "pythonw.exe");
    if (s.exists(candidate)) return candidate;
    // Imported outside the try because the handler needs it to name CalledProcessError.
    py::object subprocess = py::module_::import("subprocess");
    py::object output;
    try {
        output = subprocess.attr("check_output")(argv({py::str("where"), py::str("pythonw.exe")}),
                                                 py::arg("text") = true);
    } catch (py::error_already_set& e) {
        // CalledProcessError means that where ran and ended with a failure status,
        // FileNotFoundError that there is no such program. Both count as "not found"; anything
        // else goes on to create_shortcut.
        if (e.matches(subprocess.attr("CalledProcessError")) || e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    for (py::handle line : output.attr("splitlines")()) {
        py::object stripped = line.attr("strip")();
        // A blank line strips to an empty path, which does not exist, so it is skipped.
        if (s.exists(stripped)) return stripped;
    }
    return py::none();
}

void write_windows_shortcut(const LaunchContext& s, const py::object& pythonw) {
    py::object client;
    try {
        client = py::module_::import("win32com.client");
    } catch (py::error_already_set& e) {
        // Only a failed import is turned into advice. The function then returns with nothing
        // written, and the VBScript is not tried in its place.
        if (!e.matches(PyExc_ImportError)) throw;
        s.print("pywin32 is required on Windows to create a shortcut. Install it via 'pip install pywin32'.");
        return;
    }
    py::object shortcut_path = s.join(s.desktop, "Tovarin.lnk");
    py::object shortcut = client.attr("Dispatch")("WScript.Shell").attr("CreateShortCut")(shortcut_path);
    // The target is a field of its own, apart from the arguments, so the path needs no quotes even
    // when it holds spaces.
    shortcut.attr("Targetpath") = pythonw;
    shortcut.attr("Arguments") = concat("-c \"", kProgram, "\"");
    shortcut.attr("WorkingDirectory") = s.path.attr("dirname")(pythonw);
    // Without the icon file the shortcut shows the icon of pythonw.exe itself.
    shortcut.attr("IconLocation") = s.exists(s.icon_path) ? s.icon_path : pythonw;
    shortcut.attr("WindowStyle") = 1;
    shortcut.attr("save")();
    s.print(concat("Desktop shortcut created: ", shortcut_path));
}

void write_vbscript(const LaunchContext& s) {
    py::object vbs_file = s.join(s.desktop, "RunTovarinGUI.vbs");
    py::object python = s.python();
    refuse_control_characters({python});
    // Quoted twice: here for the command line, then by vbscript_literal for the script.
    // "C:\py\python.exe" with its quotes is written as """C:\py\python.exe"" and so on, and
    // VBScript turns it back into the command.
    py::str command = concat("\"", python, "\" -c \"", kProgram, "\"");
    // The 0 hides the console window of python.exe, and False lets the script end without waiting
    // for the front end.
    s.write_text(vbs_file, concat("Set WshShell = CreateObject(\"WScript.Shell\")\n", "WshShell.Run ",
                                  vbscript_literal(command), ", 0, False\n"));
    s.print(concat("VBScript created on Desktop: ", vbs_file, ". Double-click it to run without a terminal."));
}

void launch_on_windows(const LaunchContext& s) {
    py::object pythonw = find_pythonw(s);
    if (truthy(pythonw))
        write_windows_shortcut(s, pythonw);
    else
        write_vbscript(s);
}

void launch_on_linux(const LaunchContext& s) {
    py::object shortcut_path = s.join(s.desktop, "Tovarin.desktop");
    py::str command;
    if (s.has_env()) {
        refuse_control_characters({s.env_name});
        // The environment is named and not resolved here, so conda is looked up when the launcher
        // is started. The program text must be quoted too, since it holds spaces, a semicolon and
        // parentheses.
        command = concat("conda run -n ", exec_argument(s.env_name), " python -c ", exec_argument(py::str(kProgram)));
    } else {
        py::object python = s.python();
        refuse_control_characters({python});
        command = concat(exec_argument(python), " -c ", exec_argument(py::str(kProgram)));
    }
    // A bare word in the Icon key is looked up in the icon theme, so this default needs no file.
    py::object icon_field = py::str("python");
    if (s.exists(s.icon_path)) {
        refuse_control_characters({s.icon_path});
        icon_field = s.icon_path;
    }
    // exec_value must run once over the finished command, after each argument has been quoted. An
    // environment named a%b is written as a%%b, so that % does not start a field code.
    s.write_text(shortcut_path, concat("[Desktop Entry]\nType=Application\nName=Tovarin\nExec=", exec_value(command),
                                       "\nIcon=", icon_field, "\nTerminal=false\n"));
    // Set after the write, because the mode belongs to the file that the write has just put there.
    // The leading 0 makes it octal: the owner may write, and everyone may read and run it.
    s.os.attr("chmod")(shortcut_path, 0755);
    s.print(concat("Desktop shortcut created: ", shortcut_path));
}

// The conda.sh of the conda on the search path, or None (after saying why)
// when conda cannot start the front end there.
py::object usable_conda_script(const LaunchContext& s) {
    try {
        py::object check_output = py::module_::import("subprocess").attr("check_output");
        // The output ends with a line feed, which strip removes; left in, it would become part of
        // the path built next.
        py::object base = check_output(argv({py::str("conda"), py::str("info"), py::str("--base")}),
                                       py::arg("text") = true)
                              .attr("strip")();
        py::object conda_sh = s.path.attr("join")(base, "etc", "profile.d", "conda.sh");
        if (s.exists(conda_sh)) return conda_sh;
        s.print(concat("Conda initialization script not found at ", conda_sh, ". Falling back to system Python."));
    } catch (py::error_already_set& e) {
        // A failing conda is reported and leads to None, while Ctrl-C, which is not an Exception,
        // still ends the whole call.
        if (!e.matches(PyExc_Exception)) throw;
        s.print("Failed to get conda base:", e.value());
    }
    return py::none();
}

py::str mac_shell_command(const LaunchContext& s) {
    bool conda_available = !py::module_::import("shutil").attr("which")("conda").is_none();
    // Conda is asked for its base only when an environment is active and the command is found. The
    // cast gives both branches of the conditional the same type.
    py::object conda_sh = s.has_env() && conda_available ? usable_conda_script(s) : py::object(py::none());
    if (!conda_sh.is_none()) {
        refuse_control_characters({conda_sh, s.env_name});
        // Sourcing conda.sh first sets up conda in a shell that has not read the user's own
        // profile.
        return concat("source ", shell_quoted(conda_sh), "; conda run -n ", shell_quoted(s.env_name),
                      " python -c \"", kMacProgram, "\"");
    }
    // Said only when an environment is active; without one, determine has already printed its own
    // notice.
    if (s.has_env()) s.print("Conda is not properly configured. Using system Python.");
    py::object python = s.python();
    refuse_control_characters({python});
    return concat(shell_quoted(python), " -c \"", kMacProgram, "\"");
}

void set_bundle_icon(const LaunchContext& s, const py::object& app_path) {
    py::object resources = s.path.attr("join")(app_path, "Contents", "Resources");
    if (!s.exists(resources)) s.os.attr("makedirs")(resources);
    py::object icon_filename = s.path.attr("basename")(s.icon_path);
    // Copied before the property list is changed, so the list never names an icon that has not yet
    // arrived.
    py::module_::import("shutil").attr("copy")(s.icon_path, s.path.attr("join")(resources, icon_filename));
    py::object info_plist = s.path.attr("join")(app_path, "Contents", "Info.plist");
    py::object plistlib = py::module_::import("plistlib");
    py::object plist;
    // The file is closed again when this returns, before replace_file puts the new list in its
    // place.
    s.with_file_to_read(info_plist, [&](py::handle file) { plist = plistlib.attr("load")(file); });
    // The base name is enough, since macOS looks for this file in the bundle's Resources folder.
    plist["CFBundleIconFile"] = icon_filename;
    // Marks the bundle as an agent application, which runs without a Dock icon.
    plist["LSUIElement"] = true;
    replace_file(info_plist, [&](py::handle stream) { plistlib.attr("dump")(plist, stream); });
}

void compile_app(const LaunchContext& s, const py::object& script_path, const py::object& app_path) {
    // With check set, a failing osacompile raises, so the script is removed and success is printed
    // only once the bundle has been built.
    py::module_::import("subprocess").attr("run")(argv({py::str("osacompile"), py::str("-o"), app_path, script_path}),
                                                  py::arg("check") = true);
    s.os.attr("remove")(script_path);
    s.print(concat("Desktop shortcut created: ", app_path));
    // Comes last because it edits files inside the finished bundle.
    if (s.exists(s.icon_path)) set_bundle_icon(s, app_path);
}

void launch_on_mac(const LaunchContext& s) {
    // The command is quoted for the shell first and then as an AppleScript literal: the '\'' that
    // shell_quoted writes becomes '\\'' in the script. It is built before the write, so a refused
    // value leaves no script behind.
    py::str content = concat("do shell script ", applescript_literal(mac_shell_command(s)));
    py::object script_path = s.join(s.desktop, "run_tovarin_gui.scpt");
    py::object app_path = s.join(s.desktop, "Tovarin.app");
    s.write_text(script_path, content);
    try {
        compile_app(s, script_path, app_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        s.print("Failed to compile AppleScript into an app:", e.value());
    }
}

void create_shortcut(const ModuleGlobals& g) {
    // Looked up before the try, because the handler needs it to report a failure.
    py::object print = g.lookup("print");
    try {
        LaunchContext s = determine(g, print);
        if (compare(s.system, py::str("Windows"), Py_EQ))
            launch_on_windows(s);
        else if (compare(s.system, py::str("Linux"), Py_EQ))
            launch_on_linux(s);
        else if (compare(s.system, py::str("Darwin"), Py_EQ))
            launch_on_mac(s);
        else
            print(concat("Unsupported OS: ", s.system));
    } catch (py::error_already_set& e) {
        // Errors derived from Exception are printed, the ValueError for a control character among
        // them; KeyboardInterrupt and SystemExit go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        print("An error occurred in create_shortcut:", e.value());
    }
}

}  // namespace

void define_launcher(py::module_& m, const ModuleGlobals& g) {
    m.def("create_shortcut", [g]() { create_shortcut(g); },
        "Writes a desktop launcher (in ~/Desktop) that starts the graphical front end, tovarin.GUI().\n"
        "\n"
        "Windows: Tovarin.lnk (or RunTovarinGUI.vbs without pythonw.exe); Linux: Tovarin.desktop; macOS:\n"
        "Tovarin.app. The launcher runs this interpreter, or conda in the active environment (CONDA_DEFAULT_ENV)\n"
        "where the Linux and macOS launchers can. An existing launcher file of the same name is overwritten.\n"
        "\n"
        "Returns:\n"
        "    None. Progress and failures are printed on standard output (\"Unsupported OS: <name>\" on another\n"
        "        system); nothing is raised.");
}

}  // namespace tovarin::public_tools
