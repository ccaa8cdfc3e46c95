// The preference networks: Learnable, Constant and the preference model
// Finetuning. Each file attaches one group of Finetuning's methods, in the
// order of the class.
#pragma once
#include "bind/python/globals.hpp"
#include "core/clause_truth.hpp"

#include <optional>

namespace tovarin::tuning {
namespace py = pybind11;

// The private attribute that holds the model's network.
inline constexpr const char* kNetwork = "_Finetuning__model";

void define_networks(py::module_& m, const bind::ModuleGlobals& g);

void define_construction(py::handle cls, const bind::ModuleGlobals& g);
void define_model_text(py::handle cls, const bind::ModuleGlobals& g);
void define_clause_set(py::handle cls, const bind::ModuleGlobals& g);
void define_training(py::handle cls, const bind::ModuleGlobals& g);
void define_prediction(py::handle cls, const bind::ModuleGlobals& g);

// 2**int(k) * int(scipy.special.binom(n, k)) as an int, for n = the model's
// output_dim_encoded and k = its num_reasoning_cycles.
py::object clause_count(py::handle self, const bind::ModuleGlobals& g);

// A new network of the kind is_const names, built on the CPU through the
// module's own Constant or Learnable, and made the model's network once
// built; a failed build leaves the old one in place.
void build_network(py::handle self, const bind::ModuleGlobals& g);

// The literals of a clause matrix and the number of bits it reads.
struct TensorLiterals {
    core::ClauseLiterals literals;
    std::int64_t bits = 0;
};

// The literals of all_clauses for k literals per clause, when it is a plain
// float32 CPU matrix whose every column holds exactly k entries of +1 or -1;
// nothing otherwise (the dense formulas then apply).
std::optional<TensorLiterals> tensor_literals(const bind::ModuleGlobals& g, py::handle all_clauses, py::handle k);

enum class ClauseKernel {
    // 1 where the clause holds for the row, 0 where all its literals are false.
    truth,
    // 1 where every bit the clause reads is present in the mask row, else 0.
    cover,
};

// The kernel's rows x clauses result for a plain float32 CPU tensor of 0/1
// rows, as a new tensor; nothing for any other input. The int64 truths are
// the dense formula's own values and type; the float32 ones multiply
// float32 weights exactly as those do.
std::optional<py::object> clause_values_int64(const bind::ModuleGlobals& g, py::handle values,
                                              const TensorLiterals& literals);
std::optional<py::object> clause_values_float32(const bind::ModuleGlobals& g, ClauseKernel kernel,
                                                py::handle values, const TensorLiterals& literals);

}  // namespace tovarin::tuning
