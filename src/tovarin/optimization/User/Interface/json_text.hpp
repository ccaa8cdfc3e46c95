// json.dumps and json.loads, with their default options, of stored state: an
// object of named members, most of them small, one of them often a long
// text. The results are the json module's own; the long texts alone take a
// quicker way than its scanner, which looks at each character in turn.
#pragma once
#include "bind/pch.hpp"

#include <utility>
#include <vector>

namespace tovarin::interface {
namespace py = pybind11;

using JsonMembers = std::vector<std::pair<const char*, py::object>>;

// json.dumps of the dict of `members`, in their order: exact str values
// written here, every other value by json_module.dumps, which raises for
// what it cannot write.
py::str dumps_members(py::handle json_module, const JsonMembers& members);

// json_module.loads(text), its errors included. A text that opens an object
// with the member `first` and a string in which no character needs
// decoding, as dumps_members writes a long text, has that string taken from
// it as it stands; json_module.loads reads the rest.
py::object loads_members(py::handle json_module, py::handle text, const char* first);

}  // namespace tovarin::interface
