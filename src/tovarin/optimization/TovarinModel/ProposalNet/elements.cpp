// What the proposal model reads of the full dataset linearizer.
#include "bind/python/checks.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

namespace tovarin::proposal {
using namespace tovarin::bind;

// Asks the linearizer for its per-element lists and sorts element positions by type code, so that
// training can mask the binary columns and check the ranges of the others.
ElementLists read_element_lists(py::handle linearizer) {
    ElementLists lists;
    lists.mins = linearizer.attr("get_minimum_bounds_empirical")();
    lists.maxs = linearizer.attr("get_maximum_bounds_empirical")();
    lists.types = linearizer.attr("get_variable_types")();
    return lists;
}

TypeSplit split_by_type(py::handle types) {
    TypeSplit split;
    const py::int_ binary_code(0);
    std::size_t position = 0;
    // Codes 0, 2, 0 give binary [0, 2] and others [1].
    for (py::handle code : py::iter(types)) {
        (compare(code, binary_code, Py_EQ) ? split.binary : split.others).append(position);
        ++position;
    }
    return split;
}

}  // namespace tovarin::proposal
