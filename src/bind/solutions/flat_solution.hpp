// Solution dicts rebuilt from flat values: one run of positions per declared
// variable of a decision-variable registry, in registration order. The one
// builder behind DecisionVars.delinearize and the searches' trial dicts.
#pragma once
#include "bind/pch.hpp"

#include <functional>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// One registry entry (name, type code, shape, minimum, maximum).
struct VarEntry {
    py::object name, vtype, shape, vmin, vmax;
    long code;
};

// The entries of registry.vars, each unpacked into its five items.
std::vector<VarEntry> read_entries(py::handle registry);
// An int shape is its own count; a tuple shape counts the product.
Py_ssize_t element_count(py::handle shape);

// A declared variable's run of flat positions.
struct FlatRun {
    py::object name, shape;
    Py_ssize_t count;
    // An int shape of one element: the bare value, no array.
    bool bare;
};
std::vector<FlatRun> flat_runs(const std::vector<VarEntry>& entries);

// Where the values of the runs come from.
struct FlatSource {
    // The value at one position (for a bare run).
    std::function<py::object(Py_ssize_t position)> element;
    // A 1-D array of count positions from start, as np.asarray makes it.
    std::function<py::object(Py_ssize_t start, Py_ssize_t count)> run;
};

// {name: value}: the bare value for an int shape of one element, the run's
// array for another int shape, that array reshaped to a tuple shape. length
// is the number of flat values: ValueError "Not enough values in x_lin" or
// "Too many values in x_lin" when it does not match the runs.
py::dict flat_solution(const std::vector<FlatRun>& runs, Py_ssize_t length, const FlatSource& source);

}  // namespace tovarin::bind
