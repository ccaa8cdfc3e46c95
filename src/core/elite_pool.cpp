/*
 * Maintains a bounded pool of rows through offer(), which screens a candidate by cost, builds its
 * row, gathers the members too close to it and then adds, swaps or rejects it. The worst cost
 * stored at the end of one offer feeds the screening of the next. Exact costs are found on demand
 * and kept in the member.
 */
#include "core/elite_pool.hpp"

#include <algorithm>
#include <cmath>

namespace tovarin::core {

ElitePool::ElitePool(std::size_t capacity, std::int64_t min_distance, double tolerance, ExactCost exact_cost)
    : capacity_(capacity), min_distance_(std::max<std::int64_t>(min_distance, 1)), tolerance_(tolerance),
      exact_cost_(std::move(exact_cost)) {}

bool ElitePool::may_enter(double cost) const {
    return members_.size() < capacity_ || cost <= worst_cost_ + tolerance_;
}

double ElitePool::exact_cost(PoolMember& m) {
    if (!m.has_exact) {
        m.exact = exact_cost_(m.row);
        m.has_exact = true;
    }
    return m.exact;
}

// Not const in its arguments: a near tie may fill in either member's exact cost.
bool ElitePool::better(PoolMember& a, PoolMember& b) {
    if (std::fabs(a.cost - b.cost) > tolerance_) return a.cost < b.cost;
    double ea = exact_cost(a), eb = exact_cost(b);
    if (ea != eb) return ea < eb;
    return a.row < b.row;
}

// Stops counting at `limit`: with a limit of 3, rows differing in 2 entries are close, in 3 not.
// `b` must be at least as long as `a`.
bool ElitePool::closer_than(const Row& a, const Row& b, std::int64_t limit) const {
    std::int64_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ++differing >= limit) return false;
    return true;
}

std::size_t ElitePool::worst_index() {
    std::size_t worst = 0;
    for (std::size_t i = 1; i < members_.size(); ++i)
        if (better(members_[worst], members_[i])) worst = i;
    return worst;
}

void ElitePool::offer(double cost, const std::function<Row()>& make_row, const std::function<double()>& exact_now) {
    if (capacity_ == 0 || !may_enter(cost)) return;
    PoolMember candidate{make_row(), cost};
    // Takes the candidate's exact cost from exact_now at the first near tie, so that better()
    // finds it already set.
    auto beats = [&](PoolMember& member) {
        if (!candidate.has_exact && std::fabs(cost - member.cost) <= tolerance_) {
            candidate.exact = exact_now();
            candidate.has_exact = true;
        }
        return better(candidate, member);
    };
    std::vector<std::size_t> close;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].row == candidate.row) return;
        if (closer_than(members_[i].row, candidate.row, min_distance_)) close.push_back(i);
    }
    if (close.empty()) {
        if (members_.size() < capacity_) {
            members_.push_back(std::move(candidate));
        } else {
            std::size_t worst = worst_index();
            if (!beats(members_[worst])) return;
            members_[worst] = std::move(candidate);
        }
    } else {
        // One unbeaten neighbour rejects the candidate before anything is erased.
        for (std::size_t i : close)
            if (!beats(members_[i])) return;
        // Indices ascend in `close`; erasing from the back keeps the remaining ones valid.
        for (auto it = close.rbegin(); it != close.rend(); ++it) members_.erase(members_.begin() + *it);
        members_.push_back(std::move(candidate));
    }
    if (members_.size() == capacity_) worst_cost_ = members_[worst_index()].cost;
}

}  // namespace tovarin::core
