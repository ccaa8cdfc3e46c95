/*
 * Turns problem vectors into a flat numpy array of network outputs and checks the arrays of a
 * valuation. Both parts work through the calling module's globals, which supply torch, numpy and
 * the error reporting.
 */
#include "bind/learn/clause_weights.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/python/text.hpp"

namespace tovarin::bind {

py::object network_weights(const ModuleGlobals& g, py::handle network, py::handle device, py::handle p_lin) {
    py::object torch = g["torch"];
    network.attr("to")(device);
    network.attr("eval")();
    py::object rows = g["np"].attr("array")(p_lin);
    // The network is fed a batch, so a vector of shape (5,) becomes (1, 5).
    if (compare(rows.attr("ndim"), py::int_(1), Py_EQ)) rows = rows.attr("reshape")(1, rows.attr("shape")[py::int_(0)]);
    py::object inputs =
        torch.attr("tensor")(rows, py::arg("dtype") = torch.attr("float32"), py::arg("device") = device);
    // The result is flat whatever the number of rows: an output of shape (3, 4) comes back as 12
    // values, row after row.
    return with_context(torch.attr("no_grad")(), [&]() -> py::object {
        return network(inputs).attr("detach")().attr("cpu")().attr("numpy")().attr("flatten")();
    });
}

void check_valuation_types(const ModuleGlobals& g, py::handle p_lin, py::handle x_lin, py::handle x_mask) {
    require(g, p_lin, "p_lin", kind::ndarray);
    require(g, x_lin, "x_lin", kind::ndarray);
    require(g, x_mask, "x_mask", kind::ndarray);
}

void check_valuation_arrays(const ModuleGlobals& g, py::handle p_lin, py::handle x_lin, py::handle x_mask) {
    // The types come first because the checks below read ndim, which a list, say, does not have.
    check_valuation_types(g, p_lin, x_lin, x_mask);
    g.check(compare(p_lin.attr("ndim"), py::int_(2), Py_EQ),
            cat("'p_lin' must have 2 dimension, but got ", p_lin.attr("ndim")));
    g.check(compare(x_lin.attr("ndim"), py::int_(1), Py_EQ),
            cat("'x_lin' must have 1 dimension, but got ", x_lin.attr("ndim")));
    g.check(compare(x_mask.attr("ndim"), py::int_(1), Py_EQ),
            cat("'x_mask' must have 1 dimension, but got ", x_mask.attr("ndim")));
}

}  // namespace tovarin::bind
