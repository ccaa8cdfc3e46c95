/*
 * Expands each kept clause into a constant, per-bit terms and at most one pair term, then merges
 * the pair terms by sorting on a key that encodes both bits. The constant and the per-bit sums
 * build up during the pass, while the pair sums are only formed after it. An early return on a bad
 * literal therefore leaves partial sums and no pairs, so the fault has to be looked at before the
 * objective is used.
 */
#include "core/clause_objective.hpp"

#include <algorithm>

namespace tovarin::core {

namespace {

// A pair contribution; the clause order is kept by a stable sort.
struct PairTerm {
    // With bits = 10 the pair (2, 7) has key 27, and 27 / 10 and 27 % 10 give it back. Key order
    // is (first, second) order because second stays below bits.
    std::uint64_t key;  // first * bits + second
    double coefficient;
};

}  // namespace

ClauseObjectiveResult clause_objective(const ClauseTable& table, const double* weights, std::int64_t weight_count,
                                       const std::uint8_t* mask, std::int64_t mask_count, std::int64_t bits) {
    ClauseObjectiveResult result;
    if (weight_count < table.clauses) {
        result.fault = ClauseObjectiveFault::too_few_weights;
        return result;
    }
    ClauseObjective& out = result.objective;
    out.linear.assign(static_cast<std::size_t>(bits), 0.0);
    std::vector<PairTerm> pairs;
    // A bit indexes both the mask and the linear coefficients, so the shorter of the two sets the
    // limit.
    const std::int64_t reach = std::min(bits, mask_count);

    for (std::int64_t row = 0; row < table.clauses; ++row) {
        const std::int64_t* literal = table.literals + row * table.width;
        std::int64_t bit[2];
        bool positive[2];
        bool kept = true;
        for (int k = 0; k < 2; ++k) {
            const std::int64_t l = literal[k];
            if (l == 0 || l > reach || l < -reach) {
                result.fault = ClauseObjectiveFault::bad_literal;
                result.clause = row;
                result.literal = l;
                return result;
            }
            bit[k] = (l > 0 ? l : -l) - 1;
            if (mask[bit[k]] == 0) {
                kept = false;
                break;
            }
            positive[k] = l > 0;
        }
        if (!kept) continue;
        ++out.kept;
        const double w = weights[row];
        if (bit[0] == bit[1]) {
            // b * b = b: (1 - b)^2 = 1 - b, (1 - b) b = 0, b^2 = b.
            if (positive[0] && positive[1]) {
                out.constant -= w;
                out.linear[bit[0]] += w;
            } else if (!positive[0] && !positive[1]) {
                out.linear[bit[0]] -= w;
            }
            continue;
        }
        const std::int64_t a = bit[0], b = bit[1];
        double product;  // the coefficient of b_a * b_b
        // For two positive literals -w(1 - a)(1 - b) = -w + wa + wb - wab; with only a positive,
        // -w(1 - a)b = -wb + wab.
        if (positive[0] && positive[1]) {
            out.constant -= w;
            out.linear[a] += w;
            out.linear[b] += w;
            product = -w;
        } else if (positive[0]) {
            out.linear[b] -= w;
            product = w;
        } else if (positive[1]) {
            out.linear[a] -= w;
            product = w;
        } else {
            product = -w;
        }
        const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
        pairs.push_back({static_cast<std::uint64_t>(lo) * static_cast<std::uint64_t>(bits) +
                             static_cast<std::uint64_t>(hi),
                         product});
    }

    // Equal keys stay in clause order, which fixes the rounding of each sum. Contributions that
    // cancel still leave an entry with coefficient 0.
    std::stable_sort(pairs.begin(), pairs.end(), [](const PairTerm& x, const PairTerm& y) { return x.key < y.key; });
    for (std::size_t i = 0; i < pairs.size();) {
        const std::uint64_t key = pairs[i].key;
        double sum = 0.0;
        for (; i < pairs.size() && pairs[i].key == key; ++i) sum += pairs[i].coefficient;
        out.first.push_back(static_cast<std::int64_t>(key / static_cast<std::uint64_t>(bits)));
        out.second.push_back(static_cast<std::int64_t>(key % static_cast<std::uint64_t>(bits)));
        out.quadratic.push_back(sum);
    }
    return result;
}

}  // namespace tovarin::core
