// ProposalNet.train_model: a new network learns two candidates per solution
// element, in the scaled space of the empirical bounds; the loss of an
// element counts only its nearer candidate. Validation after every epoch,
// a checkpoint at each new best, and the best epoch reloaded at the end.
#include "bind/python/arrays.hpp"
#include "bind/learn/best_epoch.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "core/proposal_scaling.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

#include <limits>

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

// The caller's data, as the training reads it: value arrays and solution
// masks are private copies, the problem masks the caller's own objects.
struct TrainingData {
    py::object P_lin_train, X_lin_train, P_mask_train, X_mask_train;
    py::object P_lin_val, X_lin_val, P_mask_val, X_mask_val;
};

TrainingData copied(const ModuleGlobals& g, const TrainingData& given) {
    py::object array = g["np"].attr("array");
    py::object deepcopy = g["copy"].attr("deepcopy");
    TrainingData data = given;
    data.P_lin_train = array(given.P_lin_train);
    data.X_lin_train = array(given.X_lin_train);
    data.X_mask_train = array(deepcopy(given.X_mask_train));
    data.P_lin_val = array(given.P_lin_val);
    data.X_lin_val = array(given.X_lin_val);
    data.X_mask_val = array(deepcopy(given.X_mask_val));
    return data;
}

py::object second_dimension(py::handle array) { return array.attr("shape")[py::int_(1)]; }

void set_dimensions(py::handle self, const ModuleGlobals& g, const TrainingData& data) {
    py::setattr(self, "input_dim", second_dimension(data.P_lin_train));
    py::setattr(self, "output_dim", second_dimension(data.X_lin_train));
    g.check(compare(self.attr("input_dim"), py::int_(1), Py_GE), "dimension of 'p' must be >= 1.");
    g.check(compare(self.attr("output_dim"), py::int_(1), Py_GE), "dimension of 'x' must be >= 1.");
}

void check_two_dimensional(const ModuleGlobals& g, const TrainingData& data) {
    const std::pair<const char*, const py::object*> arrays[] = {
        {"P_lin_train", &data.P_lin_train}, {"X_lin_train", &data.X_lin_train},
        {"P_mask_train", &data.P_mask_train}, {"X_mask_train", &data.X_mask_train},
        {"P_lin_val", &data.P_lin_val}, {"X_lin_val", &data.X_lin_val},
        {"P_mask_val", &data.P_mask_val}, {"X_mask_val", &data.X_mask_val}};
    for (const auto& [name, array] : arrays) {
        py::object shape = array->attr("shape");
        g.check(py::len(shape) == 2, cat("'", name, "' must have shape 2, but got shape ", shape));
    }
}

// Binary elements never take part: their mask columns become 0.
void drop_binary_columns(const TrainingData& data, const py::list& binary) {
    if (binary.empty()) return;
    py::tuple columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()), binary);
    data.X_mask_train[columns] = py::int_(0);
    data.X_mask_val[columns] = py::int_(0);
}

void check_lengths(const ModuleGlobals& g, const ElementLists& lists, const TrainingData& data) {
    py::object columns = second_dimension(data.X_mask_train);
    for (py::handle list : {lists.mins, lists.maxs, lists.types}) {
        py::int_ length(py::len(list));
        g.check(compare(length, columns, Py_EQ), cat("Shape mismatch ", length, " vs. ", columns));
    }
}

// The float32 bounds of the scaled space.
struct Scale {
    py::object mins;
    py::object divisors;
};

// An element seen only at one value has a zero range: it divides by 1
// instead, so its target is -1 rather than 0/0. Binary elements have no
// range to check; every other must not be inverted (nor NaN).
Scale make_scale(const ModuleGlobals& g, const ElementLists& lists, const TypeSplit& split) {
    py::object np = g["np"];
    py::object float32 = np.attr("float32");
    py::object mins = np.attr("array")(lists.mins, py::arg("dtype") = float32);
    py::object maxs = np.attr("array")(lists.maxs, py::arg("dtype") = float32);
    py::object ranges = maxs - mins;
    py::object checked = ranges[split.others];
    g.check(py::bool_(np.attr("all")(checked.attr("__ge__")(py::int_(0)))),
            "All maximum bounds must be strictly greater than minimum bounds.");
    py::object divisors = np.attr("where")(ranges.attr("__eq__")(py::int_(0)), float32(1), ranges);
    return {mins, divisors};
}

bool is_flat_float32(py::handle bounds, py::ssize_t length) {
    if (!is_ndarray(bounds)) return false;
    py::array a = py::reinterpret_borrow<py::array>(bounds);
    return a.ndim() == 1 && a.shape(0) == length && element_kind(a) == core::ElementKind::Float32 &&
           is_plain_buffer(a);
}

template <typename T>
py::array scaled_by_kernel(const py::array& x, const Scale& scale) {
    py::array_t<T> out({x.shape(0), x.shape(1)});
    core::StridedMatrix<T> view{x.data(), x.shape(0), x.shape(1), x.strides(0), x.strides(1)};
    const auto* mins = static_cast<const float*>(py::reinterpret_borrow<py::array>(scale.mins).data());
    const auto* divisors = static_cast<const float*>(py::reinterpret_borrow<py::array>(scale.divisors).data());
    T* target = out.mutable_data();
    // A few arithmetic steps per entry of the matrix.
    run_without_gil(double(x.shape(0)) * x.shape(1), [&] { core::scale_to_unit(view, mins, divisors, target); });
    return out;
}

// np.clip(((x - mins) / divisors) * 2.0 - 1.0, -1.0, 1.0) in numpy's type
// promotion: by the kernel for the float32 and float64 matrices whose
// columns match the bounds, by numpy itself for everything else.
py::object scaled(const ModuleGlobals& g, py::handle values, const Scale& scale) {
    if (is_ndarray(values)) {
        py::array x = py::reinterpret_borrow<py::array>(values);
        auto kind = element_kind(x);
        if (x.ndim() == 2 && is_aligned(x) && is_flat_float32(scale.mins, x.shape(1)) &&
            is_flat_float32(scale.divisors, x.shape(1))) {
            if (kind == core::ElementKind::Float32) return scaled_by_kernel<float>(x, scale);
            if (kind == core::ElementKind::Float64) return scaled_by_kernel<double>(x, scale);
        }
    }
    py::object ratio = (py::reinterpret_borrow<py::object>(values) - scale.mins) / scale.divisors;
    return g["np"].attr("clip")(ratio * py::float_(2.0) - py::float_(1.0), -1.0, 1.0);
}

struct Loaders {
    py::object train;
    py::object val;
};

// int(batchSize): the batch sampler refuses numpy integers, which the
// settings accept.
py::object loader(const ModuleGlobals& g, const py::object& batch_size, bool shuffle, py::handle P, py::handle X,
                  py::handle M) {
    py::object torch = g["torch"];
    auto as_tensor = [&](py::handle a) { return torch.attr("tensor")(a, py::arg("dtype") = torch.attr("float32")); };
    py::object dataset = g["TensorDataset"](as_tensor(P), as_tensor(X), as_tensor(M));
    return g["DataLoader"](dataset, py::arg("batch_size") = py::int_(batch_size), py::arg("shuffle") = shuffle);
}

// One epoch's running sums of the nearer-candidate errors and of the
// present elements.
struct Sums {
    double error = 0.0;
    double count = 0.0;
    // Python's max(count, 1.0), NaN included.
    double mean() const { return error / (1.0 > count ? 1.0 : count); }
};

// The training loop's fixed parts.
struct Run {
    py::object self;
    const ModuleGlobals& g;
    py::object net;
    py::object optimizer;
    py::object device;
    py::object output_dim;
    py::object verbose;
    py::object nEpochs;
    bool skips_single_rows;

    // Squared distance of each present element to its nearer candidate:
    // (sum, count) as tensors. Candidates 2j and 2j + 1 stay in that order:
    // everything downstream reads column b as bit b.
    std::pair<py::object, py::object> batch_loss(py::handle batch) const {
        py::object p = batch[py::int_(0)].attr("to")(device);
        py::object x = batch[py::int_(1)].attr("to")(device);
        py::object mask = batch[py::int_(2)].attr("to")(device);
        py::object candidates = net(p).attr("reshape")(-1, output_dim, 2);
        py::object squared = (x.attr("unsqueeze")(-1) - candidates).attr("pow")(2);
        py::object nearer = squared.attr("min")(py::arg("dim") = 2).attr("values");
        return {(nearer * mask).attr("sum")(), mask.attr("sum")()};
    }

    Sums train_pass(py::handle loader) const {
        Sums sums;
        net.attr("train")();
        for (py::handle batch : loader) {
            check_signals();
            optimizer.attr("zero_grad")();
            // Normalisation layers refuse a single row in training mode: the
            // loader's one-row remainder is left out.
            if (skips_single_rows && py::len(batch[py::int_(0)]) == 1) continue;
            auto [error, count] = batch_loss(batch);
            const double present = count.attr("item")().cast<double>();
            if (present == 0.0) continue;
            (error / count).attr("backward")();
            optimizer.attr("step")();
            sums.error += error.attr("item")().cast<double>();
            sums.count += present;
        }
        return sums;
    }

    Sums validation_pass(py::handle loader) const {
        Sums sums;
        net.attr("eval")();
        with_context(g["torch"].attr("no_grad")(), [&] {
            for (py::handle batch : loader) {
                check_signals();
                auto [error, count] = batch_loss(batch);
                sums.error += error.attr("item")().cast<double>();
                sums.count += count.attr("item")().cast<double>();
            }
            return py::none();
        });
        return sums;
    }

    void show_epoch(long epoch, py::handle started, double epoch_loss, double val_loss) const {
        if (!compare(verbose, py::int_(1), Py_GE)) return;
        py::object elapsed = g["time"].attr("perf_counter")() - py::reinterpret_borrow<py::object>(started);
        g["log"](verbose, cat("Epoch ", py::int_(epoch + 1), " / ", nEpochs, ",  Training duration: ",
                              builtin("round")(elapsed, 2), "s,  Loss: ", py::float_(epoch_loss),
                              ",  Validation Loss: ", builtin("format")(py::float_(val_loss), ".5f")));
    }
};

// The epochs; returns the number of the last checkpoint written (0: none).
// An interrupt ends the loop early; `last_epoch` is the epoch in progress.
long run_epochs(const Run& run, const Loaders& loaders, long& last_epoch) {
    const long epochs = static_cast<long>(as_int64(run.nEpochs));
    double best_val_loss = std::numeric_limits<double>::infinity();
    long best_epoch = 0;
    py::object started = run.g["time"].attr("perf_counter")();
    run_until_interrupted(run.g, [&] {
        for (long epoch = 0; epoch < epochs; ++epoch) {
            last_epoch = epoch + 1;
            const double epoch_loss = run.train_pass(loaders.train).mean();
            const Sums val = run.validation_pass(loaders.val);
            const double val_loss = val.mean();
            run.show_epoch(epoch, started, epoch_loss, val_loss);
            // With no validation element the loss says nothing: it never
            // becomes the best, and the last epoch is kept instead.
            if (val.count > 0.0 && val_loss < best_val_loss) {
                best_val_loss = val_loss;
                run.self.attr("save")();
                best_epoch = epoch + 1;
            }
        }
    });
    return best_epoch;
}

void finish(const Run& run, long best_epoch, long last_epoch) {
    reload_best_epoch(run.g, run.self, py::int_(best_epoch), py::int_(last_epoch));
}

void train_model(py::handle self, const ModuleGlobals& g, const TrainingData& given, py::handle linearizer) {
    const TrainingData data = copied(g, given);
    set_dimensions(self, g, data);
    py::object output_dim = self.attr("output_dim");
    py::object net = g["Proposal_Net"](self.attr("nHiddens"), self.attr("input_dim"), py::int_(2) * output_dim);
    py::setattr(self, kNetwork, net);
    check_two_dimensional(g, data);
    const ElementLists lists = read_element_lists(linearizer);
    const TypeSplit split = split_by_type(lists.types);
    drop_binary_columns(data, split.binary);
    check_lengths(g, lists, data);
    const Scale scale = make_scale(g, lists, split);
    py::object X_train = scaled(g, data.X_lin_train, scale);
    py::object X_val = scaled(g, data.X_lin_val, scale);

    py::object device = self.attr("device");
    net.attr("to")(device);
    net.attr("train")();
    py::object optimizer = g["Adam"](net.attr("parameters")(), py::arg("lr") = self.attr("lr"));
    py::object batch_size = self.attr("batchSize");
    Loaders loaders{loader(g, batch_size, true, data.P_lin_train, X_train, data.X_mask_train),
                    loader(g, batch_size, false, data.P_lin_val, X_val, data.X_mask_val)};

    const Run run{py::reinterpret_borrow<py::object>(self), g, net, optimizer, device, output_dim,
                  self.attr("verbose"), self.attr("nEpochs"), py::len(net.attr("bns")) > 0};
    long last_epoch = 0;
    const long best_epoch = run_epochs(run, loaders, last_epoch);
    finish(run, best_epoch, last_epoch);
}

}  // namespace

void define_training(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "train_model",
        [g](py::object self, py::object P_lin_train, py::object X_lin_train, py::object P_mask_train,
            py::object X_mask_train, py::object P_lin_val, py::object X_lin_val, py::object P_mask_val,
            py::object X_mask_val, py::object dataset_linearizer_full) {
            TrainingData given{P_lin_train, X_lin_train, P_mask_train, X_mask_train,
                               P_lin_val, X_lin_val, P_mask_val, X_mask_val};
            train_model(self, g, given, dataset_linearizer_full);
        },
        py::arg("P_lin_train"), py::arg("X_lin_train"), py::arg("P_mask_train"), py::arg("X_mask_train"),
        py::arg("P_lin_val"), py::arg("X_lin_val"), py::arg("P_mask_val"), py::arg("X_mask_val"),
        py::arg("dataset_linearizer_full"),
        "Learns two candidate values per solution element, keeping the epoch of lowest validation loss.\n\n"
        "Ctrl-C during the epochs ends them early (\"Training interrupted by user.\"); while the best epoch is\n"
        "reloaded it prints \"Keyboard Interrupt by user.\" and ends the process.\n\n"
        "Args:\n"
        "    P_lin_train (numpy.ndarray): 2-D, the training instance rows.\n"
        "    X_lin_train (numpy.ndarray): 2-D, the training solutions.\n"
        "    P_mask_train (numpy.ndarray): 2-D, the instance masks.\n"
        "    X_mask_train (numpy.ndarray): 2-D, the solution masks.\n"
        "    P_lin_val (numpy.ndarray): 2-D, the validation instance rows.\n"
        "    X_lin_val (numpy.ndarray): 2-D, the validation solutions.\n"
        "    P_mask_val (numpy.ndarray): 2-D, their instance masks.\n"
        "    X_mask_val (numpy.ndarray): 2-D, their solution masks.\n"
        "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the layout of the data.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when a data check fails; when reloading the\n"
        "        best epoch fails, after the failure was reported once (message, failure record under the key).");
}

}  // namespace tovarin::proposal
