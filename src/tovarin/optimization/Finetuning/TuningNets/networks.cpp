// Learnable (a ReLU perceptron from the problem vector to one weight per
// clause) and Constant (one learned weight vector that ignores its input).
// The attribute names and their order make the state-dict keys that model
// texts store.
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "bind/learn/torch_nets.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// Rejects 0 as well as wrong types. A zero count arises when solutions have fewer bits than k: for
// n = 1 and k = 2, clause_count gives 4 * 0 = 0.
void check_clause_count(const ModuleGlobals& g, py::handle numClauses) {
    g.check(is_positive_integer(numClauses), cat("Internal error 1 in Architectures: ", numClauses));
}

void init_learnable(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim,
                    py::handle numClauses) {
    py::object nn = g["nn"];
    // Must come before any layer is assigned: torch.nn.Module sets up its registries here and
    // raises an error if a submodule is set earlier.
    nn.attr("Module").attr("__init__")(self);
    py::setattr(self, "numClauses", numClauses);
    // Both checks run before the first Linear is made, so a bad width or count is reported in this
    // module's own words and not by torch.
    check_hidden_widths(g, nHiddens, input_dim);
    check_clause_count(g, numClauses);
    // A ModuleList registers the layers it holds, so their parameters reach the optimiser and the
    // state dict, under keys such as layers.0.weight. A plain Python list would hide them from
    // both.
    py::setattr(self, "layers", nn.attr("ModuleList")());
    py::object layers = self.attr("layers");
    py::object previous = py::reinterpret_borrow<py::object>(input_dim);
    // Each layer takes the width of the one before it as input. With input_dim 10, nHiddens [32,
    // 16] and 24 clauses, the chain is 10 to 32, 32 to 16, and then 16 to 24 in the output layer.
    // Without hidden widths the output layer would read the input directly.
    for (py::handle width : nHiddens) {
        layers.attr("append")(nn.attr("Linear")(previous, width));
        // Takes a reference of its own, because the loop's handle owns nothing and `previous` is
        // still needed after the loop ends.
        previous = py::reinterpret_borrow<py::object>(width);
    }
    // This resets numpy's global generator for the whole process, so other code drawing from it is
    // affected too. Linear draws its starting weights from torch's generator, which this seed does
    // not touch.
    seed_numpy_for_clauses(g, numClauses);
    py::setattr(self, "output_layer", nn.attr("Linear")(previous, numClauses));
    reinitialise_hidden_weights(g, self);
}

py::object learnable_forward(const ModuleGlobals& g, py::handle self, py::object x) {
    py::object relu = g["F"].attr("relu");
    // ReLU follows each hidden layer but not the output layer, so clause weights may be negative.
    // Rebinding x leaves the caller's tensor as it was.
    for (py::handle layer : self.attr("layers")) x = relu(layer(x));
    return self.attr("output_layer")(x);
}

// The layer is built before the count is checked, so a count torch cannot
// take as a width fails with torch's own error.
void init_constant(const ModuleGlobals& g, py::handle self, py::handle numClauses, py::handle device) {
    py::object nn = g["nn"];
    nn.attr("Module").attr("__init__")(self);
    py::setattr(self, "numClauses", numClauses);
    py::setattr(self, "device", device);
    // With one input fixed at 1.0, output j is weight[j] * 1.0 + bias[j]. Each clause weight is
    // thus the sum of two learned parameters, and the state dict holds both.
    py::setattr(self, "output_layer", nn.attr("Linear")(1, numClauses));
    check_clause_count(g, numClauses);
    seed_numpy_for_clauses(g, numClauses);
}

// The input only says a batch is due; the weights are the same for all.
py::object constant_forward(const ModuleGlobals& g, py::handle self) {
    // The list [1.0] makes a tensor of shape (1), so the result has shape (numClauses) with no
    // batch axis, unlike Learnable's batch x numClauses. Callers that accept both kinds have to
    // allow for that. self.device must name the device that holds the layer's parameters, or torch
    // refuses the product.
    py::object one = g["torch"].attr("tensor")(py::list(py::make_tuple(1.0)), py::arg("device") = self.attr("device"));
    return self.attr("output_layer")(one);
}

}  // namespace

void define_networks(py::module_& m, const ModuleGlobals& g) {
    py::object learnable = make_module_class(m, g, "Learnable");
    learnable.attr("__doc__") =
        "Clause weights that depend on the instance: a torch.nn.Module with ReLU hidden layers.\n\n"
        "It maps an instance row to one weight per clause. Seeds numpy's global generator from numClauses.\n\n"
        "Args:\n"
        "    nHiddens (list): the hidden widths, ints > 0.\n"
        "    input_dim (int): the width of an instance row.\n"
        "    numClauses (int): the number of clauses, > 0.";
    // Binding __init__ on the class replaces the one inherited from torch.nn.Module, which is why
    // init_learnable calls the base version itself.
    add_method(learnable, "__init__",
               [g](py::object self, py::object nHiddens, py::object input_dim, py::object numClauses) {
                   init_learnable(g, self, nHiddens, input_dim, numClauses);
               },
               py::arg("nHiddens"), py::arg("input_dim"), py::arg("numClauses"),
               "Builds the layers and seeds numpy's global generator from numClauses.\n\n"
               "Args:\n"
               "    nHiddens (list): the hidden widths, ints > 0.\n"
               "    input_dim (int): the width of an instance row.\n"
               "    numClauses (int): the number of clauses, > 0.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad width or clause count.");
    add_method(learnable, "forward", [g](py::object self, py::object x) { return learnable_forward(g, self, x); },
               py::arg("x"),
               "One weight per clause for each instance row.\n\n"
               "Args:\n"
               "    x (torch.Tensor): float32, batch x input_dim.\n\n"
               "Returns:\n"
               "    torch.Tensor: float32, batch x numClauses.");

    py::object constant = make_module_class(m, g, "Constant");
    constant.attr("__doc__") =
        "One learned clause-weight vector, the same for every instance (a torch.nn.Module).\n\n"
        "Seeds numpy's global generator from numClauses.\n\n"
        "Args:\n"
        "    numClauses (int): the number of clauses, > 0.\n"
        "    device (torch.device or str): the device of the weights.";
    // The argument order differs from Learnable's: the clause count comes first here and last
    // there. build_network passes them by position, so a change of order must be made in both
    // places.
    add_method(constant, "__init__",
               [g](py::object self, py::object numClauses, py::object device) {
                   init_constant(g, self, numClauses, device);
               },
               py::arg("numClauses"), py::arg("device"),
               "Builds the weight layer and seeds numpy's global generator from numClauses.\n\n"
               "Args:\n"
               "    numClauses (int): the number of clauses, > 0.\n"
               "    device (torch.device or str): the device of the weights.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a clause count that is not a\n"
               "        positive integer; torch's own error for a count it cannot take as a width.");
    // The parameter x is required but dropped, so both network kinds can be called with a single
    // argument.
    add_method(constant, "forward", [g](py::object self, py::object) { return constant_forward(g, self); },
               py::arg("x"),
               "The clause weights, whatever x is.\n\n"
               "Args:\n"
               "    x (object): ignored.\n\n"
               "Returns:\n"
               "    torch.Tensor: float32, numClauses weights, without a batch axis.");
}

}  // namespace tovarin::tuning
