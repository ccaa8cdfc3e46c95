// tovarin.optimization.SourceText: the source-analysis helpers and the
// capture of a function with its local helpers as one text.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::source_text {
namespace py = pybind11;
using tovarin::bind::ModuleGlobals;

// The standard modules the analysis goes through, as the module holds them
// when a call starts (users and tests may patch them on the module).
struct Library {
    explicit Library(const ModuleGlobals& g);

    py::object ast, inspect, textwrap, pathlib, sys, sysconfig;
    py::object parse, Name, Attribute, Import, ImportFrom;
    py::object getmodule, getsource, getfile, dedent, Path;
};

// The cores of the module-level helpers; one_file calls them directly, the
// bindings check the argument types first.
bool is_local_callable(const Library& lib, py::handle obj, py::handle module);
py::set gather_import_lines(const Library& lib, py::handle module_src);

// What one_file reads of a module's top-level imports: the statements' texts
// (as gather_import_lines gives them) and the dotted names of the modules
// that its star imports (from m import *) name, in source order. A star
// import names none of the names it binds, so one_file keeps these lines by
// module rather than by the names its sources use.
struct ModuleImports {
    py::set lines;
    py::list star_modules;
};
ModuleImports read_module_imports(const Library& lib, py::handle module_src);
py::tuple split_attribute(const Library& lib, py::handle attr_node);
py::object resolve_attr_chain(py::handle root_obj, py::handle attrs);
bool is_inlined_import(py::handle import_line, py::handle inlined_roots);
bool import_line_referenced(py::handle import_line, py::handle used_names);

// The self-contained text of func.
py::object one_file(const ModuleGlobals& g, py::handle func);
// Where each function and class of that text was defined: name -> (file,
// first line).
py::dict source_origins(const ModuleGlobals& g, py::handle func);

void define_helpers(py::module_& m, const ModuleGlobals& g);
void define_capture(py::module_& m, const ModuleGlobals& g);

}  // namespace tovarin::source_text
