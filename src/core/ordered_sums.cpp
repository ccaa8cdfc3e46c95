#include "core/ordered_sums.hpp"

#include "core/wide_vectors.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tovarin::core {

namespace {

double (*volatile c_library_pow)(double, double) = &std::pow;

std::optional<double> finite(double sum) {
    if (!std::isfinite(sum)) return std::nullopt;
    return sum;
}

// The term library_pow(|v|, p) where numpy's scalar power would raise no
// flag; nothing for an element that is not finite or a power it refuses.
std::optional<double> quiet_term(double v, double p) {
    if (!std::isfinite(v)) return std::nullopt;
    return quiet_pow(std::fabs(v), p);
}

// ---- sum + |x0| + |x1| + ... in order, whole blocks at a time ----
//
// One addition after the other costs an addition's latency per element, yet
// the terms are never negative: the running sum s only grows, and leaves its
// binade only a few dozen times in a whole sum. While s stays below the end
// E of the range whose doubles lie U apart (s in [B, 2B) for B a power of
// two: U = B * 2**-52 and E = 2B; s below the least normal double: B = 0,
// U = 2**-1074 and E = 2**-1021):
//
// - s + t, s a multiple of U, rounds to s + r, r the multiple of U nearest
//   t, wherever s + r < E: s + r is a double, its neighbours lie U away
//   (those below s lie below s + t), and s + t is within U / 2 of it. Only
//   a tie, t exactly halfway between two multiples of U, rounds by the last
//   bit of s, which the additions before decide.
// - r depends on B alone: (B + t) - B gives it wherever B + r < E, B + t
//   rounding to B + r as s + t to s + r, and the subtraction being exact.
//   Where B + t reaches E instead, that r is >= B, and s + r >= E.
// - Sums of multiples of U below E are exact in any order and grouping.
//
// So for a block of terms with r_i = (B + t_i) - B: if no |t_i - r_i| is
// U / 2 and s + r_0 + r_1 + ... comes out below E, the additions one at a
// time would give s + r_0, then s + r_0 + r_1, ..., each exact: that same
// block sum. The test cannot pass wrongly. Rounding is monotone and every
// partial sum >= 0, so a sum whose exact value reaches E comes out at E or
// above (infinity at the top binade, where E = 2**1024), and one below E is
// exact. A NaN term makes the sum NaN, an infinite one makes it infinite or
// NaN: the comparison fails. t - r is exact (r is 0, or t lies within half
// of r: Sterbenz), so a tie shows as it is. A block that fails is taken
// again in parts, a part that fails one term at a time, and B, U and E anew
// from the sum once it leaves their range.
//
// The work per term depends on B alone, not on s: the blocks' sums run
// ahead of the one dependent addition per block.

constexpr std::uint64_t kExponentBits = 0x7ff0000000000000;

struct Grid {
    double binade;   // B
    double spacing;  // U
    double end;      // E
};

inline Grid grid_at(double sum) {
    const double binade = std::bit_cast<double>(std::bit_cast<std::uint64_t>(sum) & kExponentBits);
    // The next double up: U for B = 0 too (the least subnormal), and NaN
    // past a sum that is not finite, which fails every block.
    const double spacing = std::bit_cast<double>(std::bit_cast<std::uint64_t>(binade) + 1) - binade;
    return {binade, spacing, spacing * 0x1p53};
}

// Lanes doubles of one register, and their bits.
template <int Lanes>
struct SumLanes {
    typedef double Values __attribute__((vector_size(8 * Lanes)));
    typedef std::int64_t Bits __attribute__((vector_size(8 * Lanes)));
};

// The sum of a vector's lanes, halves added to halves.
template <int Lanes>
[[gnu::always_inline]] inline double lane_sum(typename SumLanes<Lanes>::Values v) {
    if constexpr (Lanes == 1) {
        return v[0];
    } else {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return lane_sum<Lanes / 2>(__builtin_shufflevector(v, v, I...) +
                                       __builtin_shufflevector(v, v, (I + Lanes / 2)...));
        }(std::make_index_sequence<Lanes / 2>());
    }
}

// Two chains of vector additions, so that each adder has one to work on;
// eight vectors of each to a block. A part, one vector of each, is what a
// block that fails is taken again in: the few dozen blocks that fail in a
// sum cost little more than their parts that fail.
constexpr int kSumChains = 2;
constexpr int kSumSteps = 8;

template <int Lanes>
constexpr std::size_t kSumPart = std::size_t(Lanes) * kSumChains;

// Adds the Steps * kSumPart<Lanes> terms |x_i| to sum as the additions one
// by one would, where the test above lets it; false, sum untouched,
// elsewhere.
template <int Lanes, int Steps>
[[gnu::always_inline]] inline bool add_block(double& sum, const double* x, const Grid& grid) {
    using Values = typename SumLanes<Lanes>::Values;
    using Bits = typename SumLanes<Lanes>::Bits;
    const Values binade = grid.binade - Values{};
    Values total[kSumChains] = {}, gap[kSumChains] = {};
#pragma GCC unroll 16
    for (int step = 0; step < Steps; ++step)
#pragma GCC unroll 16
        for (int chain = 0; chain < kSumChains; ++chain) {
            Values t;
            std::memcpy(&t, x + (step * kSumChains + chain) * Lanes, sizeof t);
            t = (Values)((Bits)t & kMagnitudeBits);
            const Values r = (binade + t) - binade;
            total[chain] += r;
            const Values off = (Values)((Bits)(t - r) & kMagnitudeBits);
            gap[chain] = gap[chain] > off ? gap[chain] : off;
        }
#pragma GCC unroll 16
    for (int chain = 1; chain < kSumChains; ++chain) {
        total[0] += total[chain];
        gap[0] = gap[0] > gap[chain] ? gap[0] : gap[chain];
    }
    // 2 |t - r| is U at a tie, below U elsewhere: a tie makes the total NaN.
    const Values spacing = grid.spacing - Values{}, not_a_number = std::numeric_limits<double>::quiet_NaN() - Values{};
    const double block_sum = sum + lane_sum<Lanes>(gap[0] + gap[0] < spacing ? total[0] : not_a_number);
    if (!(block_sum < grid.end)) return false;
    sum = block_sum;
    return true;
}

inline double add_in_order(double sum, const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sum += std::fabs(x[i]);
    return sum;
}

// Adds terms one at a time from x[done] on, at most `most` of them and none
// past the one that takes the sum out of the grid's range; the index after
// the last one added.
inline std::size_t add_out_of_grid(double& sum, const double* x, std::size_t done, std::size_t most,
                                   const Grid& grid) {
    for (const std::size_t last = done + most; done < last;) {
        sum += std::fabs(x[done++]);
        if (sum >= grid.end) break;
    }
    return done;
}

// The first terms of a sum go one at a time: while it holds only a few
// blocks' worth of terms, its binade changes every block or two and its
// spacing is fine enough for ties to be common.
constexpr std::size_t kFirstTermsInOrder = 512;

template <int Lanes>
[[gnu::always_inline]] inline double add_magnitudes_in(double sum, const double* x, std::size_t n,
                                                       std::size_t terms_before) {
    constexpr std::size_t kPart = kSumPart<Lanes>, kBlock = kPart * kSumSteps;
    std::size_t done = std::min(n, kFirstTermsInOrder - std::min(terms_before, kFirstTermsInOrder));
    sum = add_in_order(sum, x, done);
    Grid grid = grid_at(sum);
    while (n - done >= kPart) {
        if (n - done >= kBlock && add_block<Lanes, kSumSteps>(sum, x + done, grid)) {
            done += kBlock;
            continue;
        }
        // After a part that fails, blocks go on from wherever the sum left
        // its binade.
        for (const std::size_t end = std::min(n, done + kBlock); end - done >= kPart;) {
            if (add_block<Lanes, 1>(sum, x + done, grid)) {
                done += kPart;
                continue;
            }
            done = add_out_of_grid(sum, x, done, kPart, grid);
            grid = grid_at(sum);
        }
    }
    return add_in_order(sum, x + done, n - done);
}

// sum + |x0| + |x1| + ... + |x(n-1)|, each addition rounded in turn, sum
// holding terms_before terms already. As many lanes as one register holds
// float64 values.
#if TOVARIN_TARGET_VERSIONS
TOVARIN_FOR_AVX512 double add_magnitudes(double sum, const double* x, std::size_t n, std::size_t terms_before) {
    return add_magnitudes_in<8>(sum, x, n, terms_before);
}
TOVARIN_FOR_AVX2 double add_magnitudes(double sum, const double* x, std::size_t n, std::size_t terms_before) {
    return add_magnitudes_in<4>(sum, x, n, terms_before);
}
TOVARIN_FOR_ANY double add_magnitudes(double sum, const double* x, std::size_t n, std::size_t terms_before) {
    return add_magnitudes_in<2>(sum, x, n, terms_before);
}
#else
double add_magnitudes(double sum, const double* x, std::size_t n, std::size_t terms_before) {
    return add_magnitudes_in<2>(sum, x, n, terms_before);
}
#endif

// ---- squares and cubes without a pow call per element ----
//
// glibc's pow (the one numpy's scalar power calls too) is at most 0.54 ULP
// from the exact power when rounding to nearest: the worst-case error its
// source states (sysdeps/ieee754/dbl-64/e_pow.c, glibc 2.28 on), as its
// exp's error plus its log's relative error carried through exp, which
// grows with |ln| of the result: 0.509 ULP + 1024 ln 2 * 1.3 * 2**-68 *
// 2**53 ULP at the ends of the doubles' range. Processors without fused
// multiply-add run its other build, whose figures the same source gives as
// 0.511 ULP and 1.5 * 2**-68: those are taken here, at the ends 0.5435 ULP,
// and 0.5131 ULP for results within 2**-64 and 2**64.
//
// The exact square or cube of a double is computed below as a double h plus
// a small remainder; where that remainder is under 1 ULP less the bound, h
// is the only double within the bound of the exact power, so pow must
// return h. Only the elements near a midpoint between two doubles (some 3 in
// 100 for results near 1, 9 in 100 at the ends), and those outside the
// ranges below, are left to pow. Other C libraries state other bounds or
// none: there every element is left to pow.

#if defined(__GLIBC__)
constexpr bool kPowErrorBoundKnown = true;
#else
constexpr bool kPowErrorBoundKnown = false;
#endif
constexpr double kExpErrorUlps = 0.511;
constexpr double kLogErrorUlpsPerUnit = 1.5 * 0x1p-68 * 0x1p53;
constexpr double kLn2 = 0.6931471805599453;

constexpr double pow_error_ulps(double greatest_log) { return kExpErrorUlps + greatest_log * kLogErrorUlpsPerUnit; }

// The remainder's limit per unit of h's binade: 1 ULP less the bound, less a
// thousandth of an ULP for the rounding of the figures above and the cube's
// own rounding (under 2**-51 ULP).
constexpr double certain_remainder(double greatest_log) {
    return (1.0 - pow_error_ulps(greatest_log) - 0.001) * 0x1p-52;
}
constexpr double kCertainRemainderNearOne = certain_remainder(64 * kLn2);
constexpr double kCertainRemainder = certain_remainder(1024 * kLn2);
constexpr std::uint64_t kFractionBits = 0x000fffffffffffff;

// Elements whose square or cube, and every partial product on the way, stay
// normal doubles far from overflow, so that the steps below are exact.
constexpr double kLeastSquared = 0x1p-480, kGreatestSquared = 0x1p510;
constexpr double kLeastCubed = 0x1p-300, kGreatestCubed = 0x1p340;

// a as two halves of at most 26 significant bits each (Veltkamp), whose
// products are exact.
inline void split(double a, double& high, double& low) {
    const double scaled = 134217729.0 * a;  // (2**27 + 1) * a
    high = scaled - (scaled - a);
    low = a - high;
}

// The error of the rounded product a * b, exactly (Dekker): plain
// multiplications and additions, which vectorise on every processor.
inline double product_error(double a, double b, double product) {
    double a_high, a_low, b_high, b_low;
    split(a, a_high, a_low);
    split(b, b_high, b_low);
    return ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low;
}

// a**3 as cube + remainder within 2**-51 ULP: (p + e) * a with a**2 = p + e
// exactly, only the small product e * a and its sum with p * a's error
// rounded.
inline void close_cube(double a, double& cube, double& remainder) {
    const double square = a * a;
    const double square_error = product_error(a, a, square);
    const double rounded = square * a;
    const double low = product_error(square, a, rounded) + square_error * a;
    cube = rounded + low;
    remainder = low - (cube - rounded);
}

// Whether pow, within its error bound of the exact power high + low, can
// only return high. A power of two is left to pow: the ULP below it is half
// the ULP above, so the bound alone does not settle it.
inline bool pow_must_give(double high, double low) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(high);
    const double binade = std::bit_cast<double>(bits & kExponentBits);
    const bool near_one = (binade >= 0x1p-64) & (binade <= 0x1p63);
    const double limit = binade * (near_one ? kCertainRemainderNearOne : kCertainRemainder);
    return ((bits & kFractionBits) != 0) & (std::fabs(low) < limit);
}

// The elements of a sum are taken in blocks: first every term that needs no
// pow, in vectors of a fixed length, then pow for the others, then the
// ordered additions. A vector's elements left to pow are the bits of a word.
constexpr std::size_t kPowerVector = 64;
constexpr std::size_t kPowerBlock = 8 * kPowerVector;

struct PowerBlock {
    double term[kPowerBlock];
    // Bit i of word k: element k * kPowerVector + i is left to pow.
    std::uint64_t left_to_pow[kPowerBlock / kPowerVector];
    // The last block's elements, followed by zeros up to a whole vector.
    double tail[kPowerBlock];
};

// One vector's terms, and its elements left to pow. The pointers never
// alias: said so, the loop runs in vectors without a check at run time.
inline std::uint64_t certain_squares_of_vector(const double* __restrict x, double* __restrict term) {
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < kPowerVector; ++i) {
        const double a = std::fabs(x[i]);
        const double square = a * a;
        term[i] = square;
        const bool certain =
            (a >= kLeastSquared) & (a <= kGreatestSquared) & pow_must_give(square, product_error(a, a, square));
        left |= std::uint64_t(!certain) << i;
    }
    return left;
}

inline std::uint64_t certain_cubes_of_vector(const double* __restrict x, double* __restrict term) {
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < kPowerVector; ++i) {
        const double a = std::fabs(x[i]);
        double cube, remainder;
        close_cube(a, cube, remainder);
        term[i] = cube;
        const bool certain = (a >= kLeastCubed) & (a <= kGreatestCubed) & pow_must_give(cube, remainder);
        left |= std::uint64_t(!certain) << i;
    }
    return left;
}

TOVARIN_WIDE_VECTORS void certain_squares(const double* x, std::size_t vectors, PowerBlock& block) {
    for (std::size_t k = 0; k < vectors; ++k)
        block.left_to_pow[k] = certain_squares_of_vector(x + k * kPowerVector, block.term + k * kPowerVector);
}

TOVARIN_WIDE_VECTORS void certain_cubes(const double* x, std::size_t vectors, PowerBlock& block) {
    for (std::size_t k = 0; k < vectors; ++k)
        block.left_to_pow[k] = certain_cubes_of_vector(x + k * kPowerVector, block.term + k * kPowerVector);
}

// Pow's own terms for the block's first n elements left to pow; false where
// numpy's power would raise a flag.
bool fill_in_from_pow(const double* x, std::size_t n, double p, PowerBlock& block) {
    for (std::size_t k = 0; k * kPowerVector < n; ++k)
        for (std::uint64_t left = block.left_to_pow[k]; left != 0; left &= left - 1) {
            const std::size_t i = k * kPowerVector + static_cast<std::size_t>(std::countr_zero(left));
            if (i >= n) break;
            const std::optional<double> term = quiet_term(x[i], p);
            if (!term) return false;
            block.term[i] = *term;
        }
    return true;
}

// The ordered sum of |x|**p for p = 2 or 3, the terms marked by
// certain_squares or certain_cubes.
std::optional<double> ordered_small_power_sum(std::span<const double> x, double p) {
    PowerBlock block;
    double sum = 0.0;
    for (std::size_t start = 0; start < x.size(); start += kPowerBlock) {
        const std::size_t n = std::min(kPowerBlock, x.size() - start);
        const std::size_t vectors = (n + kPowerVector - 1) / kPowerVector;
        const double* values = x.data() + start;
        if (n % kPowerVector != 0) {
            std::fill(std::copy_n(values, n, block.tail), block.tail + vectors * kPowerVector, 0.0);
            values = block.tail;
        }
        if (p == 2.0)
            certain_squares(values, vectors, block);
        else
            certain_cubes(values, vectors, block);
        if (!fill_in_from_pow(values, n, p, block)) return std::nullopt;
        // In the interpreter's order (the terms are never negative).
        sum = add_magnitudes(sum, block.term, n, start);
    }
    return finite(sum);
}

}  // namespace

double library_pow(double x, double y) { return c_library_pow(x, y); }

std::optional<double> quiet_pow(double x, double y) {
    const double power = c_library_pow(x, y);
    if (!std::isfinite(power) || (x != 0.0 && power < DBL_MIN)) return std::nullopt;
    return power;
}

std::optional<double> ordered_abs_sum(std::span<const double> x) {
    // Every element that is not finite, and every overflow, leaves the sum
    // infinite or NaN.
    return finite(add_magnitudes(0.0, x.data(), x.size(), 0));
}

std::optional<double> ordered_power_sum(std::span<const double> x, double p) {
    if (kPowErrorBoundKnown && (p == 2.0 || p == 3.0)) return ordered_small_power_sum(x, p);
    double sum = 0.0;
    for (const double v : x) {
        const std::optional<double> term = quiet_term(v, p);
        if (!term) return std::nullopt;
        sum += *term;
    }
    return finite(sum);
}

std::optional<std::int64_t> ordered_abs_sum(std::span<const std::int64_t> x) {
    std::int64_t sum = 0;
    for (const std::int64_t v : x) {
        if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        if (__builtin_add_overflow(sum, v < 0 ? -v : v, &sum)) return std::nullopt;
    }
    return sum;
}

std::optional<std::int64_t> ordered_square_sum(std::span<const std::int64_t> x) {
    std::int64_t sum = 0;
    for (const std::int64_t v : x) {
        std::int64_t square = 0;
        if (__builtin_mul_overflow(v, v, &square) || __builtin_add_overflow(sum, square, &sum)) return std::nullopt;
    }
    return sum;
}

}  // namespace tovarin::core
