// The prediction steps that the clause-weight models share: the network's
// clause weights for rows of problem vectors, and the checks of the arrays a
// valuation takes.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// The network moved to device and put in eval mode; p_lin copied by
// np.array, a 1-D vector taken as one row; a float32 tensor of it on
// device; under torch.no_grad(), net(rows).detach().cpu().numpy().flatten().
// Torch and numpy are the module's own.
py::object network_weights(const ModuleGlobals& g, py::handle network, py::handle device, py::handle p_lin);

// The six checks of get_value through the module's assert_error, in order:
// p_lin, x_lin and x_mask numpy arrays, then p_lin 2-D, x_lin and x_mask 1-D.
// The first three of them: p_lin, x_lin and x_mask numpy arrays.
void check_valuation_types(const ModuleGlobals& g, py::handle p_lin, py::handle x_lin, py::handle x_mask);
void check_valuation_arrays(const ModuleGlobals& g, py::handle p_lin, py::handle x_lin, py::handle x_mask);

}  // namespace tovarin::bind
