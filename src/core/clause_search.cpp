/*
 * Looks for the assignments with the lowest cost, the summed weight of the clauses that have no
 * true literal, and reports each cost negated as a value. A small space is walked completely in
 * Gray-code order; a larger one is searched by descents and tabu walks from changing start points
 * until time runs out. Both ways change the assignment through the same flip routine, which
 * updates true-literal counts and cost incrementally, and offer the states they reach to pools of
 * good rows. Running sums only steer the search: the final ranking uses costs summed afresh.
 */
#include "core/clause_search.hpp"

#include "core/elite_pool.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

namespace tovarin::core {

namespace {

// Enumeration needs both limits to hold: at most 65536 assignments, and at most 2^26 estimated
// clause visits.
constexpr std::int64_t kExhaustiveSpace = std::int64_t(1) << 16;
constexpr std::int64_t kExhaustiveUpdates = std::int64_t(1) << 26;
// The top bit of an incidence entry carries the literal's sign, so clause indices have to stay
// below 2^31.
constexpr std::uint32_t kNegative = 0x80000000u;
// With at most 65536 states, an enumeration polls at steps 16384, 32768 and 49152 at the latest,
// so three times at most.
constexpr std::int64_t kEnumerationPollSteps = 1 << 14;
// The clock is read after 256 moves or 2^20 clause visits, whichever comes first: many cheap moves
// share one reading, and a few costly ones cannot put it off for long.
constexpr std::int64_t kClockMoves = 256;
constexpr std::int64_t kClockUpdates = 1 << 20;
constexpr double kInterruptPollSeconds = 0.05;

using Clock = std::chrono::steady_clock;

// Literals count from 1 and carry their sign, so 5 and -5 both name bit 4. A literal 0 would give
// -1, which is no index.
std::int64_t literal_bit(std::int64_t literal) { return (literal > 0 ? literal : -literal) - 1; }

// A var of -1 means that no move was found, and the infinite delta lets the first finite candidate
// win.
struct Move {
    std::int64_t var = -1;  // index into the free variables
    std::int64_t to = 0;    // new category (categorical only)
    double delta = std::numeric_limits<double>::infinity();
};

// Bits, true counts, cost and deltas have to describe the same assignment. The start-point methods
// and load_row write bits directly, so rebuild has to run after them before any flip or best_move.
class Search {
public:
    Search(const SearchProblem& problem, const SearchSettings& settings, const InterruptCheck& interrupted,
           Clock::time_point started);
    SearchOutcome run();

private:
    // Set-up.
    void index_clauses();
    void index_same_element_pairs();
    std::int64_t degree(std::int64_t bit) const { return inc_start_[bit + 1] - inc_start_[bit]; }
    std::int64_t element_degree(std::int64_t element) const;
    std::optional<std::int64_t> enumeration_updates() const;

    // State.
    const std::int64_t* literals(std::uint32_t clause) const { return p_.clauses.literals + clause * k_; }
    bool literal_true(std::int64_t literal) const { return (literal > 0) == (bits_[literal_bit(literal)] != 0); }
    void rebuild(bool track);
    void resync_cost();
    template <bool Track>
    void flip(std::int64_t bit);
    void set_category(std::int64_t element, std::int64_t category, bool track);
    Row current_row() const;
    std::vector<std::uint8_t> bits_of(const Row& row) const;
    void load_row(const Row& row);
    double exact_cost(const Row& row) const;
    double exact_current_cost() const;

    // Enumeration.
    void enumerate();
    void enumerate_bits(const std::vector<std::int64_t>& order);
    void enumerate_categories(const std::vector<std::int64_t>& order);

    // Local search.
    void local_search();
    void start_point(std::int64_t restart);
    void greedy_start(double noise);
    void perturb_best();
    Move best_move(std::int64_t iteration, bool use_tabu);
    double pair_correction(std::int64_t element, std::int64_t from, std::int64_t to) const;
    void refresh_delta(std::int64_t bit);
    double fresh_delta(const Move& move);
    void apply(const Move& move);
    bool note_current();
    bool descend(bool* moved);
    bool tabu_walk();
    bool keep_going();
    bool polish();

    // Pools and result.
    void offer_current();
    std::vector<PoolMember> final_rows();

    // These are references, so the problem, the settings and the callback have to outlive the
    // search.
    const SearchProblem& p_;
    const SearchSettings& s_;
    const InterruptCheck& interrupted_;
    std::int64_t n_, k_, categories_, elements_;

    std::vector<std::uint32_t> active_;  // clauses of non-zero weight, in clause order
    // The entries of bit b in inc_ run from inc_start_[b] up to, not including, inc_start_[b + 1];
    // the array therefore has one element more than there are bits.
    std::vector<std::int64_t> inc_start_;
    std::vector<std::uint32_t> inc_;  // clause | kNegative for a negative literal
    std::vector<std::int64_t> vars_;   // free bits, or free elements
    std::vector<std::int64_t> pair_start_;
    std::vector<std::uint32_t> pair_clause_;

    // In a categorical problem exactly one bit per element is set, except between the two flips of
    // a category change.
    std::vector<std::uint8_t> bits_;
    std::vector<std::int64_t> category_;
    // Kept up for active clauses only; a clause of weight 0 keeps the count 0 whatever the bits
    // say.
    std::vector<std::uint32_t> true_count_;
    // Current only after rebuild(true) and tracked flips. Enumeration neither fills nor reads it.
    std::vector<double> delta_;
    double cost_ = 0.0;
    std::int64_t updates_since_resync_ = 0;
    std::int64_t resync_interval_ = 0;
    double tolerance_ = 0.0;

    // Optional because the tolerance a pool is built with is known only once the weights have been
    // summed.
    std::optional<ElitePool> elite_;
    std::optional<ElitePool> others_;  // the best solutions at any distance, to fill up with

    std::mt19937_64 rng_;
    std::vector<double> preference_;
    // Indexed by position in vars_, unlike preference_ and delta_, which are indexed by bit.
    std::vector<std::int64_t> tabu_until_;
    // Empty until the first note_current, which is how other methods tell that there is no best
    // yet.
    std::vector<std::uint8_t> best_bits_;
    std::vector<std::int64_t> best_category_;
    double best_cost_ = std::numeric_limits<double>::infinity();

    Clock::time_point started_, deadline_, last_interrupt_poll_;
    std::int64_t moves_since_clock_ = 0, updates_since_clock_ = 0;
    // While descended_once_ is false the deadline does not stop the search; an interruption does
    // so at any time.
    bool descended_once_ = false, stop_ = false, interrupted_flag_ = false;
};

Search::Search(const SearchProblem& problem, const SearchSettings& settings, const InterruptCheck& interrupted,
               Clock::time_point started)
    : p_(problem), s_(settings), interrupted_(interrupted), n_(problem.bits), k_(problem.clauses.width),
      categories_(problem.categories),
      elements_(problem.categories > 0 ? problem.bits / problem.categories : problem.bits), rng_(settings.seed),
      started_(started) {
    // Comes first because the weight total and the resync interval below are taken from active_.
    index_clauses();
    double total = 0.0;
    for (std::uint32_t c : active_) total += std::fabs(p_.weights[c]);
    // A re-summation passes over all active clauses, so spacing them by at least that many updates
    // adds no more than about one clause visit per update.
    resync_interval_ = std::max<std::int64_t>(std::int64_t(1) << 16, static_cast<std::int64_t>(active_.size()));
    // Incremental sums drift by at most one rounding per update between two
    // exact re-summations; anything closer than this is settled exactly.
    tolerance_ = 4.0 * static_cast<double>(resync_interval_) * std::ldexp(1.0, -53) * total;
    elite_.emplace(static_cast<std::size_t>(settings.solutions), settings.min_distance, tolerance_,
                   [this](const Row& row) { return exact_cost(row); });
    if (settings.min_distance > 1)
        others_.emplace(static_cast<std::size_t>(settings.solutions), 1, tolerance_,
                        [this](const Row& row) { return exact_cost(row); });
    if (categories_ > 1) index_same_element_pairs();
    bits_.assign(static_cast<std::size_t>(n_), 0);
    category_.assign(static_cast<std::size_t>(categories_ > 0 ? elements_ : 0), 0);
    // Each element starts in category 0. Variables that no active clause mentions keep their
    // starting value throughout, as no start or move touches them.
    for (std::int64_t e = 0; e < static_cast<std::int64_t>(category_.size()); ++e) bits_[e * categories_] = 1;
    true_count_.assign(static_cast<std::size_t>(p_.clauses.clauses), 0);
}

void Search::index_clauses() {
    const std::int64_t clauses = p_.clauses.clauses;
    for (std::int64_t c = 0; c < clauses; ++c)
        if (p_.weights[c] != 0.0) active_.push_back(static_cast<std::uint32_t>(c));
    // Counts are stored one place up so that the running sum turns them into start offsets:
    // degrees 2, 0, 3 become 0, 2, 2, 5.
    inc_start_.assign(static_cast<std::size_t>(n_ + 1), 0);
    for (std::uint32_t c : active_)
        for (std::int64_t t = 0; t < k_; ++t) ++inc_start_[literal_bit(literals(c)[t]) + 1];
    std::partial_sum(inc_start_.begin(), inc_start_.end(), inc_start_.begin());
    inc_.resize(static_cast<std::size_t>(inc_start_[n_]));
    // A separate cursor per bit, since inc_start_ itself has to keep the offsets.
    std::vector<std::int64_t> fill(inc_start_.begin(), inc_start_.end() - 1);
    for (std::uint32_t c : active_)
        for (std::int64_t t = 0; t < k_; ++t) {
            std::int64_t literal = literals(c)[t];
            inc_[fill[literal_bit(literal)]++] = c | (literal < 0 ? kNegative : 0u);
        }
    // Variables without an active clause are left out: changing them cannot change the cost, and
    // they would only enlarge the space to enumerate.
    if (categories_ > 0) {
        for (std::int64_t e = 0; e < elements_; ++e)
            if (element_degree(e) > 0) vars_.push_back(e);
    } else {
        for (std::int64_t b = 0; b < n_; ++b)
            if (degree(b) > 0) vars_.push_back(b);
    }
}

// The busiest category stands for the element. A category change flips two bits, so twice this
// figure bounds its clause visits.
std::int64_t Search::element_degree(std::int64_t element) const {
    std::int64_t most = 0;
    for (std::int64_t c = 0; c < categories_; ++c) most = std::max(most, degree(element * categories_ + c));
    return most;
}

// Clauses holding two bits of one element, listed per element and pair of
// categories (lower first): a category change flips both bits at once.
void Search::index_same_element_pairs() {
    const std::int64_t nc = categories_;
    // With 3 categories, bits 7 and 6 belong to element 2 as categories 1 and 0, which gives 2 * 9
    // + 0 * 3 + 1 = 19 in either order.
    auto key = [nc](std::int64_t a, std::int64_t b) {
        std::int64_t e = a / nc, x = a % nc, y = b % nc;
        return e * nc * nc + std::min(x, y) * nc + std::max(x, y);
    };
    // Run twice over the same clauses, first to count and then to fill, so both passes have to
    // visit the same pairs. A clause with three bits of one element is listed under three keys.
    auto each_pair = [&](auto&& visit) {
        for (std::uint32_t c : active_) {
            const std::int64_t* row = literals(c);
            for (std::int64_t t = 0; t < k_; ++t)
                for (std::int64_t u = t + 1; u < k_; ++u) {
                    std::int64_t a = literal_bit(row[t]), b = literal_bit(row[u]);
                    if (a / nc == b / nc) visit(key(a, b), c);
                }
        }
    };
    pair_start_.assign(static_cast<std::size_t>(elements_ * nc * nc + 1), 0);
    each_pair([&](std::int64_t k, std::uint32_t) { ++pair_start_[k + 1]; });
    std::partial_sum(pair_start_.begin(), pair_start_.end(), pair_start_.begin());
    pair_clause_.resize(static_cast<std::size_t>(pair_start_.back()));
    std::vector<std::int64_t> fill(pair_start_.begin(), pair_start_.end() - 1);
    each_pair([&](std::int64_t k, std::uint32_t c) { pair_clause_[fill[k]++] = c; });
}

// Clause visits of a Gray-code enumeration with the busiest variables
// changing least often; nothing when the space is too large.
std::optional<std::int64_t> Search::enumeration_updates() const {
    const std::int64_t m = static_cast<std::int64_t>(vars_.size());
    const std::int64_t radix = categories_ > 0 ? categories_ : 2;
    std::int64_t space = 1;
    for (std::int64_t i = 0; i < m; ++i) {
        // Dividing the limit before multiplying keeps the product from overflowing. With two
        // values each, 16 variables pass and the 17th is refused.
        if (radix > 1 && space > kExhaustiveSpace / radix) return std::nullopt;
        space *= radix;
    }
    if (space > kExhaustiveSpace) return std::nullopt;
    std::vector<std::int64_t> cost;
    for (std::int64_t v : vars_) cost.push_back(categories_ > 0 ? 2 * element_degree(v) : degree(v));
    // Matches the ascending order enumerate uses, so the costliest variable is paired with the
    // fewest changes.
    std::sort(cost.begin(), cost.end());
    // Position p (0 fastest) changes (radix - 1) * radix^(m - 1 - p) times.
    std::int64_t updates = static_cast<std::int64_t>(active_.size()) * k_;
    // Three bits change 4, 2 and 1 times, seven steps for eight states; two elements of three
    // categories change 6 and 2 times.
    std::int64_t changes = space / radix * (radix - 1);
    for (std::int64_t p = 0; p < m; ++p) {
        updates += changes * cost[p];
        if (updates > kExhaustiveUpdates) return std::nullopt;
        changes /= radix;
    }
    return updates;
}

// True-literal counts, cost and (with track) flip deltas from scratch, in
// one pass over the clauses in clause order.
void Search::rebuild(bool track) {
    // A false clause becomes true whichever of its bits flips, so each of them gets -w. With one
    // true literal only that bit can break the clause and gets +w; with two or more no single flip
    // matters.
    if (track) delta_.assign(static_cast<std::size_t>(n_), 0.0);
    double cost = 0.0;
    for (std::uint32_t c : active_) {
        const std::int64_t* row = literals(c);
        const double w = p_.weights[c];
        std::uint32_t t = 0;
        std::int64_t last_true = 0;
        for (std::int64_t i = 0; i < k_; ++i)
            if (literal_true(row[i])) {
                ++t;
                last_true = row[i];
            }
        true_count_[c] = t;
        if (t == 0) {
            cost += w;
            if (track)
                for (std::int64_t i = 0; i < k_; ++i) delta_[literal_bit(row[i])] -= w;
        } else if (track && t == 1) {
            delta_[literal_bit(last_true)] += w;
        }
    }
    cost_ = cost;
    updates_since_resync_ = 0;
}

// The false clauses summed afresh in clause order: exactly minus the value
// of the current assignment (clauses of weight 0 change no sum).
double Search::exact_current_cost() const {
    // Reads the true counts, not the bits, so it is right only while those counts are current.
    double cost = 0.0;
    for (std::uint32_t c : active_)
        if (true_count_[c] == 0) cost += p_.weights[c];
    return cost;
}

void Search::resync_cost() {
    // Only the cost is summed afresh here. Deltas keep their drift until rebuild or refresh_delta
    // recomputes them.
    cost_ = exact_current_cost();
    updates_since_resync_ = 0;
}

// Flips one bit; with Track, keeps every bit's flip delta current (the
// change of cost that flipping that bit alone would make).
template <bool Track>
void Search::flip(std::int64_t bit) {
    const bool was_set = bits_[bit] != 0;
    for (std::int64_t e = inc_start_[bit]; e < inc_start_[bit + 1]; ++e) {
        const std::uint32_t c = inc_[e] & ~kNegative;
        const bool negative = (inc_[e] & kNegative) != 0;
        const double w = p_.weights[c];
        const std::int64_t* row = literals(c);
        // A positive literal was true if the bit was set, a negative one if it was clear; both
        // cases come down to the two flags differing.
        if (negative != was_set) {  // the literal was true and turns false
            const std::uint32_t t = --true_count_[c];
            // The clause has just become false, so flipping any of its other bits would now win
            // back w. The flipped bit is left out because negating its delta after the loop covers
            // it.
            if (t == 0) {
                cost_ += w;
                if (Track)
                    for (std::int64_t i = 0; i < k_; ++i)
                        if (literal_bit(row[i]) != bit) delta_[literal_bit(row[i])] -= w;
            } else if (Track && t == 1) {
                // One true literal is left, and from now on flipping its bit would break the
                // clause.
                for (std::int64_t i = 0; i < k_; ++i)
                    if (literal_bit(row[i]) != bit && literal_true(row[i])) delta_[literal_bit(row[i])] += w;
            }
        } else {  // the literal was false and turns true
            const std::uint32_t t = ++true_count_[c];
            if (t == 1) {
                cost_ -= w;
                if (Track)
                    for (std::int64_t i = 0; i < k_; ++i)
                        if (literal_bit(row[i]) != bit) delta_[literal_bit(row[i])] += w;
            } else if (Track && t == 2) {
                for (std::int64_t i = 0; i < k_; ++i)
                    if (literal_bit(row[i]) != bit && literal_true(row[i])) delta_[literal_bit(row[i])] -= w;
            }
        }
    }
    // Written after the loop, which works from the old value throughout and therefore skips this
    // bit whenever it tests literals.
    bits_[bit] = was_set ? 0 : 1;
    // Flipping back undoes exactly the change just made, so the sign turns.
    if (Track) delta_[bit] = -delta_[bit];
    const std::int64_t touched = degree(bit);
    updates_since_clock_ += touched;
    updates_since_resync_ += touched;
    if (updates_since_resync_ >= resync_interval_) resync_cost();
}

void Search::set_category(std::int64_t element, std::int64_t category, bool track) {
    // Between the two flips the element has no bit set. Counts and cost are still right for that
    // state, so a resync that falls there does no harm.
    const std::int64_t from = element * categories_ + category_[element];
    const std::int64_t to = element * categories_ + category;
    if (track) {
        flip<true>(from);
        flip<true>(to);
    } else {
        flip<false>(from);
        flip<false>(to);
    }
    category_[element] = category;
}

// A row holds one category per element in a categorical problem, otherwise one 0 or 1 per bit.
Row Search::current_row() const {
    if (categories_ > 0) return Row(category_.begin(), category_.end());
    return Row(bits_.begin(), bits_.end());
}

std::vector<std::uint8_t> Search::bits_of(const Row& row) const {
    if (categories_ == 0) return std::vector<std::uint8_t>(row.begin(), row.end());
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(n_), 0);
    for (std::int64_t e = 0; e < elements_; ++e) bits[e * categories_ + row[e]] = 1;
    return bits;
}

// Leaves counts, cost and deltas describing the previous assignment; polish calls rebuild straight
// after.
void Search::load_row(const Row& row) {
    bits_ = bits_of(row);
    if (categories_ > 0) category_.assign(row.begin(), row.end());
}

// Works from the row alone and leaves the running state untouched, so a stored row can be costed
// while the search stands elsewhere.
double Search::exact_cost(const Row& row) const {
    std::vector<std::uint8_t> bits = bits_of(row);
    return -assignment_value(p_.clauses, p_.weights, bits.data(), nullptr, k_);
}

void Search::offer_current() {
    // The running cost decides first, so a state neither pool could take costs no row copy and no
    // exact sum.
    const bool elite = elite_->may_enter(cost_);
    const bool other = others_ && others_->may_enter(cost_);
    if (!elite && !other) return;
    auto make = [this] { return current_row(); };
    auto exact = [this] { return exact_current_cost(); };
    if (elite) elite_->offer(cost_, make, exact);
    if (other) others_->offer(cost_, make, exact);
}

// ---- Enumeration -------------------------------------------------------

void Search::enumerate() {
    // Least busy variables go first, because the first position changes most often. The walk
    // starts from the constructor's assignment, which is offered before any step.
    std::vector<std::int64_t> order = vars_;
    auto busy = [this](std::int64_t v) { return categories_ > 0 ? element_degree(v) : degree(v); };
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return busy(a) < busy(b); });
    rebuild(false);
    offer_current();
    if (categories_ > 0)
        enumerate_categories(order);
    else
        enumerate_bits(order);
}

void Search::enumerate_bits(const std::vector<std::int64_t>& order) {
    // The shift stays in range because enumeration_updates lets at most 16 binary variables
    // through. With none there is one step count and the loop does not run.
    const std::uint64_t steps = std::uint64_t(1) << order.size();
    for (std::uint64_t s = 1; s < steps; ++s) {
        // Steps 1, 2, 3, 4 flip positions 0, 1, 0, 2, so each assignment is reached exactly once
        // with one flip per step.
        flip<false>(order[std::countr_zero(s)]);
        offer_current();
        if (s % kEnumerationPollSteps == 0 && interrupted_()) {
            interrupted_flag_ = true;
            return;
        }
    }
}

// Reflected mixed-radix Gray code: move the fastest element that can still
// step in its direction, and turn back every faster one.
void Search::enumerate_categories(const std::vector<std::int64_t>& order) {
    const std::size_t m = order.size();
    // All digits start at 0 because each element does; starting from other categories would put
    // digits and state out of step.
    std::vector<std::int64_t> digit(m, 0), direction(m, 1);
    for (std::int64_t step = 1;; ++step) {
        std::size_t p = 0;
        while (p < m && (digit[p] + direction[p] < 0 || digit[p] + direction[p] >= categories_)) ++p;
        // No element can step any further, so the whole space has been visited.
        if (p == m) return;
        // Two elements of three categories, fastest first, run 00, 10, 20, 21, 11, 01, 02, 12, 22:
        // the fast one turns back each time the slow one steps.
        for (std::size_t q = 0; q < p; ++q) direction[q] = -direction[q];
        digit[p] += direction[p];
        set_category(order[p], digit[p], false);
        offer_current();
        if (step % kEnumerationPollSteps == 0 && interrupted_()) {
            interrupted_flag_ = true;
            return;
        }
    }
}

// ---- Local search ------------------------------------------------------

bool Search::keep_going() {
    // Called after each move. Between clock readings it answers true without looking at the
    // deadline or the callback.
    if (++moves_since_clock_ < kClockMoves && updates_since_clock_ < kClockUpdates) return true;
    moves_since_clock_ = 0;
    updates_since_clock_ = 0;
    const Clock::time_point now = Clock::now();
    // The callback has its own pace of at most one call per 0.05 seconds, however often the clock
    // is read.
    if (std::chrono::duration<double>(now - last_interrupt_poll_).count() >= kInterruptPollSeconds) {
        last_interrupt_poll_ = now;
        if (interrupted_()) {
            interrupted_flag_ = true;
            stop_ = true;
            return false;
        }
    }
    // The deadline counts only after a first complete descent, so even a time limit of 0 yields a
    // locally optimal row.
    if (descended_once_ && now >= deadline_) stop_ = true;
    return !stop_;
}

// Gives each free variable the value its clause weights favour, then upsets a share of them given
// by noise. Only the assignment is set, so the caller rebuilds the rest.
void Search::greedy_start(double noise) {
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (categories_ > 0) {
        for (std::int64_t e : vars_) {
            const double* pref = preference_.data() + e * categories_;
            std::int64_t pick = std::max_element(pref, pref + categories_) - pref;
            // The random draw may hit the preferred category again, so slightly fewer elements
            // than noise suggests really differ.
            if (coin(rng_) < noise) pick = static_cast<std::int64_t>(rng_() % categories_);
            category_[e] = pick;
        }
        Row row(category_.begin(), category_.end());
        bits_ = bits_of(row);
    } else {
        for (std::int64_t b : vars_) {
            const double pref = preference_[b];
            // A preference of exactly 0 favours neither value, so a random bit decides.
            bool set = pref > 0.0 || (pref == 0.0 && (rng_() & 1));
            if (coin(rng_) < noise) set = !set;
            bits_[b] = set ? 1 : 0;
        }
    }
}

void Search::perturb_best() {
    bits_ = best_bits_;
    category_ = best_category_;
    // An eighth of the free variables plus one: 40 give 6 draws. Draws may repeat, so a bit can
    // flip back and fewer variables may end up changed.
    const std::int64_t changes = static_cast<std::int64_t>(vars_.size()) / 8 + 1;
    for (std::int64_t i = 0; i < changes; ++i) {
        const std::int64_t v = vars_[rng_() % vars_.size()];
        if (categories_ > 0) {
            // The shift lies between 1 and categories - 1, so the result always differs: with 4
            // categories, category 3 and a draw of 1 give (3 + 1 + 1) % 4 = 1.
            const std::int64_t other = (category_[v] + 1 + static_cast<std::int64_t>(rng_() % (categories_ - 1))) %
                                       categories_;
            bits_[v * categories_ + category_[v]] = 0;
            bits_[v * categories_ + other] = 1;
            category_[v] = other;
        } else {
            bits_[v] ^= 1;
        }
    }
}

void Search::start_point(std::int64_t restart) {
    // Restarts 1, 4, 7 and so on start near the best assignment, the others afresh from the
    // preferences, the very first with the least noise.
    if (restart % 3 == 1 && !best_bits_.empty())
        perturb_best();
    else
        greedy_start(restart == 0 ? 0.02 : 0.1);
}

// The two flip deltas add up to only_from + only_to - 2 * before per unit of weight, while
// changing both bits really makes both - before. The difference, summed over clauses that hold
// both bits, is returned.
double Search::pair_correction(std::int64_t element, std::int64_t from, std::int64_t to) const {
    const std::int64_t nc = categories_;
    const std::int64_t key = element * nc * nc + std::min(from, to) * nc + std::max(from, to);
    const std::int64_t bit_from = element * nc + from, bit_to = element * nc + to;
    double correction = 0.0;
    for (std::int64_t i = pair_start_[key]; i < pair_start_[key + 1]; ++i) {
        const std::uint32_t c = pair_clause_[i];
        const std::int64_t* row = literals(c);
        std::int64_t from_true = 0, to_true = 0;
        for (std::int64_t t = 0; t < k_; ++t) {
            if (literal_bit(row[t]) == bit_from) from_true = row[t] > 0;  // the bit is 1
            if (literal_bit(row[t]) == bit_to) to_true = row[t] < 0;      // the bit is 0
        }
        // Example with both literals positive and no other true one: leaving costs w alone and
        // arriving gains nothing, but the clause stays true. Only only_from is 1, so the
        // correction is -w and the total 0.
        const std::int64_t total = true_count_[c], others = total - from_true - to_true;
        const int before = total == 0;
        const int only_from = others + (1 - from_true) + to_true == 0;
        const int only_to = others + from_true + (1 - to_true) == 0;
        const int both = others + (1 - from_true) + (1 - to_true) == 0;
        correction += p_.weights[c] * static_cast<double>(both - only_from - only_to + before);
    }
    return correction;
}

// The best admissible move: not tabu, unless it beats the best cost found
// (aspiration). The scan starts at a random variable so that equal moves
// take turns. With every move tabu, the one whose tenure ends first.
Move Search::best_move(std::int64_t iteration, bool use_tabu) {
    Move best;
    const std::int64_t count = static_cast<std::int64_t>(vars_.size());
    if (count == 0) return best;
    // A descent scans from 0 and draws no random number.
    const std::int64_t first = use_tabu ? static_cast<std::int64_t>(rng_() % count) : 0;
    auto consider = [&](std::int64_t i, std::int64_t to, double delta) {
        if (use_tabu && tabu_until_[i] > iteration && !(cost_ + delta < best_cost_ - tolerance_)) return;
        // Strictly less, so the first of several equal moves in scan order is kept.
        if (delta < best.delta) best = Move{i, to, delta};
    };
    for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t i = (first + j) % count, v = vars_[i];
        if (categories_ > 0) {
            const std::int64_t from = category_[v];
            for (std::int64_t to = 0; to < categories_; ++to)
                if (to != from)
                    consider(i, to,
                             delta_[v * categories_ + from] + delta_[v * categories_ + to] +
                                 pair_correction(v, from, to));
        } else {
            consider(i, 0, delta_[v]);
        }
    }
    // The 0.0 given to a category change here is not its real delta; tabu_walk applies the move
    // without reading it.
    if (best.var < 0 && use_tabu) {
        const std::int64_t i = std::min_element(tabu_until_.begin(), tabu_until_.end()) - tabu_until_.begin();
        const std::int64_t v = vars_[i];
        if (categories_ > 0) {
            const std::int64_t to = (category_[v] + 1 + static_cast<std::int64_t>(rng_() % (categories_ - 1))) %
                                    categories_;
            best = Move{i, to, 0.0};
        } else {
            best = Move{i, 0, delta_[v]};
        }
    }
    return best;
}

void Search::apply(const Move& move) {
    // A move names a position in vars_, which has to be translated into the bit or element itself.
    const std::int64_t v = vars_[move.var];
    if (categories_ > 0)
        set_category(v, move.to, true);
    else
        flip<true>(v);
}

bool Search::note_current() {
    offer_current();
    // A gain within the tolerance could be mere drift and does not count as progress. The first
    // call records its state in any case.
    if (!(cost_ < best_cost_ - tolerance_) && !best_bits_.empty()) return false;
    best_cost_ = cost_;
    best_bits_ = bits_;
    best_category_ = category_;
    return true;
}

// The flip delta of one bit summed afresh from the true-literal counts:
// incremental deltas drift over a long walk.
void Search::refresh_delta(std::int64_t bit) {
    const bool set = bits_[bit] != 0;
    double delta = 0.0;
    // Same two cases as in rebuild: a literal that alone keeps its clause true costs w, a false
    // literal in a false clause gains w.
    for (std::int64_t e = inc_start_[bit]; e < inc_start_[bit + 1]; ++e) {
        const std::uint32_t c = inc_[e] & ~kNegative;
        const bool literal_is_true = ((inc_[e] & kNegative) != 0) != set;
        if (literal_is_true && true_count_[c] == 1) delta += p_.weights[c];
        if (!literal_is_true && true_count_[c] == 0) delta -= p_.weights[c];
    }
    delta_[bit] = delta;
}

// Stores the refreshed deltas as well as returning their sum, so the next best_move already sees
// them. The pair correction comes from counts and weights and needs no refresh.
double Search::fresh_delta(const Move& move) {
    const std::int64_t v = vars_[move.var];
    if (categories_ == 0) {
        refresh_delta(v);
        return delta_[v];
    }
    const std::int64_t from = v * categories_ + category_[v], to = v * categories_ + move.to;
    refresh_delta(from);
    refresh_delta(to);
    return delta_[from] + delta_[to] + pair_correction(v, category_[v], move.to);
}

// Steepest descent until no single move lowers the cost; false when the
// search has to stop. Each move is checked on fresh deltas first, so every
// step truly lowers the cost and the descent ends.
bool Search::descend(bool* moved) {
    *moved = false;
    for (;;) {
        Move move = best_move(0, false);
        if (move.var < 0 || !(move.delta < -tolerance_)) return true;
        // The stale delta has just been replaced, so the next scan judges this move by its fresh
        // value instead of picking it again on the old one.
        if (!(fresh_delta(move) < -tolerance_)) continue;
        apply(move);
        *moved = true;
        note_current();
        if (!keep_going()) return false;
    }
}

bool Search::tabu_walk() {
    const std::int64_t count = static_cast<std::int64_t>(vars_.size());
    // The walk gives up after this many moves in a row without a new best: 1000 for 50 free
    // variables or fewer, 4000 for 200.
    const std::int64_t patience = std::max<std::int64_t>(1000, 20 * count);
    std::uniform_int_distribution<std::int64_t> spread(0, 9);
    tabu_until_.assign(static_cast<std::size_t>(count), 0);
    for (std::int64_t iteration = 1, idle = 0; idle < patience; ++iteration) {
        Move move = best_move(iteration, true);
        if (move.var < 0) return true;
        apply(move);
        // With 200 free variables the tenure is 21 to 30, with 5 it is 1 to 4. A tenure of 4 set
        // at iteration 10 bars the variable at 11, 12 and 13, as the test asks for a value above
        // the iteration.
        tabu_until_[move.var] = iteration + std::min<std::int64_t>(count - 1, count / 10 + 1 + spread(rng_));
        idle = note_current() ? 0 : idle + 1;
        if (!keep_going()) return false;
    }
    return true;
}

// Makes the best row 1-move locally optimal: a search stopped by the clock
// may not have descended from it.
bool Search::polish() {
    for (;;) {
        // Asked for again in each round, because a descent that moved may have put a better row at
        // the front.
        const Row best = final_rows().front().row;
        if (best != current_row()) {  // the current state's deltas are up to date
            load_row(best);
            rebuild(true);
        }
        bool moved = false;
        // Clearing both flags makes keep_going disregard the deadline; an interruption still ends
        // the descent.
        descended_once_ = false;  // finish the descent whatever the clock says
        stop_ = false;
        if (!descend(&moved)) return false;
        if (!moved) return true;
    }
}

void Search::local_search() {
    // Counted from before set-up, so indexing large tables uses up part of the time limit.
    deadline_ = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.time_limit));
    last_interrupt_poll_ = started_;
    preference_.assign(static_cast<std::size_t>(n_), 0.0);
    for (std::int64_t b = 0; b < n_; ++b)
        for (std::int64_t e = inc_start_[b]; e < inc_start_[b + 1]; ++e) {
            const double w = p_.weights[inc_[e] & ~kNegative];
            // Positive when the clauses that want the bit set outweigh those that want it clear.
            preference_[b] += (inc_[e] & kNegative) ? -w : w;
        }
    // There is no limit on restarts: the loop ends through the clock or an interruption.
    for (std::int64_t restart = 0;; ++restart) {
        start_point(restart);
        rebuild(true);
        note_current();
        bool moved = false;
        // Before the first descent has finished, only an interruption can make this false.
        if (!descend(&moved)) break;
        descended_once_ = true;
        if (!keep_going() || !tabu_walk()) break;
    }
    if (!interrupted_flag_) polish();
}

std::vector<PoolMember> Search::final_rows() {
    // Equal costs are ordered by the rows themselves, so the result does not depend on the order
    // in which they were found.
    auto order = [](const PoolMember& a, const PoolMember& b) {
        return a.exact != b.exact ? a.exact < b.exact : a.row < b.row;
    };
    for (PoolMember& m : elite_->members()) elite_->exact_cost(m);  // cached in the pool
    std::vector<PoolMember> rows = elite_->members();
    const std::size_t wanted = static_cast<std::size_t>(s_.solutions);
    // Too few rows lay far enough apart, so the best remaining ones fill up regardless of their
    // distance.
    if (rows.size() < wanted && others_) {
        for (PoolMember& m : others_->members()) others_->exact_cost(m);
        std::vector<PoolMember> spare = others_->members();
        std::sort(spare.begin(), spare.end(), order);
        for (PoolMember& m : spare) {
            if (rows.size() == wanted) break;
            // The same row may sit in both pools and must not be listed twice.
            bool taken = std::any_of(rows.begin(), rows.end(), [&](const PoolMember& r) { return r.row == m.row; });
            if (!taken) rows.push_back(m);
        }
    }
    // Sorted again because a filler may cost less than a row of the first pool. If 5 are wanted
    // and 3 exist, the best then appears three times, followed by the second and the third.
    std::sort(rows.begin(), rows.end(), order);
    // A space with fewer distinct solutions than asked repeats the best.
    while (rows.size() < wanted) rows.insert(rows.begin() + 1, rows.front());
    return rows;
}

SearchOutcome Search::run() {
    if (enumeration_updates())
        enumerate();
    else
        local_search();
    SearchOutcome outcome;
    outcome.elements = elements_;
    outcome.interrupted = interrupted_flag_;
    // An interrupted search returns no rows at all, not the best found so far.
    if (interrupted_flag_) return outcome;
    for (PoolMember& m : final_rows()) {
        // Rows are laid end to end, so row r starts at r * elements.
        outcome.rows.insert(outcome.rows.end(), m.row.begin(), m.row.end());
        outcome.values.push_back(-m.exact);
    }
    return outcome;
}

}  // namespace

SearchOutcome search_clauses(const SearchProblem& problem, const SearchSettings& settings,
                             const InterruptCheck& interrupted) {
    // Taken before the constructor runs so that set-up falls within the time limit. The
    // constructor indexes by literal without testing its range, so the table has to meet what
    // check_clause_table tests.
    const Clock::time_point started = Clock::now();
    Search search(problem, settings, interrupted, started);
    return search.run();
}

std::uint64_t search_stream(std::uint64_t seed, std::uint64_t call) {
    auto mix = [](std::uint64_t z) {  // splitmix64 finaliser
        z += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // The call number is mixed before it meets the seed: a plain xor would give seed 1, call 2 and
    // seed 2, call 1 the same 3. For one seed, different calls always give different results.
    return mix(seed ^ mix(call));
}

TableCheck check_clause_table(const ClauseTable& table, std::int64_t bits) {
    // Holds the last row in which each bit occurred, so nothing has to be cleared between rows.
    std::vector<std::int64_t> seen_in_row(static_cast<std::size_t>(bits), -1);
    for (std::int64_t r = 0; r < table.clauses; ++r)
        for (std::int64_t c = 0; c < table.width; ++c) {
            const std::int64_t literal = table.literals[r * table.width + c];
            // Zero and range are tested before the literal is used as an index. The first fault in
            // row order is the one reported.
            if (literal == 0) return {TableFault::ZeroLiteral, r, c};
            if (literal > bits || literal < -bits) return {TableFault::OutOfRange, r, c};
            std::int64_t& seen = seen_in_row[literal_bit(literal)];
            // The sign plays no part: 3 and -3 in one clause both name bit 2, and the second is
            // reported. The search depends on this, as flip expects a clause at most once per bit.
            if (seen == r) return {TableFault::RepeatedBit, r, c};
            seen = r;
        }
    return {};
}

}  // namespace tovarin::core
