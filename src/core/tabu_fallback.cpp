/*
 * Does the number work of the tabu search: comparing, stepping and measuring tagged values,
 * listing the integers of a bound pair, and choosing a tenure. Integer pairs are computed in 128
 * bits, so that a sum or difference of 64-bit values cannot overflow; results stored back into a
 * value are first checked against the 64-bit range. As soon as one operand is a float, arithmetic
 * goes through double, while comparisons go to compare_integer_real without converting the integer
 * here. The functions keep no state, so their order of calls is free, except that a CategoryRange
 * is meant to be filled by category_range before its size and members are asked for.
 */
#include "core/tabu_fallback.hpp"

#include "core/number_order.hpp"

#include <cmath>
#include <limits>

namespace tovarin::core::tabu {
namespace {

// Held in 128 bits so that v can be compared with them before it is narrowed, and so that kHighest
// + 1 and kLowest - 1 below are representable.
constexpr __int128 kLowest = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kHighest = std::numeric_limits<std::int64_t>::max();

// The range test must come before the cast, which would otherwise wrap a value such as 2^63 to the
// lowest negative number. In the search an empty result makes the trial fail, which ends a
// doubling run.
std::optional<Value> integer_result(__int128 v) {
    if (v < kLowest || v > kHighest) return std::nullopt;
    return Value::integer(static_cast<std::int64_t>(v));
}

// Rounds integers beyond 2^53 in magnitude, so it serves mixed arithmetic only and not
// comparisons; order and at_least keep the integer whole instead.
double as_double(const Value& v) { return v.integral() ? static_cast<double>(v.i) : v.d; }

// The smallest integer >= v, clamped to 64 bits; nothing for NaN.
std::optional<__int128> ceiling(const Value& v) {
    // An integer or bool is its own ceiling, and leaving here keeps it exact instead of passing it
    // through double.
    if (v.integral()) return v.i;
    if (std::isnan(v.d)) return std::nullopt;
    // 9.3e18 lies just beyond 2^63, about 9.223e18. These two tests also catch the infinities,
    // which have no integer to be cast to.
    if (v.d <= -9.3e18) return kLowest;
    // One above the 64-bit range on purpose: as a lower bound it makes category_range return an
    // empty range, where kHighest would leave one member that lies below the bound.
    if (v.d >= 9.3e18) return kHighest + 1;
    // Rounds towards positive infinity, so 2.1 gives 3 and -2.5 gives -2; the magnitude is below
    // 9.3e18 here and fits 128 bits.
    return static_cast<__int128>(std::ceil(v.d));
}

// The counterpart of ceiling for an upper bound, rounding down: 2.9 gives 2 and -2.5 gives -3. The
// far ends swap roles, since now a bound far below the 64-bit range is the one that must leave no
// members.
std::optional<__int128> floor_of(const Value& v) {
    if (v.integral()) return v.i;
    if (std::isnan(v.d)) return std::nullopt;
    // One below the 64-bit range, which category_range recognises as an upper bound that no member
    // can meet.
    if (v.d <= -9.3e18) return kLowest - 1;
    if (v.d >= 9.3e18) return kHighest;
    return static_cast<__int128>(std::floor(v.d));
}

}  // namespace

// Splits by kind so that no integer is converted to double here: 2^53 + 1 and the float 2^53 would
// become equal if it were. Bools count as integers, so true equals 1 and 1.0.
std::partial_ordering order(const Value& a, const Value& b) {
    if (a.integral() && b.integral()) return a.i <=> b.i;
    if (!a.integral() && !b.integral()) return a.d <=> b.d;
    if (a.integral()) return compare_integer_real(a.i, b.d);
    // The helper takes the integer first, so the operands are swapped and the answer is turned
    // round by comparing 0 with it: less becomes greater, while equivalent and unordered stay as
    // they are.
    return 0 <=> compare_integer_real(b.i, a.d);
}

// The integer sum is widened before adding, because doubling can carry a step past 64 bits before
// the search gives up on it. A bool plus an integer step yields an integer, not a bool.
std::optional<Value> add(const Value& v, const Step& step) {
    if (v.integral() && step.integral) return integer_result(static_cast<__int128>(v.i) + step.i);
    double left = as_double(v);
    // A mixed pair is added as doubles, so a float step turns an integer position into a float: 3
    // plus 0.5 is the float 3.5.
    double right = step.integral ? static_cast<double>(step.i) : step.d;
    return Value::real(left + right);
}

// Flips a binary position: 0 gives 1, true gives the integer 0, and 0.25 gives 0.75. The
// subtraction is widened because 1 minus the lowest 64-bit value is 2^63 + 1, which integer_result
// then turns into nothing.
std::optional<Value> one_minus(const Value& v) {
    if (v.integral()) return integer_result(1 - static_cast<__int128>(v.i));
    return Value::real(1.0 - v.d);
}

// The unused member is set to zero, so readers must look at the integral flag first. Two 64-bit
// integers can differ by as much as 2^64 - 1, which is why the integer member has 128 bits.
Difference subtract(const Value& v, const Value& w) {
    if (v.integral() && w.integral()) return {true, static_cast<__int128>(v.i) - w.i, 0.0};
    return {false, 0, as_double(v) - as_double(w)};
}

bool at_least(const Difference& diff, double threshold) {
    // A NaN difference or threshold compares false here, so such a draw is rejected; the callers'
    // draw loops therefore need their own limit on attempts.
    if (!diff.integral) return std::fabs(diff.d) >= threshold;
    // Negating is free of overflow, since a difference of 64-bit values is far from the lowest
    // 128-bit number. With bounds 0 and 10 the search asks for 0.15 * 10 = 1.5, so a distance of 1
    // fails and one of 2, up or down, passes.
    __int128 magnitude = diff.i < 0 ? -diff.i : diff.i;
    std::partial_ordering o = compare_integer_real(magnitude, threshold);
    // Tests for the two accepted outcomes by name, so that an unordered result counts as not far
    // enough.
    return o == std::partial_ordering::greater || o == std::partial_ordering::equivalent;
}

// Takes the difference with its sign, not its magnitude, so a negative width passes as well;
// category_range then finds no members. A width of at most 2 holds at most three integers, few
// enough for the diversification move to list instead of drawing. NaN gives false.
bool at_most_two(const Difference& diff) { return diff.integral ? diff.i <= 2 : diff.d <= 2.0; }

// An integer difference is converted to double before the multiplication, so a width of 10 with
// factor 0.15 gives 1.5.
double fraction_of(const Difference& diff, double factor) {
    return factor * (diff.integral ? static_cast<double>(diff.i) : diff.d);
}

// Rounds the bounds inwards, so 0.5 and 3.5 give the members 1 to 3. The excluded value is then
// looked up among them; the search passes the position's current value, so that it is not offered
// as a change.
CategoryRange category_range(const Value& lo, const Value& hi, const Value& excluded) {
    CategoryRange r;
    std::optional<__int128> first = ceiling(lo), last = floor_of(hi);
    // Returns the default range, first 0 and last -1, whose size is 0. This covers a NaN bound,
    // crossed bounds such as 2.2 and 2.8, which round to 3 and 2, and bounds wholly beyond 64
    // bits.
    if (!first || !last || *first > *last || *first > kHighest || *last < kLowest) return r;
    r.first = static_cast<std::int64_t>(*first);
    r.last = static_cast<std::int64_t>(*last);
    // The one member equal to the excluded value, if any.
    std::optional<__int128> whole;
    // An integer or bool can be matched directly, but a float equals a member only when it is
    // whole: 2.0 removes 2, while 2.5 removes nothing. The finiteness and magnitude tests come
    // before the cast, which needs a value that fits.
    if (excluded.integral())
        whole = excluded.i;
    else if (std::isfinite(excluded.d) && std::trunc(excluded.d) == excluded.d && std::fabs(excluded.d) < 9.3e18)
        whole = static_cast<__int128>(excluded.d);
    // The flag is set only for a value inside the range, because size subtracts one and at skips
    // one on the strength of the flag alone.
    if (whole && *whole >= r.first && *whole <= r.last) {
        r.has_excluded = true;
        r.excluded = static_cast<std::int64_t>(*whole);
    }
    return r;
}

unsigned __int128 CategoryRange::size() const {
    // Catches the empty range before the conversion to unsigned, which would turn a negative count
    // into a huge one.
    if (last < first) return 0;
    // Widened because the full 64-bit range has 2^64 members, one more than a 64-bit count can
    // hold. For 3 to 7 without 5 the count is 5 - 1 = 4.
    unsigned __int128 n = static_cast<unsigned __int128>(static_cast<__int128>(last) - first + 1);
    return has_excluded ? n - 1 : n;
}

// k must be below size(); nothing here checks it. An index past the end yields a value outside the
// range.
std::int64_t CategoryRange::at(unsigned __int128 k) const {
    __int128 v = static_cast<__int128>(first) + static_cast<__int128>(k);
    // Members from the excluded value on move up by one, which closes the gap without a list: for
    // 3 to 7 without 5, indices 0 to 3 give 3, 4, 6 and 7. Testing with > instead would return 5
    // at index 2.
    if (has_excluded && v >= excluded) ++v;
    return static_cast<std::int64_t>(v);
}

// The search sets a moved position's counter to this number and lowers it at the head of each
// iteration before testing for zero. A tenure of 4 therefore keeps the position out for the next
// three iterations, and a tenure of 1 for none.
std::int64_t tabu_tenure(std::int64_t dim) {
    // The steps are then held to half the positions by the next test: dim 7 picks 4, and since 8
    // >= 7 it becomes 7 / 2 = 3, while dim 20 keeps 6 because 12 is below 20.
    std::int64_t tenure = dim < 7 ? 1 : dim < 20 ? 4 : dim < 50 ? 6 : dim < 100 ? 8 : 10;
    // tenure >= dim / 2 in true division.
    if (2 * tenure >= dim) tenure = dim / 2;
    // Must follow the halving, which gives 0 for a single position; the result is thus at least 1.
    if (dim <= 3) tenure = 1;
    return tenure;
}

}  // namespace tovarin::core::tabu
