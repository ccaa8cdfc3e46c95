// What the Pyomo model bridges share: the guard of model building, the
// instance as a dict, and the read-back from solver bits to a solution.
#pragma once
#include "bind/guard.hpp"

#include <cstdint>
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
