// The names of other libraries that the front builds on beyond their
// public interfaces. Each is looked up where a solve first needs it; where
// a release has renamed or dropped it, that solve takes the library's plain
// way, and one line per process names the library, its version and the
// name: an upgrade changes nothing silently, and the test of every such
// name fails at the place that explains it.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <set>
#include <string>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// The installed version of a distribution, "unknown" when it has no record.
std::string version_of(const char* distribution) {
    try {
        return text(py::module_::import("importlib.metadata").attr("version")(distribution));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "(version unknown)";
    }
}

// The object `path` names, dotted from an importable module ("a.b:C.d"):
// nothing where any step is missing.
std::optional<py::object> resolved(const std::string& path) {
    const std::size_t colon = path.find(':');
    py::object found;
    try {
        found = py::module_::import(path.substr(0, colon).c_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std::nullopt;
    }
    if (colon == std::string::npos) return found;
    std::string rest = path.substr(colon + 1);
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t dot = std::min(rest.find('.', start), rest.size());
        const std::string step = rest.substr(start, dot - start);
        if (!py::hasattr(found, step.c_str())) return std::nullopt;
        found = found.attr(step.c_str());
        start = dot + 1;
    }
    return found;
}

}  // namespace

void tell_missing_name(const ModuleGlobals& g, const char* distribution, const std::string& name,
                       const std::string& plain_way) {
    // The GIL guards it.
    static std::set<std::string>& told = *new std::set<std::string>;
    if (!told.insert(name).second) return;
    g["warning"](1, cat(distribution, " ", version_of(distribution), " lacks ", name, ": solves ", plain_way, "."));
}

std::optional<py::object> foreign_name(const ModuleGlobals& g, const ForeignName& name) {
    std::optional<py::object> found = resolved(name.path);
    if (!found) tell_missing_name(g, name.distribution, name.path, name.plain_way);
    return found;
}

py::list foreign_names_listed() {
    py::list listed;
    for (const ForeignName& name : kForeignNames) listed.append(py::make_tuple(name.distribution, name.path));
    return listed;
}

}  // namespace tovarin::solver
