// Restricted readers for what model texts and checkpoint files carry: none
// of them imports a module or runs code on the data's behalf.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// The pickle protocol of every model text and checkpoint the package writes;
// the readers below take it back.
inline constexpr int kPickleProtocol = 4;

// torch.load(io.BytesIO(payload), weights_only=True, map_location="cpu"),
// through the module's own torch: tensors and plain containers only. The
// payload must be torch's archive with every member stored and matching its
// CRC (torch's reader checks none): a damaged payload fails, never loads as
// different weights.
py::object load_weights(const ModuleGlobals& g, py::handle payload);

// One pickled object from an open binary file, with a reader that rebuilds
// no class and no function: a pickled str, number or container passes,
// anything that names a global fails with pickle.UnpicklingError.
py::object load_plain_pickle(const ModuleGlobals& g, py::handle file);

// load_plain_pickle of `file`, a binary file that open_regular_file has just
// opened. A file holding one str and nothing else, as pickle writes a text
// under protocol 4 or 5 once it is 64 KiB long, is read from its descriptor
// straight into the str, without the reader's bytes object in between; the
// str is the one the reader would give. Any other file, or one that changes
// while it is read, goes to load_plain_pickle.
py::object load_plain_pickle_file(const ModuleGlobals& g, py::handle file);

// A pickled torch module. The reader rebuilds only classes that subclass
// torch.nn.Module and are already defined in a loaded module (it imports
// nothing; lookups go through module and class dicts only), tensors and
// parameters (their storages through load_weights), OrderedDict and
// torch.Size. Any other global fails with pickle.UnpicklingError, and so
// does a call (REDUCE, INST, OBJ) of a module class: it would build a module
// of whatever size the data asks for. dump writes modules with NEWOBJ and
// BUILD, which stay allowed.
py::object load_module_pickle(const ModuleGlobals& g, py::handle payload);

}  // namespace tovarin::bind
