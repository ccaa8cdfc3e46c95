// ProposalNet.create_binary_dataset: one bit per solution element, the
// index of the candidate nearer the true value; the clause-weight model
// learns from these bits when not every element is binary.
#include "bind/python/arrays.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "core/proposal_scaling.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

// The float32 bounds of the scaled space, on the model's device.
struct Bounds {
    py::object mins;
    py::object divisors;
};

// A set's solutions and masks as the kernel reads them in place: float32 or
// float64 numpy matrices of one shape, the columns to carry (the binary
// elements), and the bounds' float32 entries of every column.
struct PlainSet {
    py::array x;
    py::array mask;
    std::vector<std::ptrdiff_t> carried;
    py::array mins;
    py::array divisors;
};

// Calls visit with a value of float or double, the element type of a
// float32 or float64 array.
template <typename Visit>
void with_float_type(core::ElementKind kind, Visit&& visit) {
    if (kind == core::ElementKind::Float32)
        visit(float{});
    else
        visit(double{});
}

template <typename T>
core::StridedMatrix<T> rows_of(const py::array& a, std::int64_t start, std::int64_t count) {
    const auto* first = static_cast<const char*>(a.data()) + start * a.strides(0);
    return {first, count, a.shape(1), a.strides(0), a.strides(1)};
}

// A float32 or float64 matrix of exactly `rows` rows, read in place: the
// same values torch.tensor(values, dtype=torch.float32) would hold. A
// subclass (a masked array, a matrix) or any other dtype goes through torch.
std::optional<py::array> float_matrix(py::handle values, std::int64_t rows) {
    if (!is_exact_ndarray(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    const auto kind = element_kind(a);
    const bool is_float = kind == core::ElementKind::Float32 || kind == core::ElementKind::Float64;
    if (!is_float || a.ndim() != 2 || a.shape(0) != rows || !is_aligned(a)) return std::nullopt;
    return a;
}

// One float32 entry per column, in host memory.
std::optional<py::array> column_entries(py::handle tensor, py::ssize_t columns) {
    py::array a = tensor.attr("cpu")().attr("numpy")();
    if (a.ndim() != 1 || a.shape(0) != columns || element_kind(a) != core::ElementKind::Float32 ||
        !is_plain_buffer(a))
        return std::nullopt;
    return a;
}

// The binary positions among the columns; nothing when one lies past them,
// which torch's indexing refuses.
std::optional<std::vector<std::ptrdiff_t>> carried_columns(const py::list& binary, py::ssize_t columns) {
    std::vector<std::ptrdiff_t> carried;
    carried.reserve(binary.size());
    for (py::handle position : binary) {
        const std::int64_t j = as_int64(position);
        if (j >= columns) return std::nullopt;
        carried.push_back(static_cast<std::ptrdiff_t>(j));
    }
    return carried;
}

// The set as the kernel reads it, when solutions, masks, bounds, binary
// positions and the network's width all line up column for column; anything
// else keeps torch's own indexing and broadcasting.
std::optional<PlainSet> plain_set(const py::array& x, const py::array& mask, const Bounds& bounds,
                                  const py::list& binary, py::handle output_dim) {
    const py::ssize_t columns = x.shape(1);
    if (mask.shape(1) != columns || !is_integer(output_dim) || !equals(output_dim, py::int_(columns)))
        return std::nullopt;
    std::optional<py::array> mins = column_entries(bounds.mins, columns);
    std::optional<py::array> divisors = column_entries(bounds.divisors, columns);
    std::optional<std::vector<std::ptrdiff_t>> carried = carried_columns(binary, columns);
    if (!mins || !divisors || !carried) return std::nullopt;
    return PlainSet{x, mask, std::move(*carried), *mins, *divisors};
}

// Float steps per element of a chunk for the kernel: two conversions to
// float32, the scaling, two squared distances, their comparison and the
// mask.
inline constexpr double kStepsPerElement = 12;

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

    // A zero range divides by 1, as in training.
    Bounds scale() const {
        py::object mins = tensor(lists.mins);
        py::object ranges = tensor(lists.maxs) - mins;
        return {mins, ranges.attr("masked_fill")(ranges.attr("eq")(0), 1.0)};
    }

    // Targets in the scaled space (element by element the same over the
    // whole set as chunk by chunk).
    static py::object targets(py::handle X, const Bounds& bounds) {
        py::object ratio = (py::reinterpret_borrow<py::object>(X) - bounds.mins) / bounds.divisors;
        return (ratio * py::float_(2.0) - py::float_(1.0)).attr("clamp")(-1.0, 1.0).attr("unsqueeze")(-1);
    }

    // The network's two candidates per element for a chunk of instance rows.
    py::object candidates(py::handle P_rows) const { return net(P_rows).attr("reshape")(-1, output_dim, 2); }

    // Candidates beyond the scale keep their distance: outputs are compared
    // unclamped. The bit is argmin over the two squared errors (equal
    // errors give 0, a NaN counts as the smallest), written as comparisons:
    // argmin over a dimension of two is a slow reduction. A missing element
    // gives 0.
    static py::object chunk_bits(py::handle candidates, py::handle target, py::handle mask) {
        py::object squared = (py::reinterpret_borrow<py::object>(candidates) - target).attr("pow")(2);
        py::object first = squared.attr("select")(2, 0), second = squared.attr("select")(2, 1);
        py::object first_kept = first.attr("le")(second).attr("logical_or_")(first.attr("isnan")());
        return (first_kept.attr("logical_not_")().attr("float")() * mask).attr("cpu")();
    }

    // A binary element carries its own value, whatever the network says.
    void carry_binary(py::handle bits, py::handle X, py::handle M) const {
        if (binary.empty()) return;
        py::tuple columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()), binary);
        bits[columns] = (X[columns] * M[columns]).attr("cpu")();
    }

    // Every step by torch: for solutions and masks of any kind torch takes,
    // broadcast as torch broadcasts them.
    py::object bits_by_torch(const py::object& P, const py::object& X, const py::object& M, const Bounds& bounds,
                             std::int64_t rows) const {
        py::object target = targets(X, bounds);
        py::list chunks;
        for (std::int64_t start = 0; start < rows; start += batch_size) {
            py::slice part(start, start + batch_size, 1);
            chunks.append(chunk_bits(candidates(P[part]), target[part], M[part]));
        }
        py::object bits = g["torch"].attr("cat")(chunks, py::arg("dim") = 0);
        carry_binary(bits, X, M);
        return bits.attr("numpy")();
    }

    // The network's answer for `count` rows as the kernel reads it: float32
    // in host memory, one row of two candidates per element. Nothing for any
    // other answer (another dtype, another number of rows), which torch's
    // own arithmetic then takes as it always did.
    static std::optional<py::array> readable(const py::object& candidates, const py::object& float32,
                                             std::int64_t count, py::ssize_t columns) {
        if (!py::object(candidates.attr("dtype")).is(float32)) return std::nullopt;
        py::array a = candidates.attr("cpu")().attr("detach")().attr("numpy")();
        if (a.ndim() != 3 || a.shape(0) != count || a.shape(1) != columns || a.shape(2) != 2 ||
            !is_plain_buffer(a))
            return std::nullopt;
        return a;
    }

    // One chunk's bits by torch's arithmetic, as bits_by_torch makes them.
    py::object chunk_by_torch(const py::object& answer, const PlainSet& set, const py::slice& part,
                              const Bounds& bounds) const {
        py::object X = tensor(set.x[part]), M = tensor(set.mask[part]);
        py::object bits = chunk_bits(answer, targets(X, bounds), M);
        carry_binary(bits, X, M);
        return bits.attr("numpy")();
    }

    static void chunk_by_kernel(const PlainSet& set, const py::array& candidates, std::int64_t start,
                                std::int64_t count, float* out) {
        const py::ssize_t columns = set.x.shape(1);
        const auto* pairs = static_cast<const float*>(candidates.data());
        const auto* mins = static_cast<const float*>(set.mins.data());
        const auto* divisors = static_cast<const float*>(set.divisors.data());
        float* rows_out = out + start * columns;
        with_float_type(*element_kind(set.x), [&](auto x_type) {
            with_float_type(*element_kind(set.mask), [&](auto mask_type) {
                const auto x = rows_of<decltype(x_type)>(set.x, start, count);
                const auto mask = rows_of<decltype(mask_type)>(set.mask, start, count);
                // A chunk of the usual 500 rows of tens of elements is long.
                run_without_gil(double(count) * double(columns) * kStepsPerElement, [&] {
                    core::nearer_candidate_bits(x, mask, pairs, mins, divisors, set.carried, rows_out);
                });
            });
        });
    }

    // The network's forward pass per chunk, and the rest of a chunk in one
    // pass of the kernel over its rows: no conversion of the whole set, no
    // intermediate arrays, the bits written straight into the result.
    py::object bits_by_kernel(const py::object& P, const PlainSet& set, const Bounds& bounds,
                              std::int64_t rows) const {
        const py::ssize_t columns = set.x.shape(1);
        py::array_t<float> out({py::ssize_t(rows), columns});
        py::object float32 = g["torch"].attr("float32");
        for (std::int64_t start = 0; start < rows; start += batch_size) {
            const std::int64_t count = std::min(batch_size, rows - start);
            py::slice part(start, start + count, 1);
            py::object answer = candidates(P[part]);
            if (std::optional<py::array> pairs = readable(answer, float32, count, columns))
                chunk_by_kernel(set, *pairs, start, count, out.mutable_data());
            else
                out[part] = chunk_by_torch(answer, set, part, bounds);
        }
        return std::move(out);
    }

    py::object operator()(py::handle P_list, py::handle X_list, py::handle M_list) const {
        py::object P = tensor(P_list);
        const std::int64_t rows = as_int64(P.attr("shape")[py::int_(0)]);
        // Float matrices are read in place; anything else becomes a tensor
        // first, in the order that decides which error a bad argument meets.
        std::optional<py::array> x = float_matrix(X_list, rows), mask = float_matrix(M_list, rows);
        const bool in_place = x && mask;
        py::object X = in_place ? py::object() : tensor(X_list);
        py::object M = in_place ? py::object() : tensor(M_list);
        const Bounds bounds = scale();
        if (rows == 0) {
            py::object np = g["np"];
            return np.attr("zeros")(py::make_tuple(0, output_dim), np.attr("float32"));
        }
        std::optional<PlainSet> set = in_place ? plain_set(*x, *mask, bounds, binary, output_dim) : std::nullopt;
        return with_context(g["torch"].attr("no_grad")(), [&] {
            if (set) return bits_by_kernel(P, *set, bounds, rows);
            if (in_place) X = tensor(X_list), M = tensor(M_list);
            return bits_by_torch(P, X, M, bounds, rows);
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
