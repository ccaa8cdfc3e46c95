// tovarin.optimization.TovarinModel.Saving: SavingJob, the keeper of the best
// epoch of one training run of the clause-weight model. It scores the network
// on the first rows of the training and validation data, remembers the lowest
// validation value accepted so far and has the model save itself at each new
// lowest value.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// The optimum-gap scoring compares each row with at most this many rows of
// the other set.
constexpr long kMaxAlternatives = 25;
// More rows than this share without the optimum found earns a warning.
constexpr double kNotFoundShare = 0.05;

// The three ways to score one row, chosen once per evaluate call by scoring_of. In all three a
// lower mean counts as better, since update keeps the lowest: Peer gives 0 or 1 per row, Gap stays
// between 0 and 1, and Objective passes on whatever the job's callable returns.
enum class Scoring { Peer, Objective, Gap };

struct Labels {
    const char* train;
    const char* val;
};

// Each scoring returns early, so the last line serves Gap and would also serve a scoring added
// later without a branch of its own.
Labels labels_of(Scoring scoring) {
    if (scoring == Scoring::Peer)
        return {"Mean training metric (lower is better): ", "Mean validation metric (lower is better): "};
    if (scoring == Scoring::Objective) return {"Mean training objective value: ", "Mean validation objective value: "};
    return {"Mean training loss: ", "Mean validation loss: "};
}

// One set of scored rows: the training set or the validation set.
struct RowSet {
    // Put into the warning text of warn_not_found, so it has to read well before the word "data".
    const char* name;
    // P feeds the network and X holds the true solutions. A is indexed only by peer_score, P_full
    // and P_mask_full only by objective_score, so with the other scorings these may be None.
    py::object P, X, X_mask, A, P_full, P_mask_full;
    // A Python number rather than a C++ one, so adding a score follows Python's rules for whatever
    // type obj_function returns.
    py::object sum = py::int_(0);
    // Raised by objective_score and gap_score when the true solution is valued above the searched
    // one. Peer scoring runs no search and leaves it at 0.
    long not_found = 0;
};

// Scores rows for one call of evaluate: the job's model and clauses, the
// network under training and the model's search.
class Evaluation {
public:
    Evaluation(py::handle job, const ModuleGlobals& g, py::object num_categories, py::object offset,
               py::object network, py::object optimize)
        : job_(job), g_(g), num_categories_(std::move(num_categories)), offset_(std::move(offset)),
          network_(std::move(network)), optimize_(std::move(optimize)) {}

    // Sums the scores of rows 0 .. rows-1 of `set`; `other` serves the
    // optimum gap's alternatives.
    void score_rows(Scoring scoring, RowSet& set, const RowSet& other, long rows, long alternatives) const {
        // Each index is used on both sets in gap scoring, which reads the other set's mask at the
        // same row, so rows must not exceed the size of the smaller set. The caller passes that
        // minimum.
        for (long i = 0; i < rows; ++i) {
            // Checked before each row, so that Ctrl-C can stop a long run between rows instead of
            // after the whole set.
            check_signals();
            py::int_ row(i);
            if (scoring == Scoring::Peer) set.sum = set.sum + peer_score(set, row);
            else if (scoring == Scoring::Objective) set.sum = set.sum + objective_score(set, row);
            else set.sum = set.sum + gap_score(set, other, row, alternatives);
        }
    }

private:
    // The job's model supplies settings such as time_limit and output_type; the clause weights
    // come from network_, which is passed in separately.
    py::object model() const { return job_.attr("model"); }

    // The network's clause weights for one instance row, as a flat array.
    py::object weights_of(py::handle instance_row) const {
        // The row is wrapped in a list to form a batch of one: a row of 4 numbers becomes an array
        // of shape (1, 4). The flatten at the end removes that extra dimension again. The cast to
        // float32 matches the default type of torch parameters, where numpy would often supply
        // float64.
        py::object torch = g_["torch"];
        py::list one_row;
        one_row.append(instance_row);
        py::object batch = g_["np"].attr("array")(one_row);
        py::object inputs = torch.attr("tensor")(batch, py::arg("dtype") = torch.attr("float32"));
        // A tensor that tracks gradients refuses numpy(), so detach has to come first.
        return network_(inputs).attr("detach")().attr("numpy")().attr("flatten")();
    }

    // Weights, and with `search` the one solution the model's search finds
    // for them, both without gradient tracking.
    std::pair<py::object, py::object> predict(const RowSet& set, py::handle row, bool search) const {
        // Declared outside the callback so that they outlive the context. Without search,
        // predictions stays a null object, so a caller passing false may read only the first of
        // the pair, as peer_score does.
        py::object weights, predictions;
        with_context(g_["torch"].attr("no_grad")(), [&] {
            weights = weights_of(set.P[row]);
            // One prediction is requested and [0] takes it out of the result. The search is bound
            // by the model's time_limit, so its answer can be valued below the true solution; the
            // callers count those rows in not_found.
            if (search)
                predictions = optimize_(weights, set.X_mask[row], py::arg("num_predictions") = 1,
                                        py::arg("hamming_distance") = 0,
                                        py::arg("time_limit") = model().attr("time_limit"))[py::int_(0)];
            return py::none();
        });
        return {weights, predictions};
    }

    // The shift by offset_ happens here and nowhere else, so callers pass solutions as they are
    // stored. With an offset of 1, a stored category 3 is valued as 2.
    py::object valuation(py::handle solution, py::handle mask_row, py::handle weights) const {
        py::object m = model();
        return g_["get_value"](solution - offset_, mask_row, weights, m.attr("output_type"), num_categories_,
                               m.attr("num_reasoning_cycles"), job_.attr("all_clauses"));
    }
    // valuation yields a pair and the value is its first item.
    py::object value_of(py::handle solution, py::handle mask_row, py::handle weights) const {
        return unpack_pair(valuation(solution, mask_row, weights))[0];
    }

    // 1 when some peer answer is valued strictly above the true solution.
    py::object peer_score(const RowSet& set, py::handle row) const {
        // No search is needed, because the row is judged only by the given peer answers.
        py::object weights = predict(set, row, false).first;
        py::object mask_row = set.X_mask[row];
        py::object value = value_of(set.X[row], mask_row, weights);
        bool beaten = false;
        // Each peer is valued under the true solution's mask and the same weights, so the values
        // are comparable. A tie does not count: with a true value of 5, peers at 3 and 5 score 0,
        // while peers at 3 and 6 score 1. A row without peers scores 0. The mean over the rows is
        // therefore the share of beaten rows.
        for (py::handle peer : set.A[row])
            if (compare(value_of(peer, mask_row, weights), value, Py_GT)) beaten = true;
        return py::int_(beaten ? 1 : 0);
    }

    // The score comes from obj_function alone, on the instance and both solutions brought back
    // from their flat form. The two valuations only serve to tell whether the search missed the
    // optimum.
    py::object objective_score(RowSet& set, py::handle row) const {
        auto [weights, predictions] = predict(set, row, true);
        py::object mask_row = set.X_mask[row];
        py::object value_true = value_of(set.X[row], mask_row, weights);
        py::object value_predicted = value_of(predictions, mask_row, weights);
        py::object linearizer = job_.attr("dataset_linearizer_full");
        py::object p = linearizer.attr("delinearize_p")(set.P_full[row], set.P_mask_full[row]);
        py::object x = linearizer.attr("delinearize_x")(set.X[row], mask_row);
        // The searched solution is unfolded with the true solution's mask, so that x and x_pred
        // reach obj_function in the same layout.
        py::object x_pred = linearizer.attr("delinearize_x")(predictions, mask_row);
        py::object score = job_.attr("obj_function")(p, x, x_pred);
        // A true solution valued strictly above the searched one proves that a better solution
        // existed than the search returned. Equal values count as found.
        if (compare(value_true, value_predicted, Py_GT)) ++set.not_found;
        return score;
    }

    // Where the true solution lies between the searched one (0) and the
    // average of the other set's first rows (1).
    py::object gap_score(RowSet& set, const RowSet& other, py::handle row, long alternatives) const {
        // The searched solution stands for the optimum under the current weights, and the mean
        // value of the other set's first solutions stands for an arbitrary guess. The true
        // solution is placed on the scale between the two.
        auto [weights, predictions] = predict(set, row, true);
        py::object mask_row = set.X_mask[row];
        py::object value_true = value_of(set.X[row], mask_row, weights);
        py::object value_predicted = value_of(predictions, mask_row, weights);
        py::object other_mask_row = other.X_mask[row];
        py::list other_values;
        for (long j = 0; j < alternatives; ++j)
            other_values.append(valuation(other.X[py::int_(j)], other_mask_row, weights)[py::int_(0)]);
        py::object other_mean = g_["np"].attr("mean")(other_values);
        // Tested first, since the scale makes no sense when its upper end is not the highest
        // value. The row then scores 0 and is counted, so that warn_not_found can report it.
        if (compare(value_true, value_predicted, Py_GT)) {
            ++set.not_found;
            return py::int_(0);
        }
        // When the average alternative is valued as high as the searched solution, the weights
        // tell nothing apart and the row gets the worst score. This also keeps the divisor below
        // from being zero.
        if (compare(other_mean, value_predicted, Py_GE)) return py::int_(1);
        // With a searched value of 10 and a mean of 2, a true value of 8 gives 1 - 6/8 = 0.25, and
        // a true value of 10 gives 0.
        py::object score = py::int_(1) - (value_true - other_mean) / (value_predicted - other_mean);
        // Comparisons with NaN are false, so a NaN value slips past both tests above. Left alone,
        // it would turn the sum and the mean of the whole set into NaN.
        if (py::bool_(g_["np"].attr("isnan")(score))) return py::int_(1);
        // Reached when the true solution is valued below the mean: in the example above, a true
        // value of 1 gives 1.125, which is cut to 1.
        if (compare(score, py::int_(1), Py_GT)) return py::int_(1);
        if (compare(score, py::int_(0), Py_LT)) return py::int_(0);
        return score;
    }

    // A borrowed handle and a reference: neither keeps its target alive, so an Evaluation must not
    // outlast the evaluate call that builds it.
    py::handle job_;
    const ModuleGlobals& g_;
    py::object num_categories_, offset_, network_, optimize_;
};

// The order sets the priority. Peer answers win over an objective function, but only when both
// sets have them; with just one list given, the choice falls to obj_function or the gap.
Scoring scoring_of(py::handle job, py::handle A_lin_train, py::handle A_lin_val) {
    if (!A_lin_train.is_none() && !A_lin_val.is_none()) return Scoring::Peer;
    if (!py::object(job.attr("obj_function")).is_none()) return Scoring::Objective;
    return Scoring::Gap;
}

// The casts avoid integer division, which would turn 3 / 40 into 0. With 40 rows, 2 misses are
// exactly 0.05 and stay silent, while 3 give 0.075 and warn.
void warn_not_found(const ModuleGlobals& g, const RowSet& set, long rows) {
    if (static_cast<double>(set.not_found) / static_cast<double>(rows) <= kNotFoundShare) return;
    g["warning"](1, cat("In ", py::int_(set.not_found), " out of ", py::int_(rows), " evaluations on the ", set.name,
                        " data, the optimum was not found. Consider increasing 'time_limit'."));
}

// The guard of the peer and objective scorings: interrupts go on as
// interrupts, forwarded failures as the sentinel, anything else is shown and
// filed before the sentinel.
void handle_scoring_failure(const ModuleGlobals& g, Scoring scoring, const py::error_already_set& caught) {
    if (caught.matches(PyExc_KeyboardInterrupt)) {
        // error_already_set takes over the pending Python error when it is constructed, so the
        // error must be set right before the throw.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    const std::string message = text(caught.value());
    if (message == kForwarding) forward_sentinel(caught);
    const bool objective = scoring == Scoring::Objective;
    // An interrupt can also arrive as another exception type that carries only this text, so it is
    // turned back into a real KeyboardInterrupt.
    if (objective && message == "KeyboardInterrupt") raise(PyExc_KeyboardInterrupt, "KeyboardInterrupt");
    const char* shown = objective ? "The following error occurred in the custom objective function:"
                                  : "The following error occurred while valuing the peer answers:";
    // Shown without raising, so that the exception's value can still be printed and the record
    // filed before the sentinel goes out.
    g["error"](shown, py::arg("raise_exception") = false);
    g.lookup("print")(caught.value());
    const char* note = objective ? "\nError occured in the custom objective function:\n"
                                 : "\nError occurred while valuing the peer answers:\n";
    g["error_log"]("None", cat(traceback_text(caught), note, message));
    raise_forwarding(shown, caught);
}

// Both sets are taken by value because their sums and counts grow during scoring; each call thus
// starts from zero.
py::object evaluate(py::handle job, const ModuleGlobals& g, RowSet train, RowSet val, const Evaluation& evaluation,
                    Scoring scoring, py::handle verbose) {
    // Kept outside the lambda because the warnings after it need the count.
    long rows = 0;
    auto score_and_update = [&]() -> py::object {
        py::object n_train = train.P.attr("shape")[py::int_(0)], n_val = val.P.attr("shape")[py::int_(0)];
        // Both sets are scored on as many rows as the smaller one has: 100 training and 30
        // validation rows give 30 of each.
        py::object n = compare(n_val, n_train, Py_LT) ? n_val : n_train;
        // An empty set makes n zero, and this check stops it before the means divide by n.
        g.check(compare(n, py::int_(0), Py_GT), cat("'num_evaluations' must be a int > 0, but got ", n));
        rows = as_int64(n);
        // Capped by rows as well, so index j exists in the other set: 10 rows give 10
        // alternatives, 100 rows give 25.
        const long alternatives = rows < kMaxAlternatives ? rows : kMaxAlternatives;
        evaluation.score_rows(scoring, train, val, rows, alternatives);
        evaluation.score_rows(scoring, val, train, rows, alternatives);
        // Python's division, so integer sums keep their fraction: 3 beaten rows out of 8 give
        // 0.375.
        py::object mean_train = train.sum / n, mean_val = val.sum / n;
        if (compare(verbose, py::int_(1), Py_GE)) {
            Labels labels = labels_of(scoring);
            g["log"](1, cat(labels.train, mean_train));
            g["log"](1, cat(labels.val, mean_val));
        }
        // Only the validation mean decides about saving; the training mean is just logged. As this
        // runs inside the lambda, a failure while saving goes through the same guard as a scoring
        // failure in the peer and objective cases.
        return job.attr("update")(mean_val);
    };
    // Gap scoring runs without the guard, so its exceptions reach the caller as they were raised.
    py::object saved = scoring == Scoring::Gap
                           ? score_and_update()
                           : run_guarded(score_and_update, [&](const py::error_already_set& caught) {
                                 handle_scoring_failure(g, scoring, caught);
                             });
    // The warnings come after update and do not influence whether the model is saved.
    warn_not_found(g, train, rows);
    warn_not_found(g, val, rows);
    g.lookup("print")();
    return saved;
}

// The methods capture g by copy, since they outlive the module's setup function, where the
// original is a local variable.
void define_saving_job(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "SavingJob");
    add_model_repr(cls, {shown_attribute("model"), shown_attribute("best_value_val")});
    cls.attr("__doc__") =
        "The best-epoch keeper of a training run: evaluates the model and saves it\n"
        "whenever validation improves.\n\n"
        "SavingJob(model, obj_function, output_dim_encoded, num_reasoning_cycles,\n"
        "dataset_linearizer_full). model (the model being trained, with save);\n"
        "obj_function (callable of p, x, x_pred, lower is better, or None);\n"
        "output_dim_encoded (int, encoded solution bits); num_reasoning_cycles (int,\n"
        "literals per clause); dataset_linearizer_full (Dataset_Linearizer over all\n"
        "instance columns). Nothing is checked.\n"
        "\n"
        "Attributes:\n"
        "    model: the model being trained.\n"
        "    dataset_linearizer_full: the Dataset_Linearizer over all instance columns.\n"
        "    best_value_val (float): the best validation value so far; inf at first.\n"
        "    obj_function: the objective callable, or None.\n"
        "    all_clauses (numpy.ndarray): every clause over the encoded solution bits.\n"
        "\n"
        "Args:\n"
        "    model (object): the model being trained, with save.\n"
        "    obj_function (callable or None): a function of p, x and x_pred, lower is better.\n"
        "    output_dim_encoded (int): the encoded solution bits.\n"
        "    num_reasoning_cycles (int): the literals per clause.\n"
        "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the layout over all\n"
        "        instance columns.";
    add_method(cls, "__init__",
               [g](py::object self, py::object model, py::object obj_function, py::object output_dim_encoded,
                   py::object num_reasoning_cycles, py::object dataset_linearizer_full) {
                   py::setattr(self, "model", model);
                   py::setattr(self, "dataset_linearizer_full", dataset_linearizer_full);
                   // With infinity as the start, the first finite value passes update's strict
                   // comparison and is saved.
                   py::setattr(self, "best_value_val", g["np"].attr("inf"));
                   py::setattr(self, "obj_function", obj_function);
                   // Built once here and handed to get_value at each valuation. The cycle count
                   // passed beside it is read from the model, not from this argument, so the two
                   // should be the same number.
                   py::object clauses = g["helper_function1"](output_dim_encoded, num_reasoning_cycles);
                   py::setattr(self, "all_clauses", g["np"].attr("asarray")(clauses));
               },
               py::arg("model"), py::arg("obj_function"), py::arg("output_dim_encoded"),
               py::arg("num_reasoning_cycles"), py::arg("dataset_linearizer_full"),
               "Keeps the arguments and the clause table; no value is kept yet. Nothing is checked.\n\n"
               "Args:\n"
               "    model (object): the model being trained, with save.\n"
               "    obj_function (callable or None): a function of p, x and x_pred, lower is better.\n"
               "    output_dim_encoded (int): the encoded solution bits.\n"
               "    num_reasoning_cycles (int): the literals per clause.\n"
               "    dataset_linearizer_full (tovarin.optimization.Bounds.Dataset_Linearizer): the layout over all\n"
               "        instance columns.");
    add_method(cls, "update",
               [g](py::object self, py::object value_val) {
                   require(g, value_val, "value_val", kind::any_number);
                   // Strictly lower is required: after 0.30, another 0.30 saves nothing and 0.29
                   // does. NaN compares false and is turned down too.
                   if (!compare(value_val, self.attr("best_value_val"), Py_LT)) return false;
                   // Stored as a plain Python float, whichever numeric type came in.
                   py::setattr(self, "best_value_val", py::float_(value_val));
                   self.attr("model").attr("save")();
                   return true;
               },
               py::arg("value_val"),
               "Keeps the best epoch: saves the model when value_val is the lowest validation value so far.\n\n"
               "Args:\n"
               "    value_val (int, float or numpy.number): the validation value; lower is better.\n\n"
               "Returns:\n"
               "    bool: True when the model was saved, else False.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a value that is not a number.");
    add_method(cls, "evaluate",
               [g](py::object self, py::object P_lin_train, py::object X_lin_train, py::object P_lin_val,
                   py::object X_lin_val, py::object X_mask_train, py::object X_mask_val, py::object num_categories,
                   py::object offset, py::object model, py::object optimize, py::object A_lin_train,
                   py::object A_lin_val, py::object P_lin_train_full, py::object P_mask_train_full,
                   py::object P_lin_val_full, py::object P_mask_val_full, py::object verbose) {
                   // Filled by position, so the order must follow RowSet's members. Most of them
                   // share one type, and the compiler would not notice a swap. The sum and the
                   // count keep their defaults.
                   RowSet train{"training", P_lin_train, X_lin_train, X_mask_train, A_lin_train, P_lin_train_full,
                                P_mask_train_full};
                   RowSet val{"validation", P_lin_val, X_lin_val, X_mask_val, A_lin_val, P_lin_val_full,
                              P_mask_val_full};
                   // The model argument is the network that computes weights, not the job's own
                   // model attribute.
                   Evaluation evaluation(self, g, num_categories, offset, model, optimize);
                   return evaluate(self, g, std::move(train), std::move(val), evaluation,
                                   scoring_of(self, A_lin_train, A_lin_val), verbose);
               },
               py::arg("P_lin_train"), py::arg("X_lin_train"), py::arg("P_lin_val"), py::arg("X_lin_val"),
               py::arg("X_mask_train"), py::arg("X_mask_val"), py::arg("num_categories"), py::arg("offset"),
               py::arg("model"), py::arg("optimize"), py::arg("A_lin_train"), py::arg("A_lin_val"),
               py::arg("P_lin_train_full"), py::arg("P_mask_train_full"), py::arg("P_lin_val_full"),
               py::arg("P_mask_val_full"), py::arg("verbose"),
               "Scores the model on training and validation rows and keeps the epoch when the validation score is best.\n\n"
               "Scores against the alternative solutions when both A_lin_train and A_lin_val are given, else by\n"
               "obj_function(p, x, x_pred) when there is one, else by the optimum gap. Ctrl-C reaches the caller as a\n"
               "KeyboardInterrupt.\n\n"
               "Args:\n"
               "    P_lin_train (numpy.ndarray): 2-D, the training instance rows.\n"
               "    X_lin_train (numpy.ndarray): 2-D, the training solutions.\n"
               "    P_lin_val (numpy.ndarray): 2-D, the validation instance rows.\n"
               "    X_lin_val (numpy.ndarray): 2-D, the validation solutions.\n"
               "    X_mask_train (numpy.ndarray): the training solution masks.\n"
               "    X_mask_val (numpy.ndarray): the validation solution masks.\n"
               "    num_categories (int): the categories of a categorical solution.\n"
               "    offset (int): the value shift of categorical solutions.\n"
               "    model (torch.nn.Module): the network.\n"
               "    optimize (callable): the model's search, called with weights and a mask row.\n"
               "    A_lin_train (list or None): the alternative training solutions.\n"
               "    A_lin_val (list or None): the alternative validation solutions.\n"
               "    P_lin_train_full (numpy.ndarray): the training instance rows over all columns, for obj_function.\n"
               "    P_mask_train_full (numpy.ndarray): their masks.\n"
               "    P_lin_val_full (numpy.ndarray): the validation instance rows over all columns.\n"
               "    P_mask_val_full (numpy.ndarray): their masks.\n"
               "    verbose (int): the output level.\n\n"
               "Returns:\n"
               "    bool: update's answer: True when the model was saved.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding' when a check fails, or when scoring by the alternatives or by\n"
               "        obj_function fails, after showing the error and filing a failure record.");
}

}  // namespace

TOVARIN_MODULE(Saving, m) {
    // The names bound here are the ones the code above reads through g, such as np, torch and
    // get_value. print is not among them and is fetched with g.lookup.
    import_as(m, "numpy", "np");
    import_as(m, "torch", "torch");
    import_as(m, "traceback", "traceback");
    import_names(m, "tovarin.utils.utils",
                 {"error", "get_value", "assert_error", "warning", "log", "error_log", "helper_function1"});

    ModuleGlobals g(m);
    define_saving_job(m, g);
}
