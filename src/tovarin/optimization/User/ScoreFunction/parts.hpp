// tovarin.optimization.User.ScoreFunction: report metrics run in a separate,
// limited process (the metric host), and written by the language model.
#pragma once
#include "bind/python/globals.hpp"

#include <functional>

namespace tovarin::score {
namespace py = pybind11;

// Runs `count` solutions whose pickled input is `payload` in the metric host.
// Printed output goes to the caller's sys.stdout and sys.stderr as it comes;
// every record that finishes one solution goes to `on_solution` in order.
// Returns the record that ended the call early (an output-check error, an
// interrupt or exit of the metric, unreadable input), or None. Raises
// KeyboardInterrupt on Ctrl-C and RuntimeError when the host cannot start or
// stops; the host is then ended and a new one starts at the next call.
py::object run_in_host(const py::bytes& payload, Py_ssize_t count,
                       const std::function<void(const py::dict& record)>& on_solution);

void define_score_function(py::module_& m, const tovarin::bind::ModuleGlobals& g);
void define_generation(py::module_& m, const tovarin::bind::ModuleGlobals& g);

}  // namespace tovarin::score
