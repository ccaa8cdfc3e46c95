// Which clauses each 0/1 row makes true, and which lie wholly inside each 0/1
// mask row, by looking up the k literals of every clause instead of
// multiplying the rows with the whole clause matrix.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace tovarin::core {

// The literals of every clause, k per clause, clause after clause. Literal
// (bit j, sign) is stored as 2 * j for sign +1 (true when bit j is 1) and
// 2 * j + 1 for sign -1 (true when bit j is 0).
struct ClauseLiterals {
    std::vector<std::uint32_t> literals;
    std::int64_t clauses = 0;
    std::int64_t k = 0;
};

// The literals of a row-major bits x clauses float matrix, read row by row
// (columns shared out among up to `threads` threads). Nothing unless every
// column holds exactly k entries of exactly +1 or -1 and zeros elsewhere (or
// a literal index would not fit).
std::optional<ClauseLiterals> clause_literals(const float* matrix, std::int64_t bits, std::int64_t clauses,
                                              std::int64_t k, int threads);

// Whether every value is exactly 0 or 1.
bool all_zero_or_one(const float* values, std::int64_t count);

// For rows x bits values of 0 and 1 (row-major), fills rows x clauses
// entries of out: 0 where every literal of the clause is false, else 1. The
// rows are shared out among up to `threads` threads.
void clause_truth(const float* rows_values, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  std::int64_t* out, int threads);
// The same truths as 0.0f and 1.0f, ready to multiply float32 weights.
void clause_truth(const float* rows_values, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  float* out, int threads);

// For rows x bits mask values of 0 and 1 (row-major), fills rows x clauses
// entries of out: 1.0f where every bit the clause reads has mask 1 (the
// clause lies wholly inside the mask), else 0.0f. The rows are shared out
// among up to `threads` threads.
void clause_cover(const float* mask_rows, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  float* out, int threads);

}  // namespace tovarin::core
