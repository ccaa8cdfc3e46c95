// Objects show what they hold in the manner of scikit-learn's estimators:
// CoreModel(finetuning_mode=0, trained=True, variables=['x']),
// Linearizer(columns=2, positions=7).
//
// A repr reads its fields from one view of the object (python/views.hpp),
// so that a load on another thread never shows half in it. Each module
// names its own fields; a class that holds another's object shows that
// object's fields as the other class tells them (shown_held), so no module
// needs to know another's attributes.
#pragma once
#include "bind/pch.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// One field of the text: its name and how it is read from an instance. A
// reader that returns an empty object (py::object()) leaves the field out.
// With a holder, the field is read from a view of the object held in that
// instance attribute instead, and shows `otherwise` (or is left out while
// that is empty) when there is no such object or it shows no such field.
struct ShownField {
    std::string name;
    std::function<py::object(py::handle self)> read;
    std::string holder = {};
    py::object otherwise = {};
};

// The instance attribute of that name (or of the name `attribute`), left
// out while there is none.
ShownField shown_attribute(const char* name, const char* attribute = nullptr);
// The instance attribute `attribute`, left out while it is missing or None.
ShownField shown_once_set(const char* name, const char* attribute);
// The length of the instance attribute `attribute`, left out while it is
// missing or None: the sizes of what an object holds, not its contents.
ShownField shown_size(const char* name, const char* attribute);
// name=True once the instance attribute holds something other than None.
ShownField shown_when_set(const char* name, const char* attribute);
// The field `name` of the object in the instance attribute `holder`, as
// that object's own class shows it (its add_model_repr fields, found for
// its class or a base, whichever module made it); `otherwise` while the
// object or its field is missing.
ShownField shown_held(const char* name, const char* holder, py::object otherwise = py::object());

// Gives cls a __repr__: the class name (a class called just Model shows its
// module's name, so the core model reads CoreModel), then name=value for
// each field, values as reprlib shortens them. A field that cannot be read
// is left out: showing an object never raises. Its docstring names the
// class's own fields. The fields are also kept for shown_held, once per
// process.
void add_model_repr(py::handle cls, std::vector<ShownField> fields);

}  // namespace tovarin::bind
