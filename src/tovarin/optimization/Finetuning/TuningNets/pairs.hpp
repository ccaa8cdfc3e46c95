// The preference pairs of one side of a training run: every (instance,
// alternative) pair as one row, instances in order and each instance's
// alternatives in their row order.
#pragma once
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {

// The six pair arrays (numpy), one row or value per pair.
struct Pairs {
    py::object P, X, mask, A, obj_x, obj_a;
};

// The six arrays from the converted P, X and mask and the caller's A, Obj_X
// and Obj_A of one side, built in that order, each by a pass over its own
// input's entries with len(A[i]) the count of instance i. Obj_X gives its
// entry's first value to every pair of the instance; Obj_A one value per
// alternative or one for all, else a failed check naming obj_a_name. No
// instance at all fails with numpy's stacking error.
Pairs assemble_pairs(const bind::ModuleGlobals& g, const char* obj_a_name, py::handle P, py::handle X,
                     py::handle mask, py::handle A, py::handle obj_x, py::handle obj_a);

}  // namespace tovarin::tuning
