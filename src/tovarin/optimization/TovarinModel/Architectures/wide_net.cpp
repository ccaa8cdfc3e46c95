// Net_FF_binary_large: the clause network with several output heads, each
// reading an equal column slice of the last hidden layer.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "core/head_plan.hpp"
#include "tovarin/optimization/TovarinModel/Architectures/parts.hpp"

#include <limits>

namespace tovarin::architectures {
namespace {
using bind::cat;

constexpr ClauseNetTexts kWideNetTexts{
    "When using a custom model nHiddens must be an integer representing the size of the last hidden layer (dense "
    "layer) of your custom neural module.",
    "Internal error 2 in Architectures: "};

// The type is tested first, so the comparison is not tried on something like a string, where
// Python would raise its own TypeError instead of the intended message.
bool is_kernel_count(py::handle h) { return bind::is_integer(h) && bind::compare(h, py::int_(1), Py_GE); }

// The last argument of plan_heads is true only for the standard stack, whose width may still be
// changed because its layers are not built yet. A custom module's width is fixed by the user.
core::HeadPlan plan(py::handle width, py::handle numKernels, py::handle numClauses, bool custom) {
    // A kernel count beyond 64 bits exceeds any width and is lowered anyway.
    std::int64_t kernels = bind::fitting_int64(numKernels).value_or(std::numeric_limits<std::int64_t>::max());
    return core::plan_heads(bind::as_int64(width), kernels, bind::as_int64(numClauses), !custom);
}

// A custom module's width stays as given, so the heads' slices fit only
// when the effective kernel count divides it.
void check_custom_width(const ModuleGlobals& g, py::handle width, const core::HeadPlan& heads) {
    // The effective count is used, not the one asked for. Width 130 with 5 kernels passes with 26
    // columns per head, while 128 fails because 128 modulo 5 is 3. Width 40 with 8 kernels is
    // tested against ceil(40 / 10) = 4 and passes.
    g.check(heads.width_divides,
            cat("nHiddens (", width, ") must be divisible by the effective number of kernels (", py::int_(heads.kernels),
                "), the smaller of numKernels and ceil(nHiddens / 10)."));
}

// Raises the caller's last width in place, then builds the hidden stack.
void build_standard_hidden(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim,
                           const core::HeadPlan& heads) {
    // This writes into the caller's own list, so the caller sees the new width and the object must
    // allow item assignment. It has to come before append_hidden_layers, which sizes the last
    // Linear and BatchNorm1d from the same entry.
    nHiddens[py::int_(-1)] = py::int_(heads.width);
    py::object previous = append_hidden_layers(g, self, nHiddens, input_dim);
    py::object last = nHiddens[py::int_(-1)];
    // Compares the list's last entry with the width the stack really ended on. The heads are cut
    // from the planned width, so a difference here would make their slices miss the hidden layer's
    // columns.
    g.check(bind::compare(last, previous, Py_EQ), cat("Internal error 3 in Architectures: ", last, ", ", previous));
}

// The order matters: start_clause_net prepares the torch base and checks the widths and clause
// count, the kernel count is checked next, and only then is the plan made. The hidden stack
// follows the plan because the plan decides its last width, and the heads come last.
void init(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim, py::handle numClauses,
          py::handle numKernels, py::handle custom_neural_module) {
    bool custom = start_clause_net(g, self, nHiddens, input_dim, numClauses, custom_neural_module, kWideNetTexts);
    g.check(is_kernel_count(numKernels), "numKernels must be an integer >= 1.");
    add_module_lists(g, self, {"layers", "bns", "outputLayers"});
    // A custom nHiddens is already the width, whereas a standard one is a list whose last entry
    // counts.
    py::object width = custom ? py::reinterpret_borrow<py::object>(nHiddens) : nHiddens[py::int_(-1)];
    core::HeadPlan heads = plan(width, numKernels, numClauses, custom);
    if (custom)
        check_custom_width(g, width, heads);
    else
        build_standard_hidden(g, self, nHiddens, input_dim, heads);
    py::object linear = g["nn"].attr("Linear"), output_layers = self.attr("outputLayers");
    // Every head reads kernel_size1 columns, but the output sizes may differ from head to head.
    // Together they must add up to numClauses, which forward tests on each call.
    for (std::int64_t size : heads.heads) output_layers.attr("append")(linear(heads.kernel_size1, size));
    py::setattr(self, "kernelSize1", py::int_(heads.kernel_size1));
    // Stores the number of heads built, which can be lower than the numKernels argument. The loop
    // in forward relies on this attribute to index outputLayers, so it must match that list's
    // length.
    py::setattr(self, "numKernels", py::int_(heads.heads.size()));
}

// Cuts the hidden result into side by side column blocks, one for each head, and joins the heads'
// outputs in the same order. With kernelSize1 26 and 5 heads, head 0 reads columns 0 to 25, head 1
// reads 26 to 51 and head 4 reads 104 to 129.
py::object wide_net_forward(const ModuleGlobals& g, py::handle self, py::object x) {
    x = run_clause_hidden_part(g, self, std::move(x));
    std::int64_t columns = bind::as_int64(self.attr("kernelSize1"));
    std::int64_t heads = bind::as_int64(self.attr("numKernels"));
    py::object output_layers = self.attr("outputLayers");
    py::list outputs;
    for (std::int64_t i = 0; i < heads; ++i) {
        // The tuple is the Python index x[:, i * columns : (i + 1) * columns]: all rows, and an
        // end column that is not included.
        py::tuple slice = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                         py::slice(py::int_(i * columns), py::int_((i + 1) * columns), py::none()));
        outputs.append(output_layers[py::int_(i)](x[slice]));
    }
    py::object torch = g["torch"];
    // Joining along dimension 1 keeps one row per instance and places the heads' columns next to
    // each other, so a clause's position depends on the head order.
    py::object y = torch.attr("cat")(outputs, py::arg("dim") = 1);
    // A torch shape is a tuple subclass, so it can be compared directly with (rows, numClauses).
    // The row count is taken from the hidden result, not from the original input.
    py::object expected = py::make_tuple(x.attr("shape")[py::int_(0)], self.attr("numClauses"));
    py::object shape = y.attr("shape");
    g.check(bind::compare(shape, expected, Py_EQ), cat("Internal error 4 in Architectures: ", shape, ", ", expected));
    // Applied once to the joined tensor. Sigmoid works element by element, so this equals applying
    // it to each head.
    return torch.attr("sigmoid")(y);
}

}  // namespace

void define_wide_clause_net(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_module_class(m, g, "Net_FF_binary_large");
    cls.attr("__doc__") =
        "The wide clause network: numKernels output heads over one hidden stack.\n\n"
        "Each head reads its own slice of the last hidden layer and gives its share of the clause weights.\n\n"
        "Args:\n"
        "    nHiddens (list or int): as for Net_FF_binary.\n"
        "    input_dim (int): the width of an instance row, > 0.\n"
        "    numClauses (int): the number of clauses, > 0.\n"
        "    numKernels (int): the number of output heads asked for, > 0.\n"
        "    custom_neural_module (tuple): as for Net_FF_binary.";
    // The method edits nHiddens in the standard case, so a caller that needs its original widths
    // must pass a copy.
    bind::add_method(
        cls, "__init__",
        [g](py::object self, py::object nHiddens, py::object input_dim, py::object numClauses, py::object numKernels,
            py::object custom_neural_module) {
            init(g, self, nHiddens, input_dim, numClauses, numKernels, custom_neural_module);
        },
        py::arg("nHiddens"), py::arg("input_dim"), py::arg("numClauses"), py::arg("numKernels"),
        py::arg("custom_neural_module"),
        "Builds the hidden stack and the output heads.\n\n"
        "Without a custom module the last hidden width is raised in place, in nHiddens itself, to a multiple of\n"
        "the effective kernel count.\n\n"
        "Args:\n"
        "    nHiddens (list or int): as for Net_FF_binary.\n"
        "    input_dim (int): the width of an instance row, > 0.\n"
        "    numClauses (int): the number of clauses, > 0.\n"
        "    numKernels (int): the number of output heads asked for, > 0; fewer than ten columns per head lower\n"
        "        it to ceil(width / 10).\n"
        "    custom_neural_module (tuple): as for Net_FF_binary.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
    bind::add_method(cls, "forward", [g](py::object self, py::object x) { return wide_net_forward(g, self, std::move(x)); },
                     py::arg("x"),
                     "One clause weight per clause for each instance row, the heads' shares side by side.\n\n"
                     "Args:\n"
                     "    x (torch.Tensor): float32, batch x input_dim, on the network's device.\n\n"
                     "Returns:\n"
                     "    torch.Tensor: float32, batch x numClauses, with values in (0, 1).");
}

}  // namespace tovarin::architectures
