// The constructors' common steps of the network models: the compute device,
// the parameter dict and the checks of its settings.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// torch.device("cuda") when torch.cuda.is_available() is true, else
// torch.device("cpu"), through the module's own torch; errors propagate.
py::object choose_device(const ModuleGlobals& g);

// assert_error(isinstance(params, dict), "'params' must be a dict, but got
// type <type>"): a dict subclass passes; nothing of params is called.
void check_params_dict(const ModuleGlobals& g, py::handle params);

// The fields every network model starts from: the compute device and no
// input or output width yet (-1); then params checked as a dict.
void start_network_fields(const ModuleGlobals& g, py::handle self, py::handle params);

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

// The settings and sizes a model text gives pass these before anything is
// built from them, so that no text makes a load compute or allocate without
// bound. A refused value raises ValueError naming the key (never printing
// the value, which may be huge), and the loading guard reports it.
void check_text_field(bool ok, const char* key);
// The largest size a text may give for a dimension, a width or a count of
// categories: what a tensor dimension and a table index hold everywhere.
inline constexpr long kLargestTextSize = 2147483647L;
// An integer as integer_at_least has it, and at most kLargestTextSize.
bool size_in_range(py::handle value, long lowest);
// float_above, and finite: no inf, no NaN.
bool finite_float_above(py::handle value, double limit);
// A learning rate a float32 network can take: finite_float_above(value, 0)
// and at most the largest float32.
bool learning_rate_in_range(py::handle value);
// The longest time limit a text may give, in seconds: a search's clock
// counts no further than some 292 years.
inline constexpr double kLargestTextSeconds = 1e9;
// finite_float_above(value, 0) and at most kLargestTextSeconds.
bool seconds_in_range(py::handle value);
// A list whose every entry is size_in_range(value, 1).
bool is_width_list(py::handle value);
// n encoded bits and k literals per clause (both checked integers before):
// the networks refuse a model without clauses, and there is none when k
// exceeds n; nor can a network have more clause outputs than 64 bits count.
// Checked with logarithms, never with 2**k.
void check_text_clauses(py::handle n, py::handle k);

}  // namespace tovarin::bind
