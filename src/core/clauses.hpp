// The complete clause set over n bits with k literals per clause, and the one
// numbering every clause array shares: bit sets in the order of
// itertools.combinations(range(n), k), and within a set the 2**k polarity
// patterns in the order of itertools.product((+1, -1), repeat=k), so clause
// i = set_index * 2**k + pattern_index.
#pragma once
#include <cstdint>
#include <optional>

namespace tovarin::core {

// The largest clause set a model may use.
inline constexpr std::int64_t kMaxClauses = 200000;

struct ClauseSizes {
    std::int64_t n;        // bits
    std::int64_t k;        // literals per clause
    std::int64_t sets;     // C(n, k)
    std::int64_t patterns; // 2**k (0 when there is no set)
    std::int64_t clauses;  // sets * patterns
};

// The sizes of the clause set, or nothing when a count or the byte size of
// any of its arrays (int8 matrix, int64 table and bit sets, float32
// membership; taken over their non-zero dimensions, as numpy does) does not
// fit in a signed 64-bit integer. k > n gives no clause.
std::optional<ClauseSizes> clause_sizes(std::int64_t n, std::int64_t k);

// 2**k * C(n, k), or nothing when it does not fit in 64 bits.
std::optional<std::int64_t> clause_count(std::int64_t n, std::int64_t k);

// Each fills a caller-provided row-major buffer completely.
// n x clauses: the sign of clause i's literal on bit j at (j, i), else 0.
void fill_clause_matrix(const ClauseSizes& sizes, std::int8_t* out);
// clauses x k: +-(bit + 1) per literal, bits ascending.
void fill_clause_table(const ClauseSizes& sizes, std::int64_t* out);
// sets x k: the bits of every set, ascending.
void fill_bit_sets(const ClauseSizes& sizes, std::int64_t* out);
// clauses x n: 1 where clause i uses bit j, else 0.
void fill_membership(const ClauseSizes& sizes, float* out);

// The largest k (at least 1) reached by scanning k = 1, 2, ... while k <= n
// and the clause count stays within kMaxClauses.
std::int64_t max_reasoning_cycles(std::int64_t n);

}  // namespace tovarin::core
