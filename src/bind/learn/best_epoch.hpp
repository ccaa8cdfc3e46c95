// How the training of every network model ends: its epochs run until done
// or until Ctrl-C, then the best checkpoint comes back.
#pragma once
#include "bind/python/globals.hpp"

#include <functional>

namespace tovarin::bind {
namespace py = pybind11;

// Runs epochs(); a KeyboardInterrupt in it ends them early with
// info(1, "Training interrupted by user."). Other exceptions go on.
void run_until_interrupted(const ModuleGlobals& g, const std::function<void()>& epochs);

// Under the training guard ("Training failed. Please contact " and the
// support address, under self.key; Ctrl-C ends the process): when
// best_epoch is 0 nothing was stored, so self.save() stores the network as
// it is and fallback_epoch names it; then self.load() and
// log(self.verbose, "Loading best model according to validation accuracy
// [Epoch <n>].\n").
void reload_best_epoch(const ModuleGlobals& g, py::handle self, py::object best_epoch, py::handle fallback_epoch);

}  // namespace tovarin::bind
