// Room bind/pyomo: the Pyomo model bridges' common ground. The account-key
// check, the model-text round trip, source capture and builder evaluation,
// solver bits back to solutions, and solved models read back into dicts.
//
// What the Pyomo model bridges share: the guard of model building, the
// instance as a dict, and the read-back from solver bits to a solution.
#pragma once
#include "bind/python/guard.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// "Creating a Pyomo model failed. Please contact " and the support address.
std::string pyomo_model_failure();

// The account key's checks through the module's assert_error: a str, then
// not empty, refused with empty_message. A patched assert_error that returns
// on a key of another type skips the second check: only a str can be empty.
void check_account_key(const ModuleGlobals& g, py::handle key,
                       const char* empty_message = "'key' must be a non-empty string.");

// A Pyomo model kind's fields before compile: verbose, the account key
// (checked first), no builder, maximize True, and each of the kind's own
// source fields empty.
void init_bridge_model(const ModuleGlobals& g, py::handle self, py::handle verbose, py::handle key,
                       std::initializer_list<const char*> sources);

// The text of a Pyomo model kind: a JSON object of maximize, the kind's own
// source fields (str attributes of the same names) in the order given, and
// the builder's own text under pyomo_func ("" before compile). Returns a str.
py::object bridge_model_text(const ModuleGlobals& g, py::handle self, std::initializer_list<const char*> sources);

// A text of bridge_model_text restored into self. Every field is read and
// checked, and the builder made in full, before any field changes: a text
// that fails to load leaves the model as it was. Nothing of the builder's
// code runs here.
void load_bridge_model_text(const ModuleGlobals& g, py::handle self, py::handle model_as_string,
                            std::initializer_list<const char*> sources);

// The dedented source of a function the user hands to compile; a function
// whose source cannot be had shows why through error() and raises.
py::object captured_source(const ModuleGlobals& g, py::handle func);

// builder.evaluate(p, c, solver_params): the Pyomo model, or else the
// builder's own report that the user's function failed, which is shown and
// raised as the sentinel.
py::object evaluated_builder(const ModuleGlobals& g, py::handle builder, py::handle p, py::handle c,
                             py::handle solver_params);

// A pandas Series as its to_dict(); anything else unchanged.
py::object series_as_dict(const ModuleGlobals& g, py::object value);

// A 1-D presence mask as float64 values, read once; position i is absent
// when its value equals 0. A position beyond the mask raises numpy's
// IndexError.
class PresenceMask {
public:
    explicit PresenceMask(py::handle mask);
    bool absent(std::size_t i) const;

private:
    py::array values_;
    const double* data_;
    std::size_t size_;
};

// int(round(value)) as the interpreter computes it: halves to even, NaN
// and infinities raise there.
std::int64_t solver_bit(py::handle value);

// The read-back's last steps, from the bits of one solution: the bits
// themselves as int64 values when every element of the core model is
// binary; otherwise, per element, the proposal network's candidate that the
// bit chooses (one predict call, the candidates' dtype kept). Then
// delinearize_x with the mask, and the pair (x, deep copy of x).
py::tuple solution_from_bits(const ModuleGlobals& g, py::handle core_model, py::handle p_lin,
                             const std::vector<std::int64_t>& bits, py::handle x_mask);

// The docstring of a model kind's finetune_constants_with_preferences or
// finetune_constants_with_real_world_obj_values, named by `method`.
std::string finetune_constants_doc(const std::string& method);

// assert_error(False, "'model' must be a Pyomo ConcreteModel or a
// gurobipy.Model, but got type " + str(type(model))).
void refuse_model_kind(const ModuleGlobals& g, py::handle model);

}  // namespace tovarin::bind
