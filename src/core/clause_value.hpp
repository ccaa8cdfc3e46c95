// Valuation of an assignment of bits under weighted clauses. A clause is a
// row of literal slots, each +(bit + 1) for a positive literal, -(bit + 1)
// for a negative one, or 0 for an empty slot. The weighted-clause search and
// the solution valuation share it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovarin::core {

// Row-major clauses x width literal slots (no ownership).
struct ClauseTable {
    const std::int64_t* literals;
    std::int64_t clauses;
    std::int64_t width;
};

// An int8 matrix of any layout: bits x clauses, entries -1, 0 or +1.
struct ClauseMatrixView {
    const std::int8_t* data;
    std::int64_t bits;
    std::int64_t clauses;
    std::ptrdiff_t bit_stride;     // bytes between rows
    std::ptrdiff_t clause_stride;  // bytes between columns
};

// The matrix as literal slots: one row per column, its non-zero entries in
// bit order, padded with 0 to the widest column. Nothing when an entry is
// not -1, 0 or +1.
struct OwnedClauseTable {
    std::vector<std::int64_t> literals;
    std::int64_t clauses = 0;
    std::int64_t width = 0;
    ClauseTable view() const { return {literals.data(), clauses, width}; }
};
std::optional<OwnedClauseTable> clause_table_from_matrix(const ClauseMatrixView& matrix);

// Clause i is false when the sum over its literals of (2 * bit - 1) * sign
// equals -k, and present when the sum of bit_mask over its literal bits
// equals k (every clause is present without a mask). Returns 0 minus the
// weights of the present false clauses, subtracted in clause order.
double assignment_value(const ClauseTable& table, const double* weights, const std::uint8_t* bits,
                        const double* bit_mask, std::int64_t k);

// Per clause column, the sum of mask[j] * |A(j, i)| over the rows j in
// order, compared with k: 1 when equal, else 0.
void present_clauses(const ClauseMatrixView& matrix, const double* mask, std::int64_t k, std::int64_t* out);

// The rows of a clause table whose literals all name present elements, in
// row order. A row is dropped at its first literal on an absent element; its
// later slots are not read. A slot that is 0 or names no element (|l| beyond
// `elements`) stops the scan: `fault_row` and `fault_literal` tell which.
struct KeptClauses {
    std::vector<std::int64_t> rows;
    std::int64_t fault_row = -1;
    std::int64_t fault_literal = 0;
    bool ok() const { return fault_row < 0; }
};
KeptClauses kept_clauses(const ClauseTable& table, const std::uint8_t* present, std::int64_t elements);

}  // namespace tovarin::core
