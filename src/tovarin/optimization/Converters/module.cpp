// Converters between instance or solution dicts and Excel, CSV, JSON, pickle
// and YAML files.
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "tovarin/optimization/Converters/parts.hpp"

namespace py = pybind11;
using namespace tovarin;

namespace tovarin::converters {

py::object lowered(py::handle path) { return path.attr("lower")(); }

// The path must already be lowered and the suffix written in lower case, since endswith compares
// letter by letter.
bool ends_with(py::handle lowered_path, const char* suffix) {
    return py::bool_(lowered_path.attr("endswith")(suffix));
}

// Python's endswith takes a tuple and tests all the endings in one call. With kPickle,
// "Run.PICKLE" stays as it is and "run" becomes "run.pkl"; with kJson, "run.csv" becomes
// "run.csv.json", as a foreign suffix is not replaced. The list must not be empty, because front()
// is read.
py::object complete_path(py::handle path, Suffixes suffixes) {
    py::tuple endings(suffixes.size());
    for (std::size_t i = 0; i < suffixes.size(); ++i) endings[i] = py::str(suffixes[i]);
    if (py::bool_(lowered(path).attr("endswith")(endings))) return py::reinterpret_borrow<py::object>(path);
    return path + py::str(suffixes.front());
}

}  // namespace tovarin::converters

TOVARIN_MODULE(Converters, m) {
    m.doc() = "Converters between files (Excel, CSV, JSON, pickle, YAML) and the dicts of problem instances and "
              "solutions.";

    bind::import_as(m, "pandas", "pd");
    bind::import_as(m, "numpy", "np");
    bind::import_as(m, "json", "json");
    bind::import_as(m, "pickle", "pickle");
    bind::import_as(m, "yaml", "yaml");
    bind::import_names(m, "tovarin.utils.utils", {"error"});

    // Made after the imports and handed to both define functions, whose readers look up pd, np,
    // json, pickle, yaml and error through it.
    bind::ModuleGlobals g(m);
    converters::define_readers(m, g);
    converters::define_writers(m, g);
}
