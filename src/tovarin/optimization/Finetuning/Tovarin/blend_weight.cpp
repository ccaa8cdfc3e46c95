// optimize_alpha: a Brent search for the blend weight that makes the blend
// pick the best candidates of validation records.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Finetuning/Tovarin/parts.hpp"

#include <memory>
#include <set>

namespace tovarin::blended {
namespace {
using namespace tovarin::bind;

// min(max(x, 0.0), 1.0) with Python's rules (the first argument wins ties).
py::float_ clipped(py::handle trial) {
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failed conversion, so the
    // pending Python error decides which it was.
    double x = PyFloat_AsDouble(trial.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // A trial of -0.3 becomes 0.0 and 1.2 becomes 1.0. NaN fails both comparisons and comes back
    // as NaN, as it does in Python.
    if (0.0 > x) x = 0.0;
    if (1.0 < x) x = 1.0;
    return py::float_(x);
}

// What one call of optimize_alpha shares between its evaluations.
struct Search {
    // Held as owning references, because the Python callback shares this struct and may be kept
    // alive by whoever holds the callback.
    py::object self;
    py::object dataset_val;
    // Trials in the order they were evaluated; the interrupt path of optimize_alpha reads the last
    // one.
    py::list alphas_tested;
    // Records without candidates already named in this call.
    std::set<py::ssize_t> warned;
};

// Blends one candidate's two values with Python arithmetic. With alpha 0.25, a pyomo value of 8
// and a finetuning value of 4, maximising gives 2 + 3 = 5 and minimising gives 2 - 3 = -1. The
// sign must match the blend that add_finetuning builds, or alpha would be tuned for a different
// objective.
py::object new_objective(py::handle self, const py::object& alpha, const py::object& pyomo_value,
                         const py::object& finetuning_value) {
    py::object own = alpha * pyomo_value;
    py::object learned = (py::int_(1) - alpha) * finetuning_value;
    return py::bool_(self.attr("maximize")) ? own + learned : own - learned;
}

// Sums, over the records, the true objective value of the candidate that the blend picks at this
// alpha. The blend only selects; its own value never enters the sum. The result therefore changes
// only when some record's pick changes, and is flat in between.
py::object metric(const ModuleGlobals& g, Search& search, const py::object& alpha) {
    g.lookup("print")(cat("testing alpha=", alpha));
    // Appended before any record is evaluated, so an interrupt in the middle of a trial still
    // finds that trial's alpha.
    search.alphas_tested.append(alpha);
    py::object total = py::float_(0.0);
    py::object core = search.self.attr("finetunedModel");
    const bool maximize = py::bool_(search.self.attr("maximize"));
    py::ssize_t r = 0;
    for (py::handle record : search.dataset_val.attr("data")) {
        // Counted before the skip below, so the warning names the record's real position in data.
        const py::ssize_t index = r++;
        py::object objective_vals = record.attr("objective_values");
        py::object pyomo_vals = record.attr("pyomo_values");
        py::list finetune_vals;
        // The core model is asked with alpha 0.0, not with the trial's alpha; the trial's alpha
        // enters only in new_objective.
        for (py::handle x : record.attr("list_of_x"))
            finetune_vals.append(core.attr("get_value")(record.attr("get_p")(), x, py::arg("alpha") = 0.0)[py::int_(1)]);
        const auto count = py::len(finetune_vals);
        // Checked before the empty case, so a record with values but no solutions is refused
        // rather than skipped.
        g.check(py::len(objective_vals) == py::len(pyomo_vals) && py::len(pyomo_vals) == count,
                "Mismatch in number of candidate solutions.");
        // argmax and argmin raise on an empty list, so such a record has to be skipped. The set
        // keeps the warning to one per record, however many trials run.
        if (count == 0) {
            if (search.warned.insert(index).second)
                g["warning"](search.self.attr("verbose"),
                             cat("Record ", py::int_(index),
                                 " of 'dataset_val' has no candidate solutions; it adds 0 to the metric."));
            continue;
        }
        py::list blended;
        for (std::size_t j = 0; j < count; ++j)
            blended.append(new_objective(search.self, alpha, pyomo_vals[py::int_(j)], finetune_vals[j]));
        // For blended values 3, 5, 1 argmax gives 1, and objective_vals[1] is added. On a tie
        // numpy returns the first index.
        py::object pick = g["np"].attr(maximize ? "argmax" : "argmin")(blended);
        total = total + objective_vals[py::int_(pick)];
    }
    return total;
}

void optimize_alpha(const ModuleGlobals& g, py::handle self, py::handle dataset_val) {
    py::object verbose = self.attr("verbose");
    g.info(verbose, "Starting to optimize alpha");
    auto search = std::make_shared<Search>();
    search->self = py::reinterpret_borrow<py::object>(self);
    search->dataset_val = py::reinterpret_borrow<py::object>(dataset_val);
    // The search minimises, so a maximised metric is handed over negated; metric itself keeps the
    // natural sign for the final message.
    py::cpp_function objective_to_minimise(
        [g, search](py::object alpha) -> py::object {
            py::object value = metric(g, *search, alpha);
            return py::bool_(search->self.attr("maximize")) ? -value : value;
        },
        py::name("objective_to_minimise"), py::arg("alpha"));

    py::object best_alpha, best_metric;
    try {
        py::dict options;
        options["xtol"] = 1e-05;
        // The bracket only starts Brent's method and does not bound it, so trials and the result
        // can fall outside [0, 1]. That is why the result is clipped and then measured again at
        // the clipped value.
        py::object res = g["minimize_scalar"](objective_to_minimise, py::arg("bracket") = py::make_tuple(0.0, 1.0),
                                              py::arg("method") = "brent", py::arg("options") = options);
        best_alpha = clipped(py::float_(res.attr("x")));
        best_metric = metric(g, *search, best_alpha);
    } catch (py::error_already_set& e) {
        if (!is_interrupt(e)) throw;
        g.info(verbose, "Optimizing alpha interrupted.");
        // Interrupted before any trial: nothing was measured, alpha stays.
        if (search->alphas_tested.empty()) return;
        best_alpha = clipped(py::float_(search->alphas_tested[search->alphas_tested.size() - 1]));
    }
    // Empty only after an interrupt, since the normal path has already measured. This runs outside
    // the try, so a second interrupt here propagates and leaves self.alpha as it was.
    if (!best_metric) best_metric = metric(g, *search, best_alpha);
    g.info(verbose, cat("alpha: ", best_alpha, ", metric: ", best_metric));
    py::setattr(self, "alpha", best_alpha);
}

}  // namespace

void define_blend_weight(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "optimize_alpha", [g](py::object self, py::object dataset_val) { optimize_alpha(g, self, dataset_val); },
        py::arg("dataset_val"),
        "Chooses the blend weight alpha on validation results by Brent's method on [0, 1]; sets alpha.\n\n"
        "Ctrl-C prints \"Optimizing alpha interrupted.\" and keeps the best alpha found.\n\n"
        "Args:\n"
        "    dataset_val (tovarin.optimization.Data.Dataset): a user-front data set whose data are the solved\n"
        "        validation records.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"Mismatch in number of candidate solutions.\",\n"
        "        when a record's lists of solutions and values differ in length.");
}

}  // namespace tovarin::blended
