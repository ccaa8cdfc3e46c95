// Weighted-clause search: finds assignments of n bits that keep the total
// weight of false clauses low (the value of an assignment is minus that
// weight). Binary problems move single bits; categorical problems treat each
// block of `categories` bits as one element whose bits are one-hot and move an
// element from one category to another.
//
// Bits whose clauses all weigh 0 are fixed at 0 (categorical: an element all
// of whose bits are so is fixed at category 0). A remaining space of at most
// 2^16 assignments whose enumeration touches at most 2^26 clauses is searched
// exhaustively in Gray-code order and never reads the clock; anything larger
// gets a tabu local search bounded by the time limit.
#pragma once
#include "core/clause_value.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace tovarin::core {

struct SearchProblem {
    ClauseTable clauses;      // width = k, checked by check_clause_table
    const double* weights;    // one finite weight per clause
    std::int64_t bits;        // n
    std::int64_t categories;  // 0 for binary; otherwise divides n
};

struct SearchSettings {
    std::int64_t solutions;     // rows wanted, >= 1
    std::int64_t min_distance;  // pairwise distance sought between rows, >= 1
    double time_limit;          // seconds, > 0
    std::uint64_t seed;
};

// Polled about every 50 ms of local search (every few thousand steps of an
// enumeration); returning true abandons the search.
using InterruptCheck = std::function<bool()>;

struct SearchOutcome {
    std::int64_t elements = 0;      // row length: n, or n / categories
    std::vector<std::int64_t> rows;  // solutions x elements, best first
    std::vector<double> values;      // value of each row
    bool interrupted = false;
};

// Rows come best first, ties broken by the lexicographically smaller row.
// The rows are pairwise at least min_distance apart where the search found
// enough such solutions; otherwise the best other solutions fill up, and
// when the space holds fewer distinct solutions than asked the best row is
// repeated.
SearchOutcome search_clauses(const SearchProblem& problem, const SearchSettings& settings,
                             const InterruptCheck& interrupted);

// Seed of the random stream of call number `call` of a search object
// seeded with `seed`: distinct calls get unrelated streams.
std::uint64_t search_stream(std::uint64_t seed, std::uint64_t call);

enum class TableFault { None, ZeroLiteral, OutOfRange, RepeatedBit };
struct TableCheck {
    TableFault fault = TableFault::None;
    std::int64_t row = 0;
    std::int64_t column = 0;
};
// First literal that is 0, exceeds n in magnitude, or repeats a bit of its row.
TableCheck check_clause_table(const ClauseTable& table, std::int64_t bits);

}  // namespace tovarin::core
