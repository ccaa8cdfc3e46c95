// tovarin.optimization.SourceText: a user's function captured as one
// self-contained source text, and the source-analysis helpers it rests on.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "tovarin/optimization/SourceText/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(SourceText, m) {
    for (const char* name : {"ast", "inspect", "textwrap", "pathlib", "collections", "sys", "sysconfig"})
        import_as(m, name, name);

    ModuleGlobals g(m);
    // Raised where the function's own source cannot be read. An OSError for
    // the callers that report unreadable source; a KeyError for those that
    // caught what a missing entry of the collected sources used to raise.
    py::object unavailable = make_class(m, "SourceUnavailableError",
                                        py::make_tuple(builtin("OSError"), builtin("KeyError")));
    unavailable.attr("__doc__") =
        "Raised by one_file when the source of the function, or of a local helper it\n"
        "uses, cannot be read (a function typed at the prompt, or of a compiled\n"
        "module). An OSError and a KeyError, so that either handler catches it.";
    tovarin::source_text::define_helpers(m, g);
    tovarin::source_text::define_capture(m, g);
}
