// tovarin.optimization.Converters: instance files into dicts (readers.cpp)
// and solutions into files (writers.cpp).
#pragma once
#include "bind/python/globals.hpp"

#include <span>

namespace tovarin::converters {
namespace py = pybind11;

// Suffixes a format's files are accepted with, in any letter case; the first
// one is appended to a path that has none of them.
using Suffixes = std::span<const char* const>;
inline constexpr const char* kCsv[] = {".csv"};
inline constexpr const char* kJson[] = {".json"};
inline constexpr const char* kPickle[] = {".pkl", ".pickle"};
inline constexpr const char* kYaml[] = {".yaml", ".yml"};
inline constexpr const char* kExcel[] = {".xlsx", ".xls"};

// The suffix tests go through Python's lower() and endswith(), so that a path
// that is not a str fails with the interpreter's own error.
py::object lowered(py::handle path);
bool ends_with(py::handle lowered_path, const char* suffix);
// The path unchanged when it ends with one of the suffixes, else the path
// with the first suffix appended (letter case kept).
py::object complete_path(py::handle path, Suffixes suffixes);

void define_readers(py::module_& module, const bind::ModuleGlobals& g);
void define_writers(py::module_& module, const bind::ModuleGlobals& g);

}  // namespace tovarin::converters
