// Finetuning.train_model: learns clause weights from pairs of a chosen
// solution and one of its alternatives, with a hinge of margin 0 on their
// objectives corrected by the weighted clause scores; validates every
// val_freq epochs through the best-epoch keeper, and returns the accuracy of
// the best epoch, reloaded from its checkpoint.
#include "bind/learn/best_epoch.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "bind/learn/torch_nets.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/pairs.hpp"

#include <algorithm>
#include <array>

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// Pairs per validation chunk: this many clause entries over numClauses, so
// that one chunk's clause tensors stay near 50 MB whatever the clause set.
constexpr std::int64_t kChunkEntries = 1 << 20;

// The fourteen arguments, by their names.
struct Inputs {
    // The binding fills these fields by position from a braced list. All have the same type, so a
    // changed order here would still compile and silently swap arrays; keep it equal to the list
    // in define_training.
    py::object P_lin_train, X_lin_train, P_mask_train, X_mask_train;
    py::object P_lin_val, X_lin_val, P_mask_val, X_mask_val;
    py::object A_lin_train, A_lin_val, Obj_X_train, Obj_A_train, Obj_X_val, Obj_A_val;
};

// The clause matrix on the device, its absolute values, k, and the
// literals when the kernels can read the matrix.
struct Clauses {
    // The matrix has one row per encoded bit and one column per clause. The absolute values serve
    // the dense form of cover, which needs to know that a clause reads a bit, whatever the
    // literal's sign.
    py::object all_clauses, all_clauses_positive, k;
    std::optional<TensorLiterals> literals;
};

// What the epochs and the final pass work on.
struct Run {
    // self is borrowed and g is a reference, so a Run is only valid inside the train_model call
    // that made it.
    py::handle self;
    const ModuleGlobals& g;
    // The network as it stood after init_model, and the one whose parameters the optimizer holds.
    // final_accuracy reads the attribute from the model again instead of using this one.
    py::object torch, device, network, optimizer, keeper;
    // None when there is no training pair: nothing to iterate.
    py::object loader;
    Clauses clauses;
    // Kept as numpy arrays, unlike the training pairs: validation_accuracy turns one slice at a
    // time into device tensors.
    Pairs val;
    // Read once during setup, so the loss and the accuracy of a run use the same direction
    // throughout.
    bool maximize;
};

// Clause values of a batch: the chosen solutions' and the alternatives'
// truths, and the clauses wholly inside each chosen solution's mask.
struct ClauseValues {
    // Each is pairs x clauses, so the three can be multiplied element by element with the
    // network's weights.
    py::object o_x, o_a, mask_clauses;
};

py::object item(py::handle container, std::int64_t index) { return container[py::int_(index)]; }
py::object shape_at(py::handle array, int axis) { return array.attr("shape")[py::int_(axis)]; }

// Without a device the tensor takes torch's default placement; training_loader relies on this and
// train_epoch moves each batch later. torch.tensor copies its input, so the numpy arrays can be
// released or changed afterwards.
py::object float32_tensor(const ModuleGlobals& g, py::handle values, py::handle device = py::none()) {
    py::object torch = g["torch"];
    if (device.is_none()) return torch.attr("tensor")(values, py::arg("dtype") = torch.attr("float32"));
    return torch.attr("tensor")(values, py::arg("dtype") = torch.attr("float32"), py::arg("device") = device);
}

// ------------------------------------------------------------------ setup

void check_preference_sets(const ModuleGlobals& g, const Inputs& in) {
    // Only None is caught here, with one message for all six. An empty list passes this test and
    // fails later, while the pairs are assembled.
    bool complete = true;
    for (const py::object* set : {&in.A_lin_train, &in.A_lin_val, &in.Obj_X_train, &in.Obj_A_train, &in.Obj_X_val,
                                  &in.Obj_A_val})
        complete = complete && !set->is_none();
    g.check(complete, "Preference training needs 'A', 'Obj_X' and 'Obj_A'.");
}

// The widths are stored on the model before they are checked, so a failed check leaves the new
// values in place. The call comes before init_model, while output_dim_encoded and numClauses are
// read only after it.
void set_dimensions(py::handle self, const ModuleGlobals& g, const Inputs& in) {
    py::setattr(self, "input_dim", shape_at(in.P_lin_train, 1));
    py::setattr(self, "output_dim", shape_at(in.X_lin_train, 1));
    g.check(compare(self.attr("input_dim"), py::int_(1), Py_GE), "dimension of 'p' must be >= 1.");
    g.check(compare(self.attr("output_dim"), py::int_(1), Py_GE), "dimension of 'x' must be >= 1.");
}

// Solutions and alternatives alike: clause truths of other values mean
// nothing. The element test comes first; output_type is read only then.
void check_binary(py::handle self, const ModuleGlobals& g, std::initializer_list<py::handle> solution_sets) {
    py::object valid_values = py::list(py::make_tuple(0, 1));
    for (py::handle solutions : solution_sets) {
        // An empty array counts as binary, because all() over no elements is true; a side without
        // alternatives therefore passes.
        bool binary = py::bool_(g["np"].attr("isin")(solutions, valid_values).attr("all")());
        if (!binary && equals(self.attr("output_type"), py::str("binary"))) g.error("'X' is not binary data.");
    }
}

void check_two_dimensions(const ModuleGlobals& g, const char* name, py::handle array) {
    py::object shape = array.attr("shape");
    // Tests the number of axes, not the sizes: shape (5, 3) has length 2 and passes, shape (5,)
    // has length 1 and fails.
    g.check(py::len(shape) == 2, cat("'", name, "' must have shape 2, but got shape ", shape));
}

// Only a and b are compared; shape and other appear in the message alone.
void check_match(const ModuleGlobals& g, py::handle a, py::handle b, py::handle shape, py::handle other) {
    g.check(equals(a, b), cat("Shape mismatch: ", shape, " vs. ", other));
}

// The axis counts are tested first because the comparisons after them index axis 1 of the shapes.
// Comparing the training width with output_dim_encoded also covers the validation width, since
// those two were found equal before. For example, X of (100, 12) needs P with 100 rows and an
// output_dim_encoded of 12.
void check_shapes(py::handle self, const ModuleGlobals& g, const Inputs& in) {
    const std::array<std::pair<const char*, const py::object*>, 8> inputs{{{"P_lin_train", &in.P_lin_train},
                                                                           {"X_lin_train", &in.X_lin_train},
                                                                           {"P_mask_train", &in.P_mask_train},
                                                                           {"X_mask_train", &in.X_mask_train},
                                                                           {"P_lin_val", &in.P_lin_val},
                                                                           {"X_lin_val", &in.X_lin_val},
                                                                           {"P_mask_val", &in.P_mask_val},
                                                                           {"X_mask_val", &in.X_mask_val}}};
    for (const auto& [name, array] : inputs) check_two_dimensions(g, name, *array);
    py::object X = in.X_lin_train.attr("shape"), X_val = in.X_lin_val.attr("shape");
    py::object P = in.P_lin_train.attr("shape"), P_val = in.P_lin_val.attr("shape");
    check_match(g, item(X, 1), item(X_val, 1), X, X_val);
    check_match(g, item(X, 0), item(P, 0), X, P);
    check_match(g, item(X_val, 0), item(P_val, 0), X_val, P_val);
    py::object encoded = self.attr("output_dim_encoded");
    check_match(g, item(X, 1), encoded, X, encoded);
}

void check_width(const ModuleGlobals& g, const Inputs& in) {
    py::object width = shape_at(in.X_lin_train, 1);
    // A width of 2 fails and a width of 3 is the smallest that passes.
    if (compare(width, py::int_(2), Py_LE))
        g.error(cat("Encoded 'x' has a length of ", width, ", which is smaller than the minimum required size of 3."));
}

// Runs after init_model, since it reads output_dim_encoded and numClauses from the model. Both
// sides of the matrix are checked against them, because a wrong width would otherwise only show up
// when clause values meet the network's weights.
Clauses clause_tensors(py::handle self, const ModuleGlobals& g) {
    py::object np = g["np"], device = self.attr("device");
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    py::object matrix = np.attr("asarray")(g["helper_function1"](n, k));
    Clauses clauses{float32_tensor(g, matrix, device), float32_tensor(g, np.attr("abs")(matrix), device), k, {}};
    py::object shape = clauses.all_clauses.attr("shape"), numClauses = self.attr("numClauses");
    check_match(g, item(shape, 1), numClauses, shape, numClauses);
    check_match(g, item(shape, 0), n, shape, n);
    // Taken from the device tensor, so with a model on another device than the CPU there are no
    // literals, and truths and cover use their dense forms.
    clauses.literals = tensor_literals(g, clauses.all_clauses, k);
    return clauses;
}

void log_debug_lines(py::handle self, const ModuleGlobals& g, py::handle network) {
    py::object verbose = self.attr("verbose");
    // An exact match: a verbose value above the debug level prints nothing here, unlike log_epoch,
    // which accepts 1 and anything higher.
    if (!equals(verbose, py::int_(settings::debug_level))) return;
    g["log"](verbose, cat("\nParameters of model: ", trainable_parameter_count(network)));
    g["log"](verbose, cat("numClauses: ", self.attr("numClauses"), ".\n"));
}

// Torch's own DataLoader over the six pair tensors, so that a seeded run
// shuffles as a plain torch loop does; with no pair there is nothing to
// shuffle (its sampler would refuse an empty set).
py::object training_loader(py::handle self, const ModuleGlobals& g, const Pairs& train) {
    // The order of these six tensors fixes the batch positions that train_epoch reads as t(0) to
    // t(5); change both together.
    py::list tensors;
    for (const py::object* pairs : {&train.P, &train.X, &train.mask, &train.A, &train.obj_x, &train.obj_a})
        tensors.append(float32_tensor(g, *pairs));
    py::object dataset = g["TensorDataset"](*tensors);
    if (py::len(dataset) == 0) return py::none();
    // int(): torch's batch sampler refuses a numpy integer.
    return g["DataLoader"](dataset, py::arg("batch_size") = py::int_(self.attr("batchSize")),
                           py::arg("shuffle") = true);
}

// Steps 1 to 14 of the setup; the converted inputs and the training pair
// arrays go once the loader holds their tensors.
Run set_up(py::handle self, const ModuleGlobals& g, Inputs in) {
    // The order matters. Pairs are assembled from numpy arrays, init_model must run before the
    // network or the encoded sizes are read, and the checks finish before the optimizer and the
    // loader are built.
    check_preference_sets(g, in);
    py::object array = g["np"].attr("array");
    // The row repetition indexes these inputs with an integer array, which a plain list would not
    // accept.
    for (py::object* input : {&in.P_lin_train, &in.X_lin_train, &in.X_mask_train}) *input = array(*input);
    Pairs train = assemble_pairs(g, "Obj_A_train", in.P_lin_train, in.X_lin_train, in.X_mask_train, in.A_lin_train,
                                 in.Obj_X_train, in.Obj_A_train);
    for (py::object* input : {&in.P_lin_val, &in.X_lin_val, &in.X_mask_val}) *input = array(*input);
    // Follows the training side, so when both sides are faulty the training data is reported
    // first.
    Pairs val = assemble_pairs(g, "Obj_A_val", in.P_lin_val, in.X_lin_val, in.X_mask_val, in.A_lin_val,
                               in.Obj_X_val, in.Obj_A_val);
    set_dimensions(self, g, in);
    self.attr("init_model")(in.X_lin_train);
    py::object keeper = g["SavingJob"](self);
    // The chosen solutions are tested once per instance; their repeated rows in the pairs hold the
    // same values. The alternatives are tested in their stacked form, one row each.
    check_binary(self, g, {in.X_lin_train, in.X_lin_val, train.A, val.A});
    check_shapes(self, g, in);
    check_width(g, in);
    Clauses clauses = clause_tensors(self, g);

    py::object device = self.attr("device"), network = self.attr(kNetwork);
    // Moved before Adam is created, so that the optimizer is built from the parameters that are on
    // the training device.
    network.attr("to")(device);
    network.attr("train")();
    py::object optimizer = g["Adam"](network.attr("parameters")(), py::arg("lr") = self.attr("lr"));
    log_debug_lines(self, g, network);
    py::object loader = training_loader(self, g, train);
    return Run{self,   g,      g["torch"], device, network, optimizer, keeper, loader, std::move(clauses),
               val,    py::bool_(self.attr("maximize"))};
}

// ---------------------------------------------------------- clause scores

py::object truths(const Run& run, py::handle rows) {
    // The kernel may still decline these rows, for instance when they are not on the CPU; the
    // model's own dense method then gives the truths. Its name is the mangled form of a
    // double-underscore method of Finetuning.
    if (run.clauses.literals)
        if (auto fast = clause_values_float32(run.g, ClauseKernel::truth, rows, *run.clauses.literals)) return *fast;
    return run.self.attr("_Finetuning__create_O")(rows, run.clauses.all_clauses);
}

py::object cover(const Run& run, py::handle mask) {
    if (run.clauses.literals)
        if (auto fast = clause_values_float32(run.g, ClauseKernel::cover, mask, *run.clauses.literals)) return *fast;
    // The product counts, for each row and clause, how many of the clause's bits are present; only
    // a count of k means all of them. With k = 3 and a clause on bits 0, 2 and 3, the mask 1 1 0 1
    // gives 2 and so 0, while 1 0 1 1 gives 3 and so 1.
    py::object present = run.torch.attr("matmul")(mask, run.clauses.all_clauses_positive);
    return run.torch.attr("where")(comparison(present, run.clauses.k, Py_EQ), 1, 0);
}

// The chosen solution's mask serves both sides of a pair, so the same clauses are allowed to score
// for the solution and for its alternative.
ClauseValues clause_values(const Run& run, py::handle x, py::handle a, py::handle mask) {
    py::object o_x = truths(run, x);
    py::object o_a = truths(run, a);
    return {o_x, o_a, cover(run, mask)};
}

// scores_x and scores_a: the clause weights inside the mask, summed over the
// clauses each solution makes true.
std::pair<py::object, py::object> scores(py::handle network, py::handle p, const ClauseValues& v) {
    // Gradients reach the network through these weights; the clause values are plain factors. With
    // weights 0.5, 2, -1, mask values 1, 1, 0, truths 1, 0, 1 for the solution and 0, 1, 1 for the
    // alternative, the scores are 0.5 and 2.
    py::object weights = network(p) * v.mask_clauses;
    return {(weights * v.o_x).attr("sum")(1), (weights * v.o_a).attr("sum")(1)};
}

// How much better the alternative's corrected objective is than the chosen
// solution's, in the objective's direction.
py::object shortfall(const Run& run, py::handle obj_x, py::handle obj_a, py::handle s_x, py::handle s_a) {
    // A higher score helps its solution in both directions: it is added when maximizing and
    // subtracted when minimizing. Minimizing with objectives 10 and 9 and scores 3 and 1 gives (10
    // - 3) - (9 - 1) = -1, so the chosen solution now wins, though its raw objective is worse.
    py::object chosen = py::reinterpret_borrow<py::object>(obj_x), other = py::reinterpret_borrow<py::object>(obj_a);
    if (run.maximize) return (other + s_a) - (chosen + s_x);
    return (chosen - s_x) - (other - s_a);
}

// Strictly better: a tie is a pair lost.
py::object won(const Run& run, py::handle obj_x, py::handle obj_a, py::handle s_x, py::handle s_a) {
    py::object chosen = py::reinterpret_borrow<py::object>(obj_x), other = py::reinterpret_borrow<py::object>(obj_a);
    // Must use the same signs as shortfall, so that a pair is won where the shortfall is negative.
    // A tie has shortfall 0, which costs no loss in training yet counts as lost here, and a NaN on
    // either side also compares as false.
    if (run.maximize) return comparison(chosen + s_x, other + s_a, Py_GT);
    return comparison(chosen - s_x, other - s_a, Py_LT);
}

// ---------------------------------------------------------------- epochs

py::list train_epoch(const Run& run) {
    // One loss per batch, in batch order; the list stays empty when there is no loader.
    py::list losses;
    if (run.loader.is_none()) return losses;
    for (py::handle batch : run.loader) {
        py::list moved;
        // The loader's tensors were made without a device, so each batch is moved just before use
        // and only one batch at a time needs room there.
        for (py::handle tensor : batch) moved.append(tensor.attr("to")(run.device));
        auto t = [&](int index) { return py::object(moved[index]); };
        // Computed before the forward pass, from data alone; these values do not depend on the
        // network's weights.
        ClauseValues values = clause_values(run, t(1), t(3), t(2));
        // Torch adds new gradients to the stored ones, so without this each step would also use
        // the gradients of earlier batches.
        run.optimizer.attr("zero_grad")();
        auto [s_x, s_a] = scores(run.network, t(0), values);
        // Pairs already won add 0 to the mean and pass no gradient, but still count in the
        // divisor: shortfalls of -1 and 2 give (0 + 2) / 2 = 1.
        py::object loss = run.torch.attr("relu")(shortfall(run, t(4), t(5), s_x, s_a)).attr("mean")();
        loss.attr("backward")();
        run.optimizer.attr("step")();
        // item() yields a plain number, so the list does not keep each batch's gradient graph
        // alive.
        losses.append(loss.attr("item")());
        // Placed after the optimizer step, so an interrupt raised here finds this batch's update
        // complete.
        check_signals();
    }
    return losses;
}

// The share of validation pairs won, in chunks of consecutive pairs; each
// chunk's tensors are made from slices of the pair arrays and dropped
// before the next. NaN without pairs.
py::object validation_accuracy(const Run& run, py::handle network) {
    const Pairs& val = run.val;
    const std::int64_t pairs = static_cast<std::int64_t>(py::len(val.P));
    // The training pairs get their length check from TensorDataset. The validation pairs never
    // pass through one, and slicing past the end of a shorter array would just return fewer rows.
    for (const py::object* other : {&val.X, &val.mask, &val.A, &val.obj_x, &val.obj_a})
        if (static_cast<std::int64_t>(py::len(*other)) != pairs)
            raise(PyExc_ValueError, "Size mismatch between tensors");
    const std::int64_t clauses = std::max<std::int64_t>(1, as_int64(run.self.attr("numClauses")));
    // With 1000 clauses a chunk is 1048576 / 1000 = 1048 pairs. Above 1048576 clauses the division
    // gives 0, and the lower bound of 1 keeps the loop below moving forward; the bound on clauses
    // keeps the divisor from being 0.
    const std::int64_t chunk = std::max<std::int64_t>(1, kChunkEntries / clauses);
    // Starts uninitialized; the chunks cover 0 to pairs - 1 without gaps, so each slot is written
    // before the mean is taken. float32 turns the stored comparison results into 1 and 0, which
    // mean() can average.
    py::object correct = run.torch.attr("empty")(pairs, py::arg("dtype") = run.torch.attr("float32"),
                                                 py::arg("device") = run.device);
    for (std::int64_t first = 0; first < pairs; first += chunk) {
        // The last slice is cut to the end: 2500 pairs in chunks of 1048 give 0-1048, 1048-2096
        // and 2096-2500.
        py::slice rows(first, std::min(first + chunk, pairs), 1);
        auto tensor = [&](const py::object& values) {
            return float32_tensor(run.g, py::object(values[rows]), run.device);
        };
        py::object p = tensor(val.P), x = tensor(val.X), mask = tensor(val.mask), a = tensor(val.A);
        py::object obj_x = tensor(val.obj_x), obj_a = tensor(val.obj_a);
        ClauseValues values = clause_values(run, x, a, mask);
        auto [s_x, s_a] = scores(network, p, values);
        correct.attr("__setitem__")(rows, won(run, obj_x, obj_a, s_x, s_a));
    }
    // One mean over all pairs rather than a mean of chunk means, so a short last chunk does not
    // weigh more per pair than the others.
    return correct.attr("mean")().attr("item")();
}

// Used by the periodic validation and the final pass alike; without no_grad, torch would record a
// graph for each forward pass that no backward call uses.
py::object accuracy_without_gradients(const Run& run, py::handle network) {
    return with_context(run.torch.attr("no_grad")(), [&] { return validation_accuracy(run, network); });
}

void log_epoch(const Run& run, py::handle epoch, py::handle t1, const py::list& losses) {
    const ModuleGlobals& g = run.g;
    py::object round = g.lookup("round");
    // The mean of the batch means, so a smaller last batch counts as much as a full one. It is
    // computed before the verbosity test, in quiet runs as well.
    py::object loss = round(g["np"].attr("mean")(losses), 5);
    py::object verbose = run.self.attr("verbose");
    if (!compare(verbose, py::int_(1), Py_GE)) return;
    py::object seconds = round(g["time"].attr("perf_counter")() - t1, 2);
    g["log"](verbose, cat("Epoch ", epoch, " / ", run.self.attr("nEpochs"), ",  Training duration: ", seconds,
                          "s,  Loss: ", loss));
}

// True when the keeper has just stored this epoch's network.
bool validate(const Run& run) {
    run.network.attr("to")(run.device);
    run.network.attr("eval")();
    py::object accuracy = accuracy_without_gradients(run, run.network);
    run.g.lookup("print")(cat("Accuracy: ", accuracy));
    // The keeper is given the share of pairs lost: an accuracy of 0.75 is passed on as 0.25. The
    // network is still in evaluation mode at this point.
    py::object saved = run.keeper.attr("update")(py::int_(1) - accuracy);
    // Undoes eval() so that the next epoch trains in training mode; the move after it puts the
    // network back on the run's device whatever the keeper did with it.
    run.network.attr("train")();
    run.network.attr("to")(run.device);
    return py::bool_(saved);
}

bool validation_due(py::handle epoch, py::handle val_freq) {
    // The sign test comes first, so a val_freq of 0 never reaches the remainder, and 0 or less
    // turns validation off. With val_freq 5 and 12 epochs, epochs 5 and 10 are validated, while 11
    // and 12 are only trained.
    return compare(val_freq, py::int_(0), Py_GT) && equals(remainder(epoch, val_freq), py::int_(0));
}

// The epochs; a Ctrl-C anywhere in them ends them early. The result is the
// epoch whose network the keeper stored last, or 0.
py::object run_epochs(const Run& run, py::object t1) {
    // Epochs are numbered from 1, so 0 can only mean that nothing was stored. It lives outside the
    // lambda so that the number found so far survives an interrupt.
    py::object best_epoch = py::int_(0);
    py::handle self = run.self;
    run_until_interrupted(run.g, [&] {
        for (py::handle e : run.g.lookup("range")(self.attr("nEpochs"))) {
            py::object epoch = py::reinterpret_borrow<py::object>(e) + py::int_(1);
            py::list losses = train_epoch(run);
            log_epoch(run, epoch, t1, losses);
            // The validation runs only when due, and the epoch is recorded only if the keeper
            // stored its network; a validated epoch without a save leaves the earlier number.
            if (validation_due(epoch, self.attr("val_freq")) && validate(run)) best_epoch = epoch;
            // Restarted after validation, so the duration logged for the next epoch leaves that
            // time out.
            t1 = run.g["time"].attr("perf_counter")();
        }
    });
    return best_epoch;
}

// ---------------------------------------------------------------- finish

py::object final_accuracy(const Run& run) {
    // Read from the model after the reload, so the accuracy returned is that of the network the
    // model holds when the call ends.
    py::object network = run.self.attr(kNetwork);
    network.attr("eval")();
    return accuracy_without_gradients(run, network);
}

// Only the epochs run inside run_until_interrupted; setup, reload and the final pass are outside
// it. The returned accuracy is measured afresh on the same validation pairs that the epochs used,
// not taken from the keeper.
py::object train_model(py::handle self, const ModuleGlobals& g, Inputs in) {
    Run run = set_up(self, g, std::move(in));
    // Taken after setup, so the first epoch's logged duration does not include preparing the data.
    py::object t1 = g["time"].attr("perf_counter")();
    py::object best_epoch = run_epochs(run, t1);
    // With nothing stored, the last network is saved under the number of
    // epochs asked for, even when an interrupt cut them short.
    reload_best_epoch(g, self, best_epoch, self.attr("nEpochs"));
    return final_accuracy(run);
}

}  // namespace

// The method keeps its own copy of g in the lambda, and the Run made during a call refers to that
// copy.
void define_training(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "train_model",
               [g](py::object self, py::object P_lin_train, py::object X_lin_train, py::object P_mask_train,
                   py::object X_mask_train, py::object P_lin_val, py::object X_lin_val, py::object P_mask_val,
                   py::object X_mask_val, py::object A_lin_train, py::object A_lin_val, py::object Obj_X_train,
                   py::object Obj_A_train, py::object Obj_X_val, py::object Obj_A_val) {
                   // Filled by position in the field order of Inputs, which differs from grouping
                   // by side: both alternative lists come before the objective values.
                   return train_model(self, g,
                                      {P_lin_train, X_lin_train, P_mask_train, X_mask_train, P_lin_val, X_lin_val,
                                       P_mask_val, X_mask_val, A_lin_train, A_lin_val, Obj_X_train, Obj_A_train,
                                       Obj_X_val, Obj_A_val});
               },
               py::arg("P_lin_train"), py::arg("X_lin_train"), py::arg("P_mask_train"), py::arg("X_mask_train"),
               py::arg("P_lin_val"), py::arg("X_lin_val"), py::arg("P_mask_val"), py::arg("X_mask_val"),
               py::arg("A_lin_train"), py::arg("A_lin_val"), py::arg("Obj_X_train"), py::arg("Obj_A_train"),
               py::arg("Obj_X_val"), py::arg("Obj_A_val"),
               "Learns clause weights that rank chosen solutions above their alternatives.\n\n"
               "Validates every val_freq epochs, printing the accuracy lines, and reloads the best epoch. Ctrl-C during\n"
               "the epochs ends them early (\"Training interrupted by user.\"); while the best epoch is reloaded it prints\n"
               "\"Keyboard Interrupt by user.\" and ends the process.\n\n"
               "Args:\n"
               "    P_lin_train (numpy.ndarray): 2-D, the training instance rows.\n"
               "    X_lin_train (numpy.ndarray): 2-D, the chosen training solutions.\n"
               "    P_mask_train (numpy.ndarray): 2-D, the instance masks.\n"
               "    X_mask_train (numpy.ndarray): 2-D, the solution masks.\n"
               "    P_lin_val (numpy.ndarray): 2-D, the validation instance rows.\n"
               "    X_lin_val (numpy.ndarray): 2-D, the chosen validation solutions.\n"
               "    P_mask_val (numpy.ndarray): 2-D, their instance masks.\n"
               "    X_mask_val (numpy.ndarray): 2-D, their solution masks.\n"
               "    A_lin_train (list): the alternative solutions of each training row.\n"
               "    A_lin_val (list): the alternative solutions of each validation row.\n"
               "    Obj_X_train (list): the objective values of the chosen training solutions.\n"
               "    Obj_A_train (list): the objective values of the training alternatives.\n"
               "    Obj_X_val (list): the objective values of the chosen validation solutions.\n"
               "    Obj_A_val (list): the objective values of the validation alternatives.\n\n"
               "Returns:\n"
               "    float: the validation accuracy of the reloaded network.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a data check fails (the\n"
               "        alternatives and every objective-value list are needed); when reloading the best epoch\n"
               "        fails, after the failure was reported once (message, failure record under the key).");
}

}  // namespace tovarin::tuning
