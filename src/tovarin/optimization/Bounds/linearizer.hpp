#pragma once
#include "bind/python/arrays.hpp"
#include "tovarin/optimization/Bounds/parts.hpp"

namespace tovarin::bounds {

// Linearizer's text form: to_string and load_from_string.
void define_linearizer_text(py::handle cls, const bind::ModuleGlobals& g);

// A mask read as present/absent flags (true where an entry is not 0), one
// byte each in a C-contiguous numpy array.
bind::ContiguousArray<bool> presence_flags(py::handle mask);

// orjson.dumps(obj, option=orjson.OPT_SERIALIZE_NUMPY) decoded from UTF-8,
// through the module's own orjson.
py::str dumps_json(const bind::ModuleGlobals& g, py::handle obj);
// orjson.loads(s.encode("utf-8")) for a text that must be exactly a str.
py::object loads_json_text(const bind::ModuleGlobals& g, py::handle s);

}  // namespace tovarin::bounds
