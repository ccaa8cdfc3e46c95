// The pure tabu search over a flat solution vector: single-position moves
// with doubling steps, a first-improvement descent and a tabu phase with
// tenure counters and diversification moves.
//
// Positions hold tagged values with the interpreter's arithmetic, so the
// trials equal those of the same loops written in Python. Everything outside
// the loops comes from a host: the objective, the order of scores, the draws
// and the clock. A host call may throw; the search unwinds untouched.
//
// Host requirements (Score is opaque: only the host compares scores):
//   using Score = ...;
//   Score evaluate(const std::vector<Value>& vec);   // a trial of a full vector
//   bool better(const Score& a, const Score& b);     // strictly better
//   Score worst();                                   // the worse infinity
//   void shuffle(std::vector<std::int64_t>& items);  // the standard generator's shuffle
//   std::vector<std::uint64_t> sample_indices(const CategoryRange& r, std::int64_t k);  // sample(range(n), k)
//   Value draw_integer(std::size_t position);        // randint(minimum, maximum)
//   Value draw_uniform(std::size_t position);        // uniform(minimum, maximum)
//   double now();                                    // the performance counter
//   void check_signals();                            // between sweeps and iterations
#pragma once
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tovarin::core::tabu {

// One position: a bool, an int within 64 bits or a float, as the interpreter
// holds it.
struct Value {
    enum class Kind : std::uint8_t { Bool, Int, Float };
    Kind kind = Kind::Int;
    std::int64_t i = 0;
    double d = 0.0;

    static Value boolean(bool b) { return {Kind::Bool, b ? 1 : 0, 0.0}; }
    static Value integer(std::int64_t v) { return {Kind::Int, v, 0.0}; }
    static Value real(double v) { return {Kind::Float, 0, v}; }
    bool integral() const { return kind != Kind::Float; }
};

// a <=> b as the interpreter orders int, bool and float: exact, NaN unordered.
std::partial_ordering order(const Value& a, const Value& b);
inline bool less(const Value& a, const Value& b) { return order(a, b) == std::partial_ordering::less; }
inline bool greater(const Value& a, const Value& b) { return order(a, b) == std::partial_ordering::greater; }
inline bool same(const Value& a, const Value& b) { return order(a, b) == std::partial_ordering::equivalent; }

// An integer or float step, as `step = direction` and `step *= 2` keep it.
struct Step {
    bool integral;
    __int128 i;
    double d;
    void twice() {
        if (integral)
            i *= 2;
        else
            d *= 2.0;
    }
};

// v + step; nothing when an integer result leaves 64 bits (it lies outside
// every bound the search accepts).
std::optional<Value> add(const Value& v, const Step& step);
// 1 - v; nothing when it leaves 64 bits.
std::optional<Value> one_minus(const Value& v);
// v - w as a number: an exact integer difference or a double.
struct Difference {
    bool integral;
    __int128 i;
    double d;
};
Difference subtract(const Value& v, const Value& w);
// abs(diff) >= threshold, exactly.
bool at_least(const Difference& diff, double threshold);
// diff <= 2, exactly.
bool at_most_two(const Difference& diff);
// 0.15 * diff, as the interpreter computes it.
double fraction_of(const Difference& diff, double factor);

// The integers of [lo, hi] (clamped to 64 bits), without one excluded value
// found by equality: what sample() sees as its population.
struct CategoryRange {
    std::int64_t first = 0;
    std::int64_t last = -1;
    bool has_excluded = false;
    std::int64_t excluded = 0;
    // The number of members (up to 2**64).
    unsigned __int128 size() const;
    // The member at index k, ascending.
    std::int64_t at(unsigned __int128 k) const;
};
CategoryRange category_range(const Value& lo, const Value& hi, const Value& excluded);

// count >= bound, exactly (false against NaN).
inline bool at_least_count(std::int64_t count, const Value& bound) {
    std::partial_ordering o = order(Value::integer(count), bound);
    return o == std::partial_ordering::greater || o == std::partial_ordering::equivalent;
}

// The automatic tenure for dim positions.
std::int64_t tabu_tenure(std::int64_t dim);

// Draws a diversification sample needs at most, per position: a position
// whose value accepts no draw (NaN) keeps its value instead of looping.
inline constexpr int kMaxDraws = 64;

// The position types; any other code is categorical.
enum class Type : std::uint8_t { Binary, Integer, Continuous, Categorical };

// The fixed layout of one search: per position its type, bounds and the
// first continuous step ((hi - lo) / cont_divisor when hi > lo, else 0.0).
struct Layout {
    std::vector<Type> types;
    std::vector<Value> mins, maxs;
    std::vector<double> deltas;
    std::size_t dim() const { return types.size(); }
};

template <class Host>
class FallbackSearch {
public:
    using Score = typename Host::Score;
    using Vector = std::vector<Value>;

    FallbackSearch(Host& host, const Layout& layout) : host_(host), layout_(layout) {}

    // The best improving change of position `index` alone, as (score, value);
    // nothing when no trial beats `score`. `vec` is the search's own buffer:
    // a trial sets the position and puts it back.
    std::optional<std::pair<Score, Value>> evaluate_variable(Vector& vec, const Score& score, std::size_t index) {
        const Value cur = vec[index];
        const Value& lo = layout_.mins[index];
        const Value& hi = layout_.maxs[index];
        std::optional<std::pair<Score, Value>> best;
        const Score* best_score = &score;
        auto trial = [&](const std::optional<Value>& v) -> std::optional<Score> {
            if (!v || less(*v, lo) || greater(*v, hi) || same(*v, cur)) return std::nullopt;
            return evaluate_with(vec, index, *v, cur);
        };
        auto take = [&](Score s, const Value& v) {
            best.emplace(std::move(s), v);
            best_score = &best->first;
        };
        auto doubling = [&](Step step) {
            for (;;) {
                std::optional<Value> v = add(cur, step);
                std::optional<Score> s = trial(v);
                if (!s || !host_.better(*s, *best_score)) return;
                take(std::move(*s), *v);
                step.twice();
            }
        };
        switch (layout_.types[index]) {
            case Type::Binary: {
                std::optional<Value> v = one_minus(cur);
                std::optional<Score> s = trial(v);
                if (s && host_.better(*s, score)) take(std::move(*s), *v);
                break;
            }
            case Type::Integer:
                doubling(Step{true, -1, 0.0});
                doubling(Step{true, 1, 0.0});
                break;
            case Type::Continuous: {
                const double delta = layout_.deltas[index];
                if (delta > 0) {
                    doubling(Step{false, 0, -1.0 * delta});
                    doubling(Step{false, 0, 1.0 * delta});
                }
                break;
            }
            case Type::Categorical: {
                CategoryRange range = category_range(lo, hi, cur);
                const unsigned __int128 n = range.size();
                const std::int64_t k = n < 10 ? static_cast<std::int64_t>(n) : 10;
                for (std::uint64_t j : host_.sample_indices(range, k)) {
                    Value v = Value::integer(range.at(static_cast<unsigned __int128>(j)));
                    std::optional<Score> s = trial(v);
                    if (s && host_.better(*s, *best_score)) take(std::move(*s), v);
                }
                break;
            }
        }
        return best;
    }

    // First-improvement descent: a fresh shuffle per sweep, the first
    // improving position taken, until a sweep improves nothing.
    void greedy(Vector& vec, Score& score) {
        const std::size_t dim = layout_.dim();
        std::vector<std::int64_t> indices(dim);
        for (bool improved = true; improved;) {
            improved = false;
            host_.check_signals();
            for (std::size_t i = 0; i < dim; ++i) indices[i] = static_cast<std::int64_t>(i);
            host_.shuffle(indices);
            for (std::int64_t i : indices) {
                auto candidate = evaluate_variable(vec, score, static_cast<std::size_t>(i));
                if (candidate && host_.better(candidate->first, score)) {
                    vec[static_cast<std::size_t>(i)] = candidate->second;
                    score = std::move(candidate->first);
                    improved = true;
                    break;
                }
            }
        }
    }

    // The tabu phase from (vec, score): iterations while the clock, read at
    // each head, is below start + time_limit. Returns the best state met.
    // min_evaluations is already min(min_evaluations, dim) as the caller
    // holds it; tenure is the resolved tabu_size.
    std::pair<Vector, Score> tabu(Vector vec, Score score, double start, const Value& time_limit,
                                  const Value& min_evaluations, std::int64_t tenure) {
        const std::size_t dim = layout_.dim();
        std::vector<std::int64_t> counters(dim, 0);
        Vector best_vec = vec;
        Score best_score = score;
        std::vector<std::int64_t> admissible;
        admissible.reserve(dim);
        while (less(Value::real(host_.now() - start), time_limit)) {
            host_.check_signals();
            for (std::int64_t& t : counters) t = std::max<std::int64_t>(0, t - 1);
            admissible.clear();
            for (std::size_t i = 0; i < dim; ++i)
                if (counters[i] == 0) admissible.push_back(static_cast<std::int64_t>(i));
            if (admissible.empty()) break;
            host_.shuffle(admissible);

            std::optional<std::size_t> move_index;
            std::optional<Value> move_value;
            std::optional<Score> move_score;
            bool improved = false;
            std::int64_t scanned = 0;
            for (std::int64_t i : admissible) {
                ++scanned;
                const Score& bar = move_score ? *move_score : score;
                auto candidate = evaluate_variable(vec, score, static_cast<std::size_t>(i));
                if (candidate && host_.better(candidate->first, bar)) {
                    move_score = std::move(candidate->first);
                    move_value = candidate->second;
                    move_index = static_cast<std::size_t>(i);
                    improved = true;
                }
                if (improved && at_least_count(scanned, min_evaluations)) break;
            }
            if (!improved) {
                auto move = diversification_move(vec, admissible);
                // No sample scored at all (every score NaN or the worse
                // infinity): there is no move to make, so the search ends.
                if (!move) break;
                move_index = std::get<0>(*move);
                move_value = std::get<1>(*move);
                move_score = std::move(std::get<2>(*move));
            }
            vec[*move_index] = *move_value;
            score = std::move(*move_score);
            counters[*move_index] = tenure;
            if (host_.better(score, best_score)) {
                best_vec = vec;
                best_score = score;
            }
        }
        return {std::move(best_vec), std::move(best_score)};
    }

private:
    // The best-scoring sample over the admissible positions, also when it
    // is worse than the current score; ties keep the earlier sample.
    std::optional<std::tuple<std::size_t, Value, Score>> diversification_move(Vector& vec,
                                                                             const std::vector<std::int64_t>& admissible) {
        std::optional<std::tuple<std::size_t, Value, Score>> best;
        Score best_score = host_.worst();
        std::vector<Value> samples;
        for (std::int64_t position : admissible) {
            const std::size_t i = static_cast<std::size_t>(position);
            const Value& lo = layout_.mins[i];
            const Value& hi = layout_.maxs[i];
            const Value cur = vec[i];
            samples.clear();
            auto draw_until_two = [&](auto draw, double min_dist) {
                int accepted = 0;
                for (int n = 0; n < kMaxDraws && accepted < 2; ++n) {
                    Value v = draw();
                    if (at_least(subtract(v, cur), min_dist)) {
                        samples.push_back(v);
                        ++accepted;
                    }
                }
            };
            switch (layout_.types[i]) {
                case Type::Binary:
                    if (std::optional<Value> v = one_minus(cur)) samples.push_back(*v);
                    break;
                case Type::Continuous: {
                    double min_dist = fraction_of(subtract(hi, lo), 0.15);
                    draw_until_two([&] { return host_.draw_uniform(i); }, min_dist);
                    break;
                }
                default: {
                    Difference width = subtract(hi, lo);
                    if (at_most_two(width)) {
                        CategoryRange range = category_range(lo, hi, cur);
                        for (unsigned __int128 k = 0, n = range.size(); k < n; ++k)
                            samples.push_back(Value::integer(range.at(k)));
                    } else {
                        double min_dist = fraction_of(width, 0.15);
                        draw_until_two([&] { return host_.draw_integer(i); }, min_dist);
                    }
                    break;
                }
            }
            for (const Value& v : samples) {
                Score s = evaluate_with(vec, i, v, cur);
                if (host_.better(s, best_score)) {
                    best_score = s;
                    best.emplace(i, v, std::move(s));
                }
            }
        }
        return best;
    }

    // The score of vec with position index set to value; the position is
    // back at cur afterwards, also when the evaluation throws.
    Score evaluate_with(Vector& vec, std::size_t index, const Value& value, const Value& cur) {
        vec[index] = value;
        struct Restore {
            Vector& vec;
            std::size_t index;
            Value cur;
            ~Restore() { vec[index] = cur; }
        } restore{vec, index, cur};
        return host_.evaluate(vec);
    }

    Host& host_;
    const Layout& layout_;
};

}  // namespace tovarin::core::tabu
