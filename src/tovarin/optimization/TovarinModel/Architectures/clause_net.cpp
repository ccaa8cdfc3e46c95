// Net_FF_binary: an instance row to one sigmoid weight per clause.
#include "bind/python/classes.hpp"
#include "tovarin/optimization/TovarinModel/Architectures/parts.hpp"

namespace tovarin::architectures {
namespace {

// Builds and runs a network that maps each instance row to one sigmoid output per clause.
// Construction either appends hidden layers or relies on a custom module, then adds a linear
// output layer whose input width depends on that choice. The forward pass sends the rows through
// the hidden part, then through the output layer and the sigmoid. The shared helpers do the
// argument and hidden-layer work; only the texts, the output layer and the order of steps are set
// here.
constexpr ClauseNetTexts kClauseNetTexts{
    "When using a custom model nHiddens must be an int representing the size of the last hidden layer (dense "
    "layer) of your custom neural module.",
    "Internal error 1 in Architectures: "};

void init(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim, py::handle numClauses,
          py::handle custom_neural_module) {
    bool custom = start_clause_net(g, self, nHiddens, input_dim, numClauses, custom_neural_module, kClauseNetTexts);
    // Runs before the branch, so a network with a custom module gets the two lists as well.
    add_module_lists(g, self, {"layers", "bns"});
    // A starting value only: one of the two branches below replaces it before the output layer is
    // made.
    py::object previous = py::reinterpret_borrow<py::object>(input_dim);
    if (!custom) previous = append_hidden_layers(g, self, nHiddens, input_dim);
    // Seeds after the hidden layers are appended and before the output layer and the
    // reinitialisation, so numpy draws in those later steps start from a state fixed by
    // numClauses. The generator is global, so numpy draws elsewhere in the process are affected
    // too.
    bind::seed_numpy_for_clauses(g, numClauses);
    // Here nHiddens is a single int, the custom module's output width: with nHiddens 32 and
    // numClauses 10 the output layer is Linear(32, 10).
    if (custom) previous = py::reinterpret_borrow<py::object>(nHiddens);
    py::setattr(self, "output_layer", g["nn"].attr("Linear")(previous, numClauses));
    reinitialise_hidden_weights(g, self);
}

py::object clause_net_forward(const ModuleGlobals& g, py::handle self, py::object x) {
    x = run_clause_hidden_part(g, self, std::move(x));
    // The sigmoid works on each element by itself, so the weights of a row need not sum to 1; an
    // output of 0 becomes 0.5. The layer is called as an object, which lets its own torch hooks
    // run.
    return g["torch"].attr("sigmoid")(self.attr("output_layer")(x));
}

}  // namespace

void define_clause_net(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_module_class(m, g, "Net_FF_binary");
    cls.attr("__doc__") =
        "The clause network: a torch.nn.Module from an instance row to one weight in (0, 1) per clause.\n\n"
        "Seeds numpy's global generator from numClauses.\n\n"
        "Args:\n"
        "    nHiddens (list or int): 1 to 8 ints > 0, the hidden widths; with a custom module one int, that\n"
        "        module's output width.\n"
        "    input_dim (int): the width of an instance row, > 0.\n"
        "    numClauses (int): the number of clauses, > 0.\n"
        "    custom_neural_module (tuple): a pair (module, use); with use true, the torch module is the hidden\n"
        "        part.";
    // The lambda keeps its own copy of g, because the class lives on after define_clause_net
    // returns.
    bind::add_method(
        cls, "__init__",
        [g](py::object self, py::object nHiddens, py::object input_dim, py::object numClauses,
            py::object custom_neural_module) { init(g, self, nHiddens, input_dim, numClauses, custom_neural_module); },
        py::arg("nHiddens"), py::arg("input_dim"), py::arg("numClauses"), py::arg("custom_neural_module"),
        "Builds the layers and seeds numpy's global generator from numClauses.\n\n"
        "Args:\n"
        "    nHiddens (list or int): 1 to 8 ints > 0, the hidden widths; with a custom module one int, that\n"
        "        module's output width.\n"
        "    input_dim (int): the width of an instance row, > 0.\n"
        "    numClauses (int): the number of clauses, > 0.\n"
        "    custom_neural_module (tuple): a pair (module, use); with use true, the torch module is the hidden\n"
        "        part.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
    bind::add_method(cls, "forward", [g](py::object self, py::object x) { return clause_net_forward(g, self, std::move(x)); },
                     py::arg("x"),
                     "One clause weight per clause for each instance row.\n\n"
                     "Call the network object, not forward, so that torch's hooks run.\n\n"
                     "Args:\n"
                     "    x (torch.Tensor): float32, batch x input_dim, on the network's device.\n\n"
                     "Returns:\n"
                     "    torch.Tensor: float32, batch x numClauses, with values in (0, 1).");
}

}  // namespace tovarin::architectures
