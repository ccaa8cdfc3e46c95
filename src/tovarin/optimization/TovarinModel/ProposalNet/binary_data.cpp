// ProposalNet.create_binary_dataset: one bit per solution element, the
// index of the candidate nearer the true value; the clause-weight model
// learns from these bits when not every element is binary.
#include "bind/python/classes.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

// The bits of one set (training or validation), made by the network as
// the call found it, over the bounds and binary positions read once.
struct BitMaker {
    const ModuleGlobals& g;
    py::object net;
    py::object device;
    py::object output_dim;
    std::int64_t batch_size;
    const ElementLists& lists;
    const py::list& binary;

    py::object tensor(py::handle values) const {
        py::object torch = g["torch"];
        return torch.attr("tensor")(values, py::arg("dtype") = torch.attr("float32"), py::arg("device") = device);
    }

    // The float32 bounds of the scaled space on the device. A zero range
    // divides by 1, as in training.
    std::pair<py::object, py::object> scale() const {
        py::object mins = tensor(lists.mins);
        py::object ranges = tensor(lists.maxs) - mins;
        return {mins, ranges.attr("masked_fill")(ranges.attr("eq")(0), 1.0)};
    }

    // Targets in the scaled space, over the whole set at once (element by
    // element the same as chunk by chunk).
    static py::object targets(py::handle X, const std::pair<py::object, py::object>& scale) {
        const auto& [mins, divisors] = scale;
        py::object ratio = (py::reinterpret_borrow<py::object>(X) - mins) / divisors;
        return (ratio * py::float_(2.0) - py::float_(1.0)).attr("clamp")(-1.0, 1.0).attr("unsqueeze")(-1);
    }

    // Candidates beyond the scale keep their distance: outputs are compared
    // unclamped. The bit is argmin over the two squared errors (equal
    // errors give 0, a NaN counts as the smallest), written as comparisons:
    // argmin over a dimension of two is a slow reduction. A missing element
    // gives 0.
    py::object chunk_bits(py::handle P, py::handle target, py::handle mask) const {
        py::object candidates = net(P).attr("reshape")(-1, output_dim, 2);
        py::object squared = (candidates - py::reinterpret_borrow<py::object>(target)).attr("pow")(2);
        py::object first = squared.attr("select")(2, 0), second = squared.attr("select")(2, 1);
        py::object first_kept = first.attr("le")(second).attr("logical_or_")(first.attr("isnan")());
        return (first_kept.attr("logical_not_")().attr("float")() * mask).attr("cpu")();
    }

    py::object operator()(py::handle P_list, py::handle X_list, py::handle M_list) const {
        py::object P = tensor(P_list), X = tensor(X_list), M = tensor(M_list);
        const auto bounds = scale();
        const std::int64_t rows = as_int64(P.attr("shape")[py::int_(0)]);
        if (rows == 0) {
            py::object np = g["np"];
            return np.attr("zeros")(py::make_tuple(0, output_dim), np.attr("float32"));
        }
        return with_context(g["torch"].attr("no_grad")(), [&] {
            py::object target = targets(X, bounds);
            py::list chunks;
            for (std::int64_t start = 0; start < rows; start += batch_size) {
                py::slice part(start, start + batch_size, 1);
                chunks.append(chunk_bits(P[part], target[part], M[part]));
            }
            py::object bits = g["torch"].attr("cat")(chunks, py::arg("dim") = 0);
            // A binary element carries its own value, whatever the network says.
            if (!binary.empty()) {
                py::tuple columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()), binary);
                bits[columns] = (X[columns] * M[columns]).attr("cpu")();
            }
            return bits.attr("numpy")();
        });
    }
};

py::object create_binary_dataset(py::handle self, const ModuleGlobals& g, py::handle P_train, py::handle X_train,
                                 py::handle M_train, py::handle P_val, py::handle X_val, py::handle M_val,
                                 py::handle linearizer) {
    py::object net = self.attr(kNetwork);
    g.check(!net.is_none(), "model must not be None");
    const ElementLists lists = read_element_lists(linearizer);
    const TypeSplit split = split_by_type(lists.types);
    const BitMaker make_bits{g, net, self.attr("device"), self.attr("output_dim"),
                             as_int64(py::int_(self.attr("batchSize"))), lists, split.binary};
    // Evaluation mode: a row's bits must not depend on its chunk neighbours,
    // agree with predict, and leave the running statistics alone.
    py::object was_training = net.attr("training");
    net.attr("eval")();
    try {
        py::object train_bits = make_bits(P_train, X_train, M_train);
        py::object val_bits = make_bits(P_val, X_val, M_val);
        net.attr("train")(was_training);
        return py::make_tuple(train_bits, val_bits);
    } catch (...) {
        net.attr("train")(was_training);
        throw;
    }
}

}  // namespace

void define_binary_data(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "create_binary_dataset",
        [g](py::object self, py::object P_lin_train, py::object X_lin_train, py::object X_mask_train,
            py::object P_lin_val, py::object X_lin_val, py::object X_mask_val, py::object dataset_linearizer_full) {
            return create_binary_dataset(self, g, P_lin_train, X_lin_train, X_mask_train, P_lin_val, X_lin_val,
                                         X_mask_val, dataset_linearizer_full);
        },
        py::arg("P_lin_train"), py::arg("X_lin_train"), py::arg("X_mask_train"), py::arg("P_lin_val"),
        py::arg("X_lin_val"), py::arg("X_mask_val"), py::arg("dataset_linearizer_full"),
        "Turns solutions into one bit per element: which of the two learned candidates it is nearer to.\n\n"
        "The bits train the clause-weight model.\n\n"
        "Args:\n"
        "    P_lin_train (numpy.ndarray): 2-D, the training instance rows.\n"
        "    X_lin_train (numpy.ndarray): 2-D, the training solutions.\n"
        "    X_mask_train (numpy.ndarray): 2-D, their masks.\n"
        "    P_lin_val (numpy.ndarray): 2-D, the validation instance rows.\n"
        "    X_lin_val (numpy.ndarray): 2-D, the validation solutions.\n"
        "    X_mask_val (numpy.ndarray): 2-D, their masks.\n"
        "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the element types and\n"
        "        bounds.\n\n"
        "Returns:\n"
        "    tuple[numpy.ndarray, numpy.ndarray]: (train_bits, val_bits), the binary training and validation solution\n"
        "        rows (numpy.ndarray).\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
}

}  // namespace tovarin::proposal
