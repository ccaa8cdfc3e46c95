// Proposal_Net: an unchecked regression network with raw outputs.
#include "bind/python/classes.hpp"
#include "tovarin/optimization/TovarinModel/Architectures/parts.hpp"

namespace tovarin::architectures {
namespace {

// The class text and the __init__ text below both quote this number, so a new seed has to be
// written there as well.
constexpr long kNumpySeed = 42;

// Module.__init__ runs first because torch refuses submodules on an object that has not been
// through it. The two lists must exist before append_hidden_layers fills them. With nHiddens [64,
// 32], input_dim 10 and output_dim 6 the result is Linear(10, 64), Linear(64, 32) and the output
// Linear(32, 6).
void init(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim, py::handle output_dim) {
    g["nn"].attr("Module").attr("__init__")(self);
    add_module_lists(g, self, {"layers", "bns"});
    // The seed goes into numpy's global generator, so building this network also resets the random
    // sequence that the rest of the process draws from numpy.
    seed_numpy(g, py::int_(kNumpySeed));
    // For an empty nHiddens this is input_dim itself, and the output layer then reads the instance
    // row directly.
    py::object previous = append_hidden_layers(g, self, nHiddens, input_dim);
    py::setattr(self, "output_layer", g["nn"].attr("Linear")(previous, output_dim));
    reinitialise_hidden_weights(g, self);
}

// Nothing follows the output layer, so the values are unbounded, unlike the sigmoid outputs of the
// wide clause network.
py::object proposal_net_forward(const ModuleGlobals& g, py::handle self, py::object x) {
    return self.attr("output_layer")(run_hidden_stack(g, self, std::move(x)));
}

}  // namespace

void define_proposal_net(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_module_class(m, g, "Proposal_Net");
    cls.attr("__doc__") =
        "The proposal network: a torch.nn.Module from an instance row to two candidate values per solution element.\n\n"
        "Seeds numpy's global generator with 42.\n\n"
        "Args:\n"
        "    nHiddens (list): the hidden widths.\n"
        "    input_dim (int): the width of an instance row.\n"
        "    output_dim (int): twice the solution width.";
    // The lambda holds its own copy of g, because the reference passed in need not outlive this
    // call while the method does.
    bind::add_method(
        cls, "__init__",
        [g](py::object self, py::object nHiddens, py::object input_dim, py::object output_dim) {
            init(g, self, nHiddens, input_dim, output_dim);
        },
        py::arg("nHiddens"), py::arg("input_dim"), py::arg("output_dim"),
        "Builds the layers after seeding numpy's global generator with 42.\n\n"
        "Args:\n"
        "    nHiddens (list): the hidden widths.\n"
        "    input_dim (int): the width of an instance row.\n"
        "    output_dim (int): twice the solution width.");
    bind::add_method(cls, "forward", [g](py::object self, py::object x) { return proposal_net_forward(g, self, std::move(x)); },
                     py::arg("x"),
                     "Two candidate values per solution element for each instance row.\n\n"
                     "Args:\n"
                     "    x (torch.Tensor): float32, batch x input_dim, on the network's device.\n\n"
                     "Returns:\n"
                     "    torch.Tensor: float32, batch x output_dim.");
}

}  // namespace tovarin::architectures
