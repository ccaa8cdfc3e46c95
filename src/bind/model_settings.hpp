// The constructors' common steps of the network models: the compute device,
// the parameter dict and the checks of its settings.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// torch.device("cuda") when torch.cuda.is_available() is true, else
// torch.device("cpu"), through the module's own torch; errors propagate.
py::object choose_device(const ModuleGlobals& g);

// assert_error(isinstance(params, dict), "'params' must be a dict, but got
// type <type>"): a dict subclass passes; nothing of params is called.
void check_params_dict(const ModuleGlobals& g, py::handle params);

// self.<name> = get(name, fallback), with get the parameter dict's own get:
// the value is stored as given.
void read_setting(py::handle self, py::handle get, const char* name, py::object fallback);

// The settings' checks: the type test first, then Python's comparison
// (numpy scalars, NaN), which runs only when the type passes.
// An int (bool included) or numpy integer, >= lowest.
bool integer_at_least(py::handle value, long lowest);
// A float (float64 included, float32 not), > limit.
bool float_above(py::handle value, double limit);
// An integer equal to 0, 1, 2 or the debug level.
bool is_output_level(py::handle verbose);

}  // namespace tovarin::bind
