// The names checked code may reach through a module or on a value: fixed
// lists, so that what passes never depends on what a library version adds.
// A module's list holds its numeric or modelling functions, types and
// constants, and the submodules that are lists of their own; never anything
// that reads or writes files, opens addresses, loads libraries, runs
// programs or reaches other modules.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tovarin::bind {

using NameSet = std::unordered_set<std::string>;
// Module (dotted) -> the attributes code may use; an attribute that is the
// leaf of another listed module is that submodule.
using ModuleNames = std::unordered_map<std::string, NameSet>;

// numpy (with numpy.linalg and numpy.random) and math.
const ModuleNames& numeric_module_names();
// The numeric modules, itertools, pyomo and pyomo.environ.
const ModuleNames& modelling_module_names();
// The attributes a metric may use on a value (an array, a number, a text, a
// list, a dict, a set, a random generator, an exception): their reading and
// computing methods, never a way to a file, raw memory or a frame.
const NameSet& metric_value_attributes();
// The attributes a Pyomo builder may not use on a value: ways to files,
// raw memory, frames, modules and formatting that walks attributes. The
// rest stays open, since model components carry names of the code's choice.
const NameSet& refused_value_attributes();

}  // namespace tovarin::bind
