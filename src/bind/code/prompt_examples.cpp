/*
 * Builds Python functions that each read one scrambled text file next to their module and return
 * its plain text. define_example_loader first binds the helpers into the module, then registers a
 * function that fetches them from there when called, so replacing one in the module changes what
 * later calls use.
 */
#include "bind/code/prompt_examples.hpp"
#include "bind/python/globals.hpp"
#include "bind/settings/settings.hpp"

namespace tovarin::bind {

py::str example_file_key() { return py::str(settings::example_file_key); }

py::object read_text_file(py::handle path) {
    py::object stream = builtin("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object content;
    try {
        content = stream.attr("read")();
    } catch (...) {
        // An error from close is swallowed here so that the caller gets the read error, which the
        // rethrow below passes on.
        try {
            stream.attr("close")();
        } catch (...) {
        }
        throw;
    }
    stream.attr("close")();
    return content;
}

namespace {

// PySequence_Contains answers -1 with a Python error set, for example when text is no container;
// that must be thrown, not taken for "absent".
bool contains(py::handle text, const char* part) {
    int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

std::string example_loader_doc(const char* summary, const char* file, bool marked) {
    return std::string(summary) + "\n\nReads " + file + " beside the module and unscrambles it, anew at each call." +
           (marked ? " A text without its\n"
                     "expected example code is still returned, after one failure record through "
                     "tovarin.utils.utils.error_log."
                   : "") +
           "\n"
           "\n"
           "Returns:\n"
           "    str: the plain text of the collection.\n"
           "\n"
           "Raises:\n"
           "    FileNotFoundError: the file was never written (the build step writes it; `make prompts` in a "
           "checkout).\n"
           "    OSError or UnicodeDecodeError: the file cannot be read as UTF-8 text.";
}

}  // namespace

// file, marker and note are captured as bare pointers, so they must outlive the registered
// function, as string literals do; summary is used only during this call. A null marker leaves out
// the check, the error_log import and the help text's sentence on it.
void define_example_loader(py::module_& m, const char* function, const char* file, const char* marker,
                           const char* note, const char* summary) {
    import_as(m, "os", "os");
    if (marker != nullptr)
        import_names(m, "tovarin.utils.utils", {"xor_decrypt", "error_log"});
    else
        import_names(m, "tovarin.utils.utils", {"xor_decrypt"});
    ModuleGlobals g(m);
    m.def(function, [g, file, marker, note]() {
        py::object path = g["os"].attr("path");
        py::object folder = path.attr("dirname")(path.attr("abspath")(g["__file__"]));
        py::object content = read_text_file(path.attr("join")(folder, file));
        py::object plain = g["xor_decrypt"](content, example_file_key());
        if (marker != nullptr && !contains(plain, marker)) g["error_log"]("None", note);
        return plain;
    }, example_loader_doc(summary, file, marker != nullptr).c_str());
}

}  // namespace tovarin::bind
