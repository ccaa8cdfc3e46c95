/*
 * Closes a training run in two steps: the epochs run until done or interrupted, and then the
 * stored network is loaded again. An interrupt is absorbed in the first step, so the caller can
 * still go on to the second.
 */
#include "bind/learn/best_epoch.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/guard.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"

namespace tovarin::bind {

void run_until_interrupted(const ModuleGlobals& g, const std::function<void()>& epochs) {
    try {
        epochs();
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_KeyboardInterrupt)) throw;
        g.info(py::int_(1), "Training interrupted by user.");
    }
}

void reload_best_epoch(const ModuleGlobals& g, py::handle self, py::object best_epoch, py::handle fallback_epoch) {
    guarded(g, self.attr("key"), cat("Training failed. Please contact ", settings::support_address),
            OnInterrupt::end_process, [&] {
                // Saving first gives the load below something to read. With best_epoch 0 and
                // fallback_epoch 50, the message then names epoch 50.
                if (compare(best_epoch, py::int_(0), Py_EQ)) {
                    self.attr("save")();
                    best_epoch = py::reinterpret_borrow<py::object>(fallback_epoch);
                }
                self.attr("load")();
                g["log"](self.attr("verbose"),
                         cat("Loading best model according to validation accuracy [Epoch ", best_epoch, "].\n"));
                return py::none();
            });
}

}  // namespace tovarin::bind
