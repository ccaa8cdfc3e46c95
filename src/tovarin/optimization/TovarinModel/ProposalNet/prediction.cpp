// ProposalNet.predict: the two candidates of every solution element of one
// instance in the element's own units; row j, column b is what bit b of
// element j stands for.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/python/text.hpp"
#include "bind/store/staging.hpp"
#include "core/proposal_values.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

#include <vector>

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

using core::CandidateRule;

// The network's outputs for p_lin, limited to the scale, as an
// output_dim x 2 float32 array in host memory.
py::object scaled_candidates(py::handle self, const ModuleGlobals& g, py::handle net, py::handle p_lin) {
    py::object torch = g["torch"];
    // No gradients are recorded inside this block, which also lets the result become a numpy array
    // at the end; torch refuses that for a tensor that requires gradients.
    return with_context(torch.attr("no_grad")(), [&] {
        py::object p = torch.attr("tensor")(p_lin, py::arg("dtype") = torch.attr("float32"),
                                            py::arg("device") = self.attr("device"));
        // The network works on batches, so the single instance becomes a batch of one row and that
        // dimension is removed again afterwards.
        py::object outputs = net(p.attr("unsqueeze")(0)).attr("squeeze")(0);
        // Training targets are clipped to -1..1, so outputs beyond that range have no counterpart
        // there. The reshape pairs outputs as batch_loss does: with output_dim 3, the six outputs
        // become rows (0, 1), (2, 3) and (4, 5).
        py::object limited = torch.attr("clamp")(outputs, -1.0, 1.0).attr("reshape")(self.attr("output_dim"), 2);
        return limited.attr("cpu")().attr("numpy")();
    });
}

[[noreturn]] void out_of_bounds(std::size_t index, std::size_t size) {
    raise(PyExc_IndexError,
          cat("index ", py::int_(index), " is out of bounds for axis 0 with size ", py::int_(size)));
}

// One rule per element by Python equality of its type code: 0 binary, 1 and
// 3 whole numbers, anything else as de-normalised.
std::vector<CandidateRule> rules_of(py::handle types, std::size_t elements) {
    // Elements beyond the end of a short type list keep this continuous rule.
    std::vector<CandidateRule> rules(elements, CandidateRule::continuous);
    std::size_t j = 0;
    for (py::handle code : py::iter(types)) {
        CandidateRule rule = CandidateRule::continuous;
        if (compare(code, py::int_(0), Py_EQ))
            rule = CandidateRule::binary;
        else if (compare(code, py::int_(1), Py_EQ) || compare(code, py::int_(3), Py_EQ))
            rule = CandidateRule::whole;
        // Surplus codes matter only if they ask for a rule other than continuous. With two
        // elements, codes 0, 1, 2 are accepted, while 0, 1, 3 raise an IndexError for index 2 and
        // size 2.
        if (j < elements)
            rules[j] = rule;
        else if (rule != CandidateRule::continuous)
            out_of_bounds(j, elements);
        ++j;
    }
    return rules;
}

// A flat float32 array with an entry for each element.
ContiguousArray<float> per_element(py::handle values, std::size_t elements) {
    ContiguousArray<float> a = ContiguousArray<float>::ensure(values);
    if (!a) throw py::error_already_set();
    if (a.ndim() != 1) raise(PyExc_ValueError, cat("bounds must be flat, but got shape ", a.attr("shape")));
    // The kernel gets bare pointers, so a short array must stop here; a longer one is accepted and
    // its tail is ignored. Three bounds for five elements report index 3, the first one missing.
    if (static_cast<std::size_t>(a.shape(0)) < elements) out_of_bounds(a.shape(0), a.shape(0));
    return a;
}

// Training scaled every solution value x to (x - min) / range * 2 - 1, so with bounds 10 and 20
// the value 17.5 became 0.5. The network's outputs live in that space, and the linearizer's bounds
// are needed to lead them back. It should therefore describe the same elements, in the same order,
// as the one used in training.
py::object predict(py::handle self, const ModuleGlobals& g, py::handle p_lin, py::handle linearizer) {
    py::object net = self.attr(kNetwork);
    // Checked before the length, because input_dim is still -1 on an untrained model and the
    // length message would mislead.
    g.check(!net.is_none(), "model must not be None");
    py::int_ length(py::len(p_lin));
    py::object input_dim = self.attr("input_dim");
    g.check(compare(length, input_dim, Py_EQ), cat("p_lin has wrong length (", length, " vs. ", input_dim, ")"));
    // Evaluation mode stays on: the running statistics serve every later use.
    net.attr("eval")();
    ContiguousArray<float> scaled = ContiguousArray<float>::ensure(scaled_candidates(self, g, net, p_lin));
    if (!scaled) throw py::error_already_set();

    const ElementLists lists = read_element_lists(linearizer);
    py::object np = g["np"];
    py::object mins = np.attr("asarray")(lists.mins, py::arg("dtype") = np.attr("float32"));
    py::object maxs = np.attr("asarray")(lists.maxs, py::arg("dtype") = np.attr("float32"));
    // Subtracted in float32, as make_scale does, so the span matches the range that scaled the
    // targets, before its replacement of zero ranges by 1.
    py::object ranges = maxs - mins;
    // The row count of the network's output, not the length of the linearizer's lists, sets how
    // many elements are handled from here on.
    const auto elements = static_cast<std::size_t>(scaled.shape(0));
    const std::vector<CandidateRule> rules = rules_of(lists.types, elements);
    ContiguousArray<float> low = per_element(mins, elements), high = per_element(maxs, elements);
    ContiguousArray<float> span = per_element(ranges, elements);

    ContiguousArray<float> values({scaled.shape(0), py::ssize_t(2)});
    // Only one element count is passed for all the arrays. rules_of sizes its result to that count
    // and per_element refuses shorter bounds, which keeps the reads in range.
    core::candidate_values(scaled.data(), scaled.shape(0), low.data(), high.data(), span.data(), rules.data(),
                           values.mutable_data());
    return std::move(values);
}

}  // namespace

void define_prediction(py::handle cls, const ModuleGlobals& g) {
    // As in the constructor, g is captured by value so that it outlives the module's initialiser.
    add_method(
        cls, "predict",
        [g](py::object self, py::object p_lin, py::object dataset_linearizer_full) {
            return predict(consistent_view(self), g, p_lin, dataset_linearizer_full);
        },
        py::arg("p_lin"), py::arg("dataset_linearizer_full"),
        "The two candidate values of every solution element for one instance.\n\n"
        "Args:\n"
        "    p_lin (numpy.ndarray): the instance row.\n"
        "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the element types and\n"
        "        bounds.\n\n"
        "Returns:\n"
        "    numpy.ndarray: float32, one row of two candidates per element, rounded and clipped to each element's\n"
        "        type and bounds.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, without a network or for a p_lin of the\n"
        "        wrong length.");
}

}  // namespace tovarin::proposal
