// Objects show what they hold in the manner of scikit-learn's estimators:
// CoreModel(finetuning_mode=0, trained=True, variables=['x']),
// Linearizer(columns=2, positions=7).
#pragma once
#include "bind/pch.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// One field of the text: its name and how it is read from an instance. A
// reader that returns an empty object (py::object()) leaves the field out.
struct ShownField {
    std::string name;
    std::function<py::object(py::handle self)> read;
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
// A core surrogate model's state, read through the instance attribute that
// holds it (nothing for the core model itself): trained= once its inner
// model has a network, variables= its decision-variable names once known.
ShownField shown_core_trained(const char* core_attribute = nullptr);
ShownField shown_core_variables(const char* core_attribute = nullptr);

// Gives cls a __repr__: the class name (a class called just Model shows its
// module's name, so the core model reads CoreModel), then name=value for
// each field, values as reprlib shortens them. A field that cannot be read
// is left out: showing an object never raises. Its docstring names the
// class's own fields.
void add_model_repr(py::handle cls, std::vector<ShownField> fields);

}  // namespace tovarin::bind
