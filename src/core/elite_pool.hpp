// The best solutions a search has met, kept pairwise apart: a newcomer joins
// when it is at least `min_distance` entries away from every member (taking
// the place of the worst when full), or replaces every member it is too close
// to when it beats them all. Costs are lower-is-better search costs that may
// carry rounding drift up to `tolerance`; when two costs lie that close the
// exact cost decides, then the lexicographically smaller row.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace tovarin::core {

using Row = std::vector<std::int64_t>;

struct PoolMember {
    Row row;
    double cost;
    bool has_exact = false;
    double exact = 0.0;
};

class ElitePool {
public:
    using ExactCost = std::function<double(const Row&)>;

    ElitePool(std::size_t capacity, std::int64_t min_distance, double tolerance, ExactCost exact_cost);

    // Cheap pre-test: could a solution of this cost enter?
    bool may_enter(double cost) const;
    // Considers a solution; `make_row` is called only when it may enter, and
    // `exact_now` (its exact cost) only when a near tie has to be settled.
    void offer(double cost, const std::function<Row()>& make_row, const std::function<double()>& exact_now);

    // Strictly better: lower cost beyond the tolerance, else lower exact
    // cost, else the lexicographically smaller row.
    bool better(PoolMember& a, PoolMember& b);
    double exact_cost(PoolMember& m);

    std::vector<PoolMember>& members() { return members_; }

private:
    std::size_t worst_index();
    bool closer_than(const Row& a, const Row& b, std::int64_t limit) const;

    std::size_t capacity_;
    std::int64_t min_distance_;
    double tolerance_;
    ExactCost exact_cost_;
    std::vector<PoolMember> members_;
    double worst_cost_ = 0.0;  // search cost of the worst member while full
};

}  // namespace tovarin::core
