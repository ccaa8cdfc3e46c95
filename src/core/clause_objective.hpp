// Weighted two-literal clauses gathered into one quadratic function of the
// bits: the objective that subtracts, for every kept clause, its weight
// times the product of its two literal factors (1 - b for a positive
// literal, b for a negative one), written as a constant, one coefficient per
// bit and one per pair of bits.
#pragma once
#include "core/clause_value.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovarin::core {

struct ClauseObjective {
    std::int64_t kept = 0;       // clauses whose literals all name present bits
    double constant = 0.0;
    std::vector<double> linear;  // one per bit
    // Pairs i < j in (i, j) order, each with the sum of its contributions.
    std::vector<std::int64_t> first, second;
    std::vector<double> quadratic;
};

enum class ClauseObjectiveFault {
    none,
    too_few_weights,  // fewer weights than clauses
    bad_literal,      // a literal 0, beyond +-bits, or beyond the mask
};

struct ClauseObjectiveResult {
    ClauseObjectiveFault fault = ClauseObjectiveFault::none;
    std::int64_t clause = -1;   // the clause of a bad literal
    std::int64_t literal = 0;   // the bad literal itself
    ClauseObjective objective;
};

// One pass over the clauses (width 2) in order. A clause is dropped at its
// first literal whose bit has mask 0 (its later literals are not read);
// otherwise it adds -w * f1 * f2, with b * b = b when both literals name one
// bit. Contributions to one coefficient are summed in clause order. Weights
// beyond the clause count are ignored.
ClauseObjectiveResult clause_objective(const ClauseTable& table, const double* weights, std::int64_t weight_count,
                                       const std::uint8_t* mask, std::int64_t mask_count, std::int64_t bits);

}  // namespace tovarin::core
