// The functions of tovarin.utils.PublicTools, each group defined by its own file.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::public_tools {
namespace py = pybind11;

// printInfos, printModels, printDatasets, deleteModel, deleteDataset.
void define_account(py::module_& module, const bind::ModuleGlobals& g);
// convert_to_pandas, categorical.
void define_tables(py::module_& module, const bind::ModuleGlobals& g);
// create_shortcut.
void define_launcher(py::module_& module, const bind::ModuleGlobals& g);

}  // namespace tovarin::public_tools
