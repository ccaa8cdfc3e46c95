// ProposalNet, the proposal model: each file attaches one group of its
// methods, in the order of the class.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::proposal {
namespace py = pybind11;

void define_construction(py::handle cls, const bind::ModuleGlobals& g);
void define_model_text(py::handle cls, const bind::ModuleGlobals& g);
void define_training(py::handle cls, const bind::ModuleGlobals& g);
void define_binary_data(py::handle cls, const bind::ModuleGlobals& g);
void define_prediction(py::handle cls, const bind::ModuleGlobals& g);

// The attribute that holds the network.
inline constexpr const char* kNetwork = "_ProposalNet__model";

// What the methods read of the full dataset linearizer: its three lists
// themselves, one entry per flat solution element.
struct ElementLists {
    py::object mins;
    py::object maxs;
    py::object types;
};

// get_minimum_bounds_empirical, get_maximum_bounds_empirical and
// get_variable_types, once each, in this order.
ElementLists read_element_lists(py::handle linearizer);

// The positions of the binary elements (type code == 0 by Python equality:
// 0.0 and numpy zeros count) and of all others, both ascending.
struct TypeSplit {
    py::list binary;
    py::list others;
};
TypeSplit split_by_type(py::handle types);

}  // namespace tovarin::proposal
