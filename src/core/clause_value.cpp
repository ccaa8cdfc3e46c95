/*
 * Turns a strided sign matrix into packed literal rows, and values or filters clauses against bits
 * and masks. Literal slots are the shared form: clause_table_from_matrix writes them, while
 * assignment_value and kept_clauses decode a slot l back to bit |l| - 1. Padding zeros are skipped
 * when valuing but count as a fault when filtering, so a padded table can stop kept_clauses.
 * present_clauses reads the matrix directly.
 */
#include "core/clause_value.hpp"

#include <algorithm>

namespace tovarin::core {

namespace {
// Strides in bytes serve as element steps because an entry is one byte wide.
std::int8_t entry(const ClauseMatrixView& m, std::int64_t bit, std::int64_t clause) {
    return *(m.data + bit * m.bit_stride + clause * m.clause_stride);
}
}  // namespace

std::optional<OwnedClauseTable> clause_table_from_matrix(const ClauseMatrixView& matrix) {
    std::vector<std::int64_t> count(static_cast<std::size_t>(matrix.clauses), 0);
    for (std::int64_t j = 0; j < matrix.bits; ++j)
        for (std::int64_t i = 0; i < matrix.clauses; ++i) {
            std::int8_t a = entry(matrix, j, i);
            if (a < -1 || a > 1) return std::nullopt;
            count[i] += a != 0;
        }
    OwnedClauseTable table;
    table.clauses = matrix.clauses;
    table.width = count.empty() ? 0 : *std::max_element(count.begin(), count.end());
    table.literals.assign(static_cast<std::size_t>(table.clauses * table.width), 0);
    // The counts now restart as each clause's next free slot; bits are visited in ascending order,
    // so a column 0, -1, +1 at width 3 becomes -2, 3, 0.
    std::fill(count.begin(), count.end(), 0);
    for (std::int64_t j = 0; j < matrix.bits; ++j)
        for (std::int64_t i = 0; i < matrix.clauses; ++i) {
            std::int8_t a = entry(matrix, j, i);
            if (a != 0) table.literals[i * table.width + count[i]++] = a * (j + 1);
        }
    return table;
}

double assignment_value(const ClauseTable& table, const double* weights, const std::uint8_t* bits,
                        const double* bit_mask, std::int64_t k) {
    double value = 0.0;
    for (std::int64_t i = 0; i < table.clauses; ++i) {
        const std::int64_t* row = table.literals + i * table.width;
        std::int64_t sum = 0;
        double present = 0.0;
        for (std::int64_t t = 0; t < table.width; ++t) {
            std::int64_t lit = row[t];
            if (lit == 0) continue;
            std::int64_t bit = (lit > 0 ? lit : -lit) - 1;
            std::int64_t sign = lit > 0 ? 1 : -1;
            // A true literal adds 1 and a false one -1: with k = 3, only three more false than
            // true literals give -3, so a clause of fewer than k literals never counts as false.
            sum += (2 * static_cast<std::int64_t>(bits[bit]) - 1) * sign;
            if (bit_mask) present += bit_mask[bit];
        }
        bool is_present = bit_mask == nullptr || present == static_cast<double>(k);
        if (is_present && sum == -k) value -= weights[i];
    }
    return value;
}

void present_clauses(const ClauseMatrixView& matrix, const double* mask, std::int64_t k, std::int64_t* out) {
    std::vector<double> sums(static_cast<std::size_t>(matrix.clauses), 0.0);
    for (std::int64_t j = 0; j < matrix.bits; ++j) {
        double m = mask[j];
        if (m == 0.0) continue;  // adds +0.0 to every sum: no change
        for (std::int64_t i = 0; i < matrix.clauses; ++i) {
            std::int8_t a = entry(matrix, j, i);
            // The sign is dropped, since presence depends only on which bits a clause reads.
            if (a != 0) sums[i] += m * static_cast<double>(a < 0 ? -a : a);
        }
    }
    for (std::int64_t i = 0; i < matrix.clauses; ++i) out[i] = sums[i] == static_cast<double>(k) ? 1 : 0;
}

KeptClauses kept_clauses(const ClauseTable& table, const std::uint8_t* present, std::int64_t elements) {
    KeptClauses out;
    for (std::int64_t row = 0; row < table.clauses; ++row) {
        const std::int64_t* literal = table.literals + row * table.width;
        bool kept = true;
        for (std::int64_t k = 0; k < table.width; ++k) {
            const std::int64_t l = literal[k];
            // Must precede the lookup below, which would otherwise index outside `present`. On a
            // fault, `rows` still holds the clauses kept before it.
            if (l == 0 || l > elements || l < -elements) {
                out.fault_row = row;
                out.fault_literal = l;
                return out;
            }
            if (present[(l > 0 ? l : -l) - 1] == 0) {
                kept = false;
                break;
            }
        }
        if (kept) out.rows.push_back(row);
    }
    return out;
}

}  // namespace tovarin::core
