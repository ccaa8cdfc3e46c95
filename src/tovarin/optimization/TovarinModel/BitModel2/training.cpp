// BitModel2's training: checks and encodes the tables, sets up the clauses
// and the network, trains with Adam on the filtered clause loss, lets the
// best-epoch keeper score the network every val_freq epochs, and ends on the
// best checkpoint.
#include "bind/learn/best_epoch.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "bind/learn/torch_nets.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

// Fewer encoded bits than this leave too few clauses to learn from.
constexpr long kMinimumWidth = 4;

// The fifteen arguments, the ten tables among them converted to arrays.
struct Tables {
    // P_mask_train and P_mask_val stay as the caller gave them, while the other tables on these
    // two lines are replaced by arrays in convert_tables.
    py::object P_lin_train, X_lin_train, P_mask_train, X_mask_train;
    py::object P_lin_val, X_lin_val, P_mask_val, X_mask_val;
    // These three are never converted; they are only handed on to the saving job, and a None in
    // A_lin_train also decides whether the time estimate is logged.
    py::object dataset_linearizer_full, A_lin_train, A_lin_val;
    py::object P_lin_train_full, P_mask_train_full, P_lin_val_full, P_mask_val_full;
};

// The encoded solutions and the training mask widened to match.
struct Encoded {
    // There is no validation mask here because the saving job is given the plain validation
    // tables; the encoded validation solutions serve the shape checks alone.
    py::object X_lin_train, X_lin_val, X_mask_train;
};

// What one batch step needs, built once per call.
struct Training {
    // network is the same object the model holds under kNetwork, so training it changes the model
    // directly.
    py::object network, optimizer, loader;
    // clauses has one row per encoded bit and one column per clause, and clauses_positive is the
    // same without signs. membership has one row per clause and gathers clause losses into scores.
    py::object clauses, clauses_positive, membership;
};

py::object shape(py::handle array) { return array.attr("shape"); }
py::object dimension(py::handle array, int axis) { return shape(array)[py::int_(axis)]; }

// np.array makes a copy, so nothing done later reaches the caller's tables. Going through pointers
// lets the loop replace the fields of t themselves.
void convert_tables(const ModuleGlobals& g, Tables& t) {
    py::object array = g["np"].attr("array");
    for (py::object* table : {&t.P_lin_train, &t.X_lin_train, &t.X_mask_train, &t.P_lin_val, &t.X_lin_val,
                              &t.X_mask_val, &t.P_lin_train_full, &t.P_mask_train_full, &t.P_lin_val_full,
                              &t.P_mask_val_full})
        *table = array(*table);
}

using NamedTable = std::pair<const char*, const py::object*>;

void check_no_nan(const ModuleGlobals& g, const Tables& t) {
    const NamedTable checked[] = {
        {"P_lin_train", &t.P_lin_train}, {"X_lin_train", &t.X_lin_train}, {"P_mask_train", &t.P_mask_train},
        {"X_mask_train", &t.X_mask_train}, {"X_lin_val", &t.X_lin_val}, {"P_mask_val", &t.P_mask_val},
        {"X_mask_val", &t.X_mask_val}};
    py::object isnan = g["np"].attr("isnan");
    // The loop stops at the first table that fails, so the message names one table even if several
    // contain NaN.
    for (const auto& [name, table] : checked)
        g.check(!py::bool_(isnan(*table).attr("any")()), cat("'", name, "' contains NaN values"));
}

// Every row needs enough present bits to form clauses; the comparison
// admits two, which every clause length of two or more can use.
void check_mask_rows(const ModuleGlobals& g, const Tables& t) {
    py::object np = g["np"];
    const NamedTable masks[] = {{"X_mask_train", &t.X_mask_train}, {"X_mask_val", &t.X_mask_val}};
    for (const auto& [name, mask] : masks) {
        py::object sums = np.attr("sum")(*mask, py::arg("axis") = 1);
        // __ge__ is called by name to get one result per row, which np.all then joins.
        g.check(py::bool_(np.attr("all")(sums.attr("__ge__")(2))),
                cat("Each row in '", name, "' must contain at least three 1s"));
    }
}

// This has to run before init_model: cap_by_output_dim reads output_dim, and build_network reads
// input_dim.
void set_dimensions(py::handle self, const ModuleGlobals& g, const Tables& t) {
    py::setattr(self, "input_dim", dimension(t.P_lin_train, 1));
    py::setattr(self, "output_dim", dimension(t.X_lin_train, 1));
    g.check(compare(self.attr("input_dim"), py::int_(1), Py_GE), "dimension of 'p' must be >= 1.");
    g.check(compare(self.attr("output_dim"), py::int_(1), Py_GE), "dimension of 'x' must be >= 1.");
}

void check_binary_values(py::handle self, const ModuleGlobals& g, const Tables& t) {
    if (!binary_output(self)) return;
    // init_model has set num_categories to 2 for binary output, so the values allowed after
    // subtracting offset are 0 and 1. Called earlier, the range would come from an older setting.
    py::object valid_values = py::list(builtin("range")(self.attr("num_categories")));
    py::object offset = self.attr("offset");
    for (const py::object* solutions : {&t.X_lin_train, &t.X_lin_val})
        if (!py::bool_(g["np"].attr("isin")(*solutions - offset, valid_values).attr("all")()))
            g.error("'X' is not binary data. Consider using output_type='categorical'.");
}

// num_categories comes from the spread of the training values, while the
// encoding shifts by offset: values the one-hot code cannot hold are refused
// here with the reason, not deep inside the encoding.
void check_category_range(py::handle self, const ModuleGlobals& g, const char* name, py::handle solutions) {
    // Training values from 2 to 5 give 4 categories. With offset 2 they shift to 0 to 3 and pass;
    // a validation value of 6 shifts to 4 and is refused, as is the whole table if offset is 0.
    py::object shifted = solutions - self.attr("offset");
    // An empty table has no values to refuse, and min and max would raise on it.
    if (equals(shifted.attr("size"), py::int_(0))) return;
    py::object np = g["np"], categories = self.attr("num_categories");
    py::object low = np.attr("min")(shifted), high = np.attr("max")(shifted);
    g.check(compare(low, py::int_(0), Py_GE) && compare(high, categories, Py_LT),
            cat("'", name, "' minus 'offset' must lie in [0, ", categories,
                ") for output_type 'categorical' (num_categories is taken from the training data), but ranges from ",
                low, " to ", high, "."));
}

// Binary tables are copied unchanged. Categorical ones become one-hot rows, and the training mask
// is repeated along each row to match: [1, 0] with two categories becomes [1, 1, 0, 0]. This needs
// num_categories from init_model.
Encoded encode(py::handle self, const ModuleGlobals& g, const Tables& t) {
    py::object np = g["np"];
    if (binary_output(self))
        return {np.attr("array")(t.X_lin_train), np.attr("array")(t.X_lin_val), np.attr("array")(t.X_mask_train)};
    // Both tables are checked before either is encoded, so a bad value is reported under the name
    // of its table.
    check_category_range(self, g, "X_lin_train", t.X_lin_train);
    check_category_range(self, g, "X_lin_val", t.X_lin_val);
    py::object categories = self.attr("num_categories"), offset = self.attr("offset");
    py::object onehot = g["get_onehot_encoding"];
    return {onehot(t.X_lin_train - offset, categories), onehot(t.X_lin_val - offset, categories),
            np.attr("repeat")(t.X_mask_train, categories, py::arg("axis") = 1)};
}

void check_two_dimensions(const ModuleGlobals& g, const Tables& t) {
    const NamedTable checked[] = {
        {"P_lin_train", &t.P_lin_train}, {"X_lin_train", &t.X_lin_train}, {"P_mask_train", &t.P_mask_train},
        {"X_mask_train", &t.X_mask_train}, {"P_lin_val", &t.P_lin_val}, {"X_lin_val", &t.X_lin_val},
        {"P_mask_val", &t.P_mask_val}, {"X_mask_val", &t.X_mask_val}};
    // np.shape: the two instance masks are used as given, not converted.
    py::object shape_of = g["np"].attr("shape");
    for (const auto& [name, table] : checked) {
        // The length of the shape is the number of dimensions, so a flat list or a single row is
        // refused here with its shape in the message.
        py::object table_shape = shape_of(*table);
        g.check(py::len(table_shape) == 2, cat("'", name, "' must have shape 2, but got shape ", table_shape));
    }
}

// The encoded tables must agree in width with each other and with n, and in row count with their
// instance tables. Since n was derived from the plain solutions in init_model, this also confirms
// that the one-hot code has the expected width.
void check_shapes(py::handle self, const ModuleGlobals& g, const Tables& t, const Encoded& e) {
    auto mismatch = [](py::handle a, py::handle b) { return cat("Shape mismatch: ", a, " vs. ", b); };
    g.check(equals(dimension(e.X_lin_train, 1), dimension(e.X_lin_val, 1)),
            mismatch(shape(e.X_lin_train), shape(e.X_lin_val)));
    g.check(equals(dimension(e.X_lin_train, 0), dimension(t.P_lin_train, 0)),
            mismatch(shape(e.X_lin_train), shape(t.P_lin_train)));
    g.check(equals(dimension(e.X_lin_val, 0), dimension(t.P_lin_val, 0)),
            mismatch(shape(e.X_lin_val), shape(t.P_lin_val)));
    py::object n = self.attr("output_dim_encoded");
    g.check(equals(dimension(e.X_lin_train, 1), n), mismatch(shape(e.X_lin_train), n));
    py::object width = dimension(e.X_lin_train, 1);
    // A width of 3 is refused and 4 passes; for categorical output the encoded bits count, so 2
    // elements of 2 categories are enough.
    if (compare(width, py::int_(kMinimumWidth), Py_LT))
        g.error(cat("Encoded 'x' has a length of ", width, ", which is smaller than the minimum required size of 4."));
}

// One float type for all operands matters because torch's matmul does not mix types, and the
// clause matrix may hold integers.
py::object float32_tensor(const ModuleGlobals& g, py::handle data, py::handle device) {
    py::object torch = g["torch"];
    return torch.attr("tensor")(data, py::arg("dtype") = torch.attr("float32"), py::arg("device") = device);
}

// all_clauses on the model, its tensors on the device, then its two sizes.
void set_up_clauses(py::handle self, const ModuleGlobals& g, Training& training) {
    // n and k are read from the model after init_model, so they are the values the network was
    // sized for.
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    py::object clauses = g["helper_function1"](n, k);
    // The matrix is also stored on the model because optimize needs it for its clause mask when
    // the saving job calls back during an evaluation.
    py::setattr(self, "all_clauses", clauses);
    training.clauses = float32_tensor(g, clauses, self.attr("device"));
    training.clauses_positive = g["torch"].attr("abs")(training.clauses);
    py::object count = self.attr("numClauses");
    // The columns must match the network's output width, since targets and predictions are later
    // subtracted entry by entry.
    g.check(equals(dimension(clauses, 1), count), cat("Shape mismatch: ", shape(clauses), " vs. ", count));
    g.check(equals(dimension(clauses, 0), n), cat("Shape mismatch: ", shape(clauses), " vs. ", n));
}

void log_network_size(py::handle self, const ModuleGlobals& g, py::handle network) {
    py::object verbose = self.attr("verbose");
    if (!equals(verbose, py::int_(settings::debug_level))) return;
    g["log"](verbose, cat("\nParameters of model: ", trainable_parameter_count(network)));
    g["log"](verbose, cat("numClauses: ", self.attr("numClauses"), "\n"));
}

// Per training row, the number of k-sets of its present bits that hold one
// given bit: binom(s - 1, k - 1), at least 1 so that a row with fewer than k
// present bits (all its clauses masked) scores 0 instead of 0 / 0.
py::object clause_normaliser(py::handle self, const ModuleGlobals& g, py::handle mask) {
    // A row with s = 5 present bits and k = 3 gives binom(4, 2) = 6. With s = 2 it gives binom(1,
    // 2) = 0, which is raised to 1. For categorical output the mask passed in is the widened one,
    // so s counts encoded bits.
    py::object np = g["np"];
    py::object present = np.attr("sum")(mask, py::arg("axis") = 1);
    py::object k = self.attr("num_reasoning_cycles");
    py::object binom = g["scipy"].attr("special").attr("binom");
    py::object sets = np.attr("trunc")(binom(present - py::int_(1), k - py::int_(1)));
    // The column shape lets the division in train_batch apply one value to a whole row of scores.
    return np.attr("maximum")(sets, 1).attr("reshape")(-1, 1);
}

// The data stays on the CPU and moves to the device batch by batch. The order of the four tensors
// is fixed: train_batch reads instance, solution, mask and normaliser by position 0 to 3. Keeping
// them in one dataset means that shuffling moves a row's four parts together.
py::object build_loader(py::handle self, const ModuleGlobals& g, const Tables& t, const Encoded& e) {
    py::object cpu = g["torch"].attr("device")("cpu");
    py::object dataset =
        g["TensorDataset"](float32_tensor(g, t.P_lin_train, cpu), float32_tensor(g, e.X_lin_train, cpu),
                           float32_tensor(g, e.X_mask_train, cpu),
                           float32_tensor(g, clause_normaliser(self, g, e.X_mask_train), cpu));
    return g["DataLoader"](dataset, py::arg("batch_size") = self.attr("batchSize"), py::arg("shuffle") = true);
}

// One call of train_model: set-up, epochs, restore.
class TrainingRun {
public:
    // The model is held as a borrowed handle and g as a reference, so a run must not outlive the
    // call that created it. The tables are moved in and belong to the run.
    TrainingRun(py::handle self, const ModuleGlobals& g, Tables tables) : self_(self), g_(g), t_(std::move(tables)) {}

    // Checks and set-up alternate because each depends on the last: init_model needs the
    // dimensions, the value checks and the encoding need num_categories from init_model, and the
    // clause tensors need the final k. A failed check throws, so no epoch starts on tables that
    // did not pass.
    void set_up() {
        convert_tables(g_, t_);
        check_no_nan(g_, t_);
        check_mask_rows(g_, t_);
        set_dimensions(self_, g_, t_);
        // The plain solutions are passed, not the encoded ones: their spread of values is what
        // sets the number of categories.
        self_.attr("init_model")(t_.X_lin_train);
        // The saving job receives n and k as values, so it can only be made once init_model has
        // settled them.
        saving_job_ = g_["SavingJob"](self_, self_.attr("obj_function"), self_.attr("output_dim_encoded"),
                                      self_.attr("num_reasoning_cycles"), t_.dataset_linearizer_full);
        check_binary_values(self_, g_, t_);
        Encoded encoded = encode(self_, g_, t_);
        check_two_dimensions(g_, t_);
        check_shapes(self_, g_, t_, encoded);
        set_up_clauses(self_, g_, training_);
        // This follows init_model because k and filterSize may have been lowered there.
        read_settings();
        training_.network = self_.attr(kNetwork);
        // A module moves its parameters in place, so the model's own reference follows. The move
        // comes before Adam is given the parameters.
        training_.network.attr("to")(device_);
        training_.network.attr("train")();
        training_.optimizer = g_["Adam"](training_.network.attr("parameters")(), py::arg("lr") = self_.attr("lr"));
        log_network_size(self_, g_, training_.network);
        py::object n = self_.attr("output_dim_encoded");
        // Only the second item of helper_function2's result is used; it is built for the same n
        // and k as the clause matrix.
        training_.membership = float32_tensor(g_, g_["helper_function2"](n, k_)[py::int_(1)], device_);
        training_.loader = build_loader(self_, g_, t_, encoded);
    }

    // The epochs; an interrupt ends them early and counts the epoch it
    // arrived in as the last one.
    void run_epochs() {
        // The clock starts once for all epochs, so the logged duration is the time since training
        // began and not that of a single epoch.
        start_ = g_["time"].attr("perf_counter")();
        run_until_interrupted(g_, [&] {
            // With nEpochs at 0 the loop does nothing, and last_epoch_ keeps its 0.
            for (py::handle epoch : builtin("range")(self_.attr("nEpochs"))) {
                // The number is stored before the epoch runs, which is how an interrupted epoch
                // still counts: Ctrl-C during the third epoch leaves 3. Epochs count from 1.
                last_epoch_ = epoch + py::int_(1);
                run_epoch(last_epoch_);
            }
        });
    }

    // Back to the best checkpoint, or to the network as it is when no
    // evaluation improved.
    void restore() { reload_best_epoch(g_, self_, best_epoch_, last_epoch_); }

private:
    // These settings are fixed for the run, while verbose, nEpochs and val_freq are read from the
    // model again in each epoch.
    void read_settings() {
        device_ = self_.attr("device");
        k_ = self_.attr("num_reasoning_cycles");
        filter_size_ = self_.attr("filterSize");
        whole_batch_filter_ = py::bool_(self_.attr("intraBatchOptimization"));
    }

    // An epoch trains on each batch, logs the rounded mean loss and, when its number is due,
    // evaluates the network.
    void run_epoch(py::handle number) {
        py::list losses;
        for (py::handle batch : training_.loader) {
            // Pending signals are handled between batches, so Ctrl-C does not have to wait for the
            // end of the epoch.
            check_signals();
            train_batch(batch, losses);
        }
        // The list is empty when no batch had more than one row, for example with a single
        // training row or a batch size of 1. The mean below would have nothing to average.
        g_.check(py::len(losses) > 0, "len(loss_batches) == 0");
        py::object np = g_["np"];
        py::object loss_rounded = np.attr("round")(np.attr("mean")(losses), 5);
        py::object verbose = self_.attr("verbose"), epochs = self_.attr("nEpochs");
        if (compare(verbose, py::int_(1), Py_GE)) {
            py::object duration = g_["time"].attr("perf_counter")() - start_;
            py::object rounded = builtin("round")(duration, 2);
            g_["log"](verbose, cat("Epoch ", number, " / ", epochs, ",  Training duration: ", rounded,
                                   "s,  Loss: ", loss_rounded));
        }
        py::object frequency = self_.attr("val_freq");
        // The test for a positive frequency comes first, so 0 turns evaluation off without a
        // division by zero. With val_freq 10 and 25 epochs, the evaluations fall on epochs 10 and
        // 20, and epochs 21 to 25 are not scored.
        if (compare(frequency, py::int_(0), Py_GT) && equals(remainder(number, frequency), py::int_(0)))
            evaluate(number);
    }

    // One optimiser step on the worst-scored clause losses of the batch. A
    // batch of one row is left out: batch normalisation cannot train on it,
    // and the next shuffle puts the row into a full batch.
    void train_batch(py::handle batch, py::list& losses) {
        // The row count is taken from the batch itself, as the last one of an epoch may be smaller
        // than batchSize.
        py::object rows = dimension(batch[py::int_(0)], 0);
        if (equals(rows, py::int_(1))) return;
        py::object torch = g_["torch"];
        py::object p = batch[py::int_(0)].attr("to")(device_), x = batch[py::int_(1)].attr("to")(device_);
        py::object x_mask = batch[py::int_(2)].attr("to")(device_), c = batch[py::int_(3)].attr("to")(device_);
        // The pair is (O, W): targets[0] is compared with the prediction and targets[1] weighs the
        // clauses.
        py::tuple targets = self_.attr("_BitModel2__create_O_W")(x, training_.clauses);
        // w times the 0/1 mask first: the same products, one mixed-type
        // multiplication outside the gradient graph instead of two inside it.
        // The clause counts and the mask are batch-sized temporaries: they go
        // before the network runs, as the interpreter would drop them.
        py::object clause_weights =
            py::object(targets[1]) *
            torch.attr("matmul")(x_mask, training_.clauses_positive).attr("__eq__")(k_).attr("int")();
        // Gradients add up in torch, so those of the previous batch are cleared before the new
        // backward pass.
        training_.optimizer.attr("zero_grad")();
        py::object o_pred = training_.network(p);
        // The weight is 0 for a clause with an absent bit, so such clauses add neither loss nor
        // gradient.
        py::object weighted_losses = torch.attr("abs")(o_pred - targets[0]) * clause_weights;
        // The product sums each row's clause losses over the clauses that membership assigns to a
        // score. Dividing by c makes rows with many present bits comparable with rows that have
        // few.
        py::object scores = torch.attr("matmul")(weighted_losses, training_.membership) / c;
        // With 32 rows and filterSize 5, both ways keep 160 scores. The whole-batch filter takes
        // the 160 largest wherever they are, so a hard row may supply more than 5; the other takes
        // exactly 5 from each row.
        py::object top_values =
            whole_batch_filter_ ? torch.attr("topk")(scores.attr("flatten")(), filter_size_ * rows).attr("values")
                                : torch.attr("topk")(scores, filter_size_).attr("values");
        py::object loss = torch.attr("mean")(top_values);
        loss.attr("backward")();
        training_.optimizer.attr("step")();
        // item() stores a plain number, so the list does not keep a tensor per batch until the
        // epoch ends.
        losses.append(loss.attr("item")());
    }

    // The network goes to the CPU in evaluation mode, the saving job scores it, and it returns to
    // the device in training mode for the next epoch. What comes back tells whether this epoch
    // becomes the one that restore reloads.
    void evaluate(py::handle number) {
        py::object verbose = self_.attr("verbose"), time_limit = self_.attr("time_limit");
        py::object rows = dimension(t_.X_lin_val, 0);
        // The estimate allows two searches per validation row, each with 0.01 s on top of the
        // limit: 100 rows at 1 s give 202 s. It is logged only when no alternative training
        // solutions were passed.
        py::object max_time = builtin("round")(py::int_(2) * rows * (time_limit + py::float_(0.01)), 3);
        g_["log"](verbose, cat("Starting evaluation at epoch ", number, " / ", self_.attr("nEpochs"), "."));
        if (t_.A_lin_train.is_none())
            g_["log"](verbose, cat("Based on time_limit [", time_limit, "] and the number of validation data [", rows,
                                   "] this can take up to ", max_time, "s."));
        py::object network = training_.network;
        network.attr("to")(g_["torch"].attr("device")("cpu"));
        // Evaluation mode makes layers such as batch normalisation use their stored statistics, so
        // a row's result does not depend on the other rows scored with it.
        network.attr("eval")();
        // The job gets the plain tables, not the encoded ones, with num_categories and offset
        // beside them. It also gets the bound optimize method, which reads all_clauses from the
        // model.
        py::object saved = saving_job_.attr("evaluate")(
            t_.P_lin_train, t_.X_lin_train, t_.P_lin_val, t_.X_lin_val, t_.X_mask_train, t_.X_mask_val,
            self_.attr("num_categories"), self_.attr("offset"), network, self_.attr("optimize"), t_.A_lin_train,
            t_.A_lin_val, t_.P_lin_train_full, t_.P_mask_train_full, t_.P_lin_val_full, t_.P_mask_val_full,
            py::arg("verbose") = verbose);
        network.attr("train")();
        network.attr("to")(device_);
        // number is only a handle to the object last_epoch_ owns, and that is replaced in the next
        // epoch, so best_epoch_ takes a reference of its own.
        if (py::bool_(saved)) best_epoch_ = py::reinterpret_borrow<py::object>(number);
    }

    py::handle self_;
    const ModuleGlobals& g_;
    Tables t_;
    Training training_;
    py::object saving_job_, device_, k_, filter_size_, start_;
    // read_settings replaces this default with the model's intraBatchOptimization before the first
    // batch.
    bool whole_batch_filter_ = true;
    // Epochs count from 1, so a best epoch of 0 can only mean that no evaluation improved, which
    // is what restore goes by.
    py::object best_epoch_ = py::int_(0), last_epoch_ = py::int_(0);
};

}  // namespace

void define_training(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "train_model",
               [g](py::object self, py::object P_lin_train, py::object X_lin_train, py::object P_mask_train,
                   py::object X_mask_train, py::object P_lin_val, py::object X_lin_val, py::object P_mask_val,
                   py::object X_mask_val, py::object dataset_linearizer_full, py::object A_lin_train,
                   py::object A_lin_val, py::object P_lin_train_full, py::object P_mask_train_full,
                   py::object P_lin_val_full, py::object P_mask_val_full) {
                   // Tables is filled by position, so this list must follow the order of the
                   // struct's fields. All fields have the same type, and the compiler would accept
                   // two swapped tables without a word.
                   TrainingRun run(self, g,
                                   Tables{P_lin_train, X_lin_train, P_mask_train, X_mask_train, P_lin_val, X_lin_val,
                                          P_mask_val, X_mask_val, dataset_linearizer_full, A_lin_train, A_lin_val,
                                          P_lin_train_full, P_mask_train_full, P_lin_val_full, P_mask_val_full});
                   run.set_up();
                   run.run_epochs();
                   // This also runs after an interrupt, since run_epochs then returns normally; an
                   // exception from set_up or from an epoch skips it.
                   run.restore();
               },
               py::arg("P_lin_train"), py::arg("X_lin_train"), py::arg("P_mask_train"), py::arg("X_mask_train"),
               py::arg("P_lin_val"), py::arg("X_lin_val"), py::arg("P_mask_val"), py::arg("X_mask_val"),
               py::arg("dataset_linearizer_full"), py::arg("A_lin_train"), py::arg("A_lin_val"),
               py::arg("P_lin_train_full"), py::arg("P_mask_train_full"), py::arg("P_lin_val_full"),
               py::arg("P_mask_val_full"),
               "Learns clause weights from instance and solution rows and reloads the best epoch at the end.\n\n"
               "Validates every val_freq epochs. Ctrl-C during the epochs ends them early (\"Training interrupted by\n"
               "user.\"); while the best epoch is reloaded it prints \"Keyboard Interrupt by user.\" and ends the process.\n\n"
               "Args:\n"
               "    P_lin_train (numpy.ndarray): 2-D, the training instance rows.\n"
               "    X_lin_train (numpy.ndarray): 2-D, the training solutions.\n"
               "    P_mask_train (numpy.ndarray): 2-D, the instance masks.\n"
               "    X_mask_train (numpy.ndarray): 2-D, the solution masks.\n"
               "    P_lin_val (numpy.ndarray): 2-D, the validation instance rows.\n"
               "    X_lin_val (numpy.ndarray): 2-D, the validation solutions.\n"
               "    P_mask_val (numpy.ndarray): 2-D, their instance masks.\n"
               "    X_mask_val (numpy.ndarray): 2-D, their solution masks.\n"
               "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the layout over all\n"
               "        instance columns.\n"
               "    A_lin_train (list or None): the alternative solutions of each training row.\n"
               "    A_lin_val (list or None): the alternative solutions of each validation row.\n"
               "    P_lin_train_full (numpy.ndarray): the training instance rows over all columns.\n"
               "    P_mask_train_full (numpy.ndarray): their masks.\n"
               "    P_lin_val_full (numpy.ndarray): the validation instance rows over all columns.\n"
               "    P_mask_val_full (numpy.ndarray): their masks.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a data check fails; when reloading the\n"
               "        best epoch fails, after the failure was reported once (message, failure record under the key).");
}

}  // namespace tovarin::bitmodel
