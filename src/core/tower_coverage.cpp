#include "core/tower_coverage.hpp"
#include "core/wide_vectors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tovarin::core {

namespace {

constexpr std::int64_t kRadius = 40;
// The columns a disc spans: its point's own and kRadius on either side.
constexpr std::int64_t kDiscWidth = 2 * kRadius + 1;

// kHalfHeights[k] = the largest h with (k - 40)^2 + h^2 <= 40*40: the covered
// rows of the column k - 40 columns off a point are its row +- kHalfHeights[k].
constexpr std::array<std::int64_t, kDiscWidth> make_half_heights() {
    std::array<std::int64_t, kDiscWidth> heights{};
    for (std::int64_t k = 0; k < kDiscWidth; ++k) {
        const std::int64_t d = k - kRadius;
        std::int64_t h = 0;
        while (d * d + (h + 1) * (h + 1) <= kRadius * kRadius) ++h;
        heights[k] = h;
    }
    return heights;
}
constexpr auto kHalfHeights = make_half_heights();

}  // namespace

std::vector<FinePoint> tower_points(std::span<const double> grid, std::int64_t size) {
    std::vector<FinePoint> points;
    for (std::int64_t i = 0; i < size; ++i)
        for (std::int64_t j = 0; j < size; ++j)
            if (grid[i * size + j] == 1.0) points.push_back({10 * i + 5, 10 * j + 5});
    return points;
}

// The counts are made as steps down each column: +1 at the first and -1 past
// the last covered row of every disc, so that a column summed from the top
// gives its counts. That is two steps per column a disc spans, as many as
// stepping along the rows takes, but the sums then run down the columns, a
// row of neighbouring columns at once in one vector. The map is taken a
// strip of rows at a time, so that the steps of even a large map stay in the
// cache.
namespace {

// Strips of at most this many cells (128 KB of steps, within the second-level
// cache), and no fewer rows than this: maps up to 181 x 181 (grid size 18) go
// in one strip.
constexpr std::int64_t kStripCells = std::int64_t{1} << 15;
constexpr std::int64_t kFewestStripRows = 16;

// A thread's room for the steps of a strip and the counts carried from strip
// to strip. While small it stays with the thread from call to call, so that a
// caller pricing placement after placement allocates nothing; a larger one
// (of a map over 3855 cells wide) lasts for its call only.
class StepRoom {
public:
    explicit StepRoom(std::size_t cells) {
        thread_local std::vector<std::int32_t> kept;
        std::vector<std::int32_t>& room = cells <= kKeptCells ? kept : own_;
        room.resize(cells);
        data_ = room.data();
    }
    std::int32_t* data() const { return data_; }

private:
    static constexpr std::size_t kKeptCells = std::size_t{1} << 16;
    std::vector<std::int32_t> own_;
    std::int32_t* data_;
};

// The offsets k of the columns whose half height lies in [low, high]
// (0 <= low <= high <= 40): as (k - 40)^2 + h^2 <= 40*40 reads both ways,
// those within kHalfHeights[40 + low] of the centre but not within
// kHalfHeights[40 + high + 1]; a run left and a run right of the centre, or
// one run through it when high is 40.
struct ColumnRuns {
    std::int64_t left_first, left_last, right_first, right_last;
};

ColumnRuns columns_of_half_heights(std::int64_t low, std::int64_t high) {
    const std::int64_t outer = kHalfHeights[kRadius + low];
    if (high == kRadius) return {kRadius - outer, kRadius + outer, 1, 0};
    const std::int64_t inner = kHalfHeights[kRadius + high + 1];
    return {kRadius - outer, kRadius - inner - 1, kRadius + inner + 1, kRadius + outer};
}

// One point's steps in one strip, in the columns of `runs` within
// [k_first, k_last]: steps[at + to_row[k]] += step, where a cell above the
// strip (above the map, in the first strip) counts as one of its first row.
void add_point_steps(std::int32_t* steps, std::int64_t at, std::int64_t left, const std::int64_t* to_row,
                     const ColumnRuns& runs, std::int64_t k_first, std::int64_t k_last, std::int32_t step) {
    for (std::int64_t k = std::max(k_first, runs.left_first); k <= std::min(k_last, runs.left_last); ++k)
        steps[std::max(at + to_row[k], left + k)] += step;
    for (std::int64_t k = std::max(k_first, runs.right_first); k <= std::min(k_last, runs.right_last); ++k)
        steps[std::max(at + to_row[k], left + k)] += step;
}

// The steps that fall in rows [begin, end) of the n x n map, written into the
// (end - begin) x n strip `steps`: in each column a point's disc spans, the
// step up (+1) in its first covered row r - h and the step down (-1) in row
// r + h + 1 past its last (h the half height there), a row above the map
// counted as row 0 and one below it dropped. `points` holds every point whose
// steps may fall in the strip.
void fill_strip_steps(std::span<const FinePoint> points, std::int64_t n, std::int64_t begin, std::int64_t end,
                      std::int32_t* steps) {
    std::fill_n(steps, (end - begin) * n, 0);
    // From a point's own cell, the distance in the row-major map to the cell of
    // the step up and to that of the step down in the column k - 40 columns
    // off.
    std::array<std::int64_t, kDiscWidth> to_up, to_down;
    for (std::int64_t k = 0; k < kDiscWidth; ++k) {
        to_up[k] = k - kRadius - kHalfHeights[k] * n;
        to_down[k] = k - kRadius + (kHalfHeights[k] + 1) * n;
    }
    const bool first_strip = begin == 0;
    for (const FinePoint& p : points) {
        if (p.row < -kRadius || p.row >= n + kRadius || p.column < -kRadius || p.column >= n + kRadius) continue;
        // The disc's columns on the map, as offsets k from its leftmost one.
        const std::int64_t k_first = std::max<std::int64_t>(0, kRadius - p.column);
        const std::int64_t k_last = std::min<std::int64_t>(kDiscWidth - 1, n - 1 - p.column + kRadius);
        const std::int64_t at = (p.row - begin) * n + p.column;
        const std::int64_t left = p.column - kRadius;
        // The half heights whose step up, and those whose step down, falls
        // in the strip.
        const std::int64_t up_low = std::max<std::int64_t>(0, p.row - end + 1);
        const std::int64_t up_high = first_strip ? kRadius : std::min(kRadius, p.row - begin);
        const std::int64_t down_low = first_strip ? 0 : std::max<std::int64_t>(0, begin - p.row - 1);
        const std::int64_t down_high = std::min(kRadius, end - p.row - 2);
        if (p.row >= begin && up_low == 0 && up_high == kRadius && down_low == 0 && down_high == kRadius) {
            // Every step of the disc falls in the strip, the steps down below
            // the point's own row and so in place (as for most points of a
            // map in one strip): both steps of a column in one pass.
            for (std::int64_t k = k_first; k <= k_last; ++k) {
                steps[std::max(at + to_up[k], left + k)] += 1;
                steps[at + to_down[k]] -= 1;
            }
            continue;
        }
        if (up_low <= up_high)
            add_point_steps(steps, at, left, to_up.data(), columns_of_half_heights(up_low, up_high), k_first, k_last,
                            1);
        if (down_low <= down_high)
            add_point_steps(steps, at, left, to_down.data(), columns_of_half_heights(down_low, down_high), k_first,
                            k_last, -1);
    }
}

// The counts of Lanes neighbouring columns, as the cells' float64 values and
// as the -1 / 0 flags of a comparison.
template <int Lanes>
struct ColumnLanes {
    typedef std::int32_t Counts __attribute__((vector_size(4 * Lanes)));
    typedef double Cells __attribute__((vector_size(8 * Lanes)));
    typedef std::int64_t Flags __attribute__((vector_size(8 * Lanes)));
};

// The extremes of float64 values, one set per lane of Cells, and what tells
// whether they are numpy's answer (see MapExtremes). A NaN never enters the
// least or the greatest value (each comparison with it is false); `probe`,
// to which every value adds its difference from itself, stays 0.0 while all
// are finite and becomes NaN after a NaN or an infinity; `zero_signs`
// gathers the sign bits of the zeros. Taking a value twice changes nothing.
// (Tests on the values' bits would take 64-bit integer compares, which the
// plain build lacks and so makes lane by lane.)
template <typename Cells, typename Flags>
struct ValueExtremes {
    Cells least = Cells{} + std::numeric_limits<double>::infinity();
    Cells greatest = Cells{} - std::numeric_limits<double>::infinity();
    Cells probe = {};
    Flags zero_signs = {};

    [[gnu::always_inline]] void take(Cells values) {
        least = values < least ? values : least;
        greatest = values > greatest ? values : greatest;
        probe += values - values;
        Flags bits;
        std::memcpy(&bits, &values, sizeof bits);
        zero_signs |= (values == Cells{}) & bits;
    }
};

// The extremes of all lanes together.
struct PlainExtremes {
    double least = std::numeric_limits<double>::infinity();
    double greatest = -std::numeric_limits<double>::infinity();
    double probe = 0.0;
    std::int64_t zero_signs = 0;

    template <int Lanes>
    void add_lanes(const ValueExtremes<typename ColumnLanes<Lanes>::Cells, typename ColumnLanes<Lanes>::Flags>& lanes) {
        for (int lane = 0; lane < Lanes; ++lane) {
            least = lanes.least[lane] < least ? lanes.least[lane] : least;
            greatest = lanes.greatest[lane] > greatest ? lanes.greatest[lane] : greatest;
            probe += lanes.probe[lane];
            zero_signs |= lanes.zero_signs[lane];
        }
    }

    // The extremes of the values taken, `any` when there were some.
    MapExtremes answer(bool any) const { return {least, greatest, any && probe == 0.0 && zero_signs == 0}; }
};

// The extremes a walk meets: of the counts and of the desired values.
struct WalkExtremes {
    std::int32_t least_count = std::numeric_limits<std::int32_t>::max();
    std::int32_t greatest_count = std::numeric_limits<std::int32_t>::min();
    PlainExtremes desired;
};

// What the walk does with each cell's count, each when its pointer is set:
// compares it with desired and counts the cells strictly below (NaN never),
// writes it into coverage, writes 1.0 into mask where it falls short and 0.0
// elsewhere, and keeps the extremes of the counts and of desired (mask comes
// with desired and coverage, extremes with mask).
struct CountUses {
    const double* desired;
    double* coverage;
    double* mask;
    WalkExtremes* extremes;

    // The same from row `top` of an n-column map on.
    CountUses from_row(std::int64_t top, std::int64_t n) const {
        const std::int64_t offset = top * n;
        return {desired ? desired + offset : nullptr, coverage ? coverage + offset : nullptr,
                mask ? mask + offset : nullptr, extremes};
    }
};

// The extremes of WalkExtremes lane by lane, kept in registers over a strip
// and folded into WalkExtremes at its end.
template <int Lanes>
struct LaneExtremes {
    using L = ColumnLanes<Lanes>;
    typename L::Counts least_count = typename L::Counts{} + std::numeric_limits<std::int32_t>::max();
    typename L::Counts greatest_count = typename L::Counts{} + std::numeric_limits<std::int32_t>::min();
    ValueExtremes<typename L::Cells, typename L::Flags> desired;

    [[gnu::always_inline]] void take(typename L::Counts counts, typename L::Cells wanted) {
        least_count = counts < least_count ? counts : least_count;
        greatest_count = counts > greatest_count ? counts : greatest_count;
        desired.take(wanted);
    }

    void fold_into(WalkExtremes& into) const {
        for (int lane = 0; lane < Lanes; ++lane) {
            into.least_count = std::min(into.least_count, least_count[lane]);
            into.greatest_count = std::max(into.greatest_count, greatest_count[lane]);
        }
        into.desired.add_lanes<Lanes>(desired);
    }
};

// The walk of a strip, row after row: a row's counts are the row above's,
// kept in `carried` (one row, which stays in the first-level cache), plus
// the row's steps, Lanes neighbouring columns at a time. The maps then pass
// through in the order they lie in memory, which the processor's prefetchers
// follow best. Counts the cells short in `below` (as -1 per lane) and keeps
// the extremes in the registers of `extremes` until the strip's end.
template <int Lanes, bool Compare, bool Write, bool Mark, bool Extremes>
struct RowWalk {
    using L = ColumnLanes<Lanes>;
    typename L::Flags below = {};
    LaneExtremes<Lanes> extremes;

    // Columns j .. j + Lanes - 1 of one row (`steps`, `carried` and `uses`
    // at the row's start). With Whole false, the lanes whose `own` flag is 0
    // belong to a block still to come, which does them: here they carry
    // nothing on and count nothing (what they write, it writes again alike).
    // With Whole true, `own` is not read.
    template <bool Whole>
    [[gnu::always_inline]] void block(const std::int32_t* steps, std::int32_t* carried, std::int64_t j,
                                      const CountUses& uses, typename L::Counts own) {
        typename L::Counts above, step;
        std::memcpy(&above, carried + j, sizeof above);
        std::memcpy(&step, steps + j, sizeof step);
        const typename L::Counts counts = above + step;
        if constexpr (Whole) {
            std::memcpy(carried + j, &counts, sizeof counts);
        } else {
            const typename L::Counts kept = own != 0 ? counts : above;
            std::memcpy(carried + j, &kept, sizeof kept);
        }
        const typename L::Cells covered = __builtin_convertvector(counts, typename L::Cells);
        if constexpr (Write) std::memcpy(uses.coverage + j, &covered, sizeof covered);
        if constexpr (Compare) {
            typename L::Cells wanted;
            std::memcpy(&wanted, uses.desired + j, sizeof wanted);
            const typename L::Flags short_of = covered < wanted;
            if constexpr (Whole)
                below += short_of;
            else
                below += short_of & __builtin_convertvector(own, typename L::Flags);
            if constexpr (Mark) {
                const typename L::Flags marks = short_of & (typename L::Flags{} + 0x3FF0000000000000);  // 1.0
                std::memcpy(uses.mask + j, &marks, sizeof marks);
            }
            if constexpr (Extremes) extremes.take(counts, wanted);
        }
    }

    // Rows [0, rows) of an n-column strip, n >= Lanes: a row that ends in
    // part of a block takes the block that ends at its right edge first,
    // overlapping the last whole one.
    [[gnu::always_inline]] void rows_of(const std::int32_t* steps, std::int64_t n, std::int64_t rows,
                                        std::int32_t* carried, const CountUses& uses) {
        const std::int64_t whole_blocks = n / Lanes * Lanes;
        typename L::Counts own;
        for (int lane = 0; lane < Lanes; ++lane) own[lane] = lane >= whole_blocks + Lanes - n ? -1 : 0;
        for (std::int64_t row = 0; row < rows; ++row) {
            const CountUses row_uses = uses.from_row(row, n);
            const std::int32_t* row_steps = steps + row * n;
            if (whole_blocks < n) block<false>(row_steps, carried, n - Lanes, row_uses, own);
            for (std::int64_t j = 0; j < whole_blocks; j += Lanes) block<true>(row_steps, carried, j, row_uses, own);
        }
    }

    // The same for any n, a map narrower than one block column by column;
    // returns the cells short.
    [[gnu::always_inline]] std::int64_t walk(const std::int32_t* steps, std::int64_t n, std::int64_t rows,
                                             std::int32_t* carried, const CountUses& uses) {
        if constexpr (Lanes > 1)
            if (n < Lanes) return RowWalk<1, Compare, Write, Mark, Extremes>().walk(steps, n, rows, carried, uses);
        rows_of(steps, n, rows, carried, uses);
        if constexpr (Extremes) extremes.fold_into(*uses.extremes);
        std::int64_t short_cells = 0;
        for (int lane = 0; lane < Lanes; ++lane) short_cells -= below[lane];
        return short_cells;
    }
};

template <int Lanes>
[[gnu::always_inline]] inline std::int64_t walk_strip_in(const std::int32_t* steps, std::int64_t n,
                                                         std::int64_t rows, std::int32_t* carried,
                                                         const CountUses& uses) {
    if (uses.extremes) return RowWalk<Lanes, true, true, true, true>().walk(steps, n, rows, carried, uses);
    if (uses.coverage) return RowWalk<Lanes, false, true, false, false>().walk(steps, n, rows, carried, uses);
    return RowWalk<Lanes, true, false, false, false>().walk(steps, n, rows, carried, uses);
}

// As many lanes as one register holds float64 values: two in the plain
// build's (SSE2, as most processors' vectors), four with AVX2 and eight with
// AVX-512; twice the lanes, half the compares and flag sums per cell.
#if TOVARIN_TARGET_VERSIONS
TOVARIN_FOR_AVX512 std::int64_t walk_strip_rows(const std::int32_t* steps, std::int64_t n, std::int64_t rows,
                                                std::int32_t* carried, const CountUses& uses) {
    return walk_strip_in<8>(steps, n, rows, carried, uses);
}
TOVARIN_FOR_AVX2 std::int64_t walk_strip_rows(const std::int32_t* steps, std::int64_t n, std::int64_t rows,
                                              std::int32_t* carried, const CountUses& uses) {
    return walk_strip_in<4>(steps, n, rows, carried, uses);
}
TOVARIN_FOR_ANY std::int64_t walk_strip_rows(const std::int32_t* steps, std::int64_t n, std::int64_t rows,
                                             std::int32_t* carried, const CountUses& uses) {
    return walk_strip_in<2>(steps, n, rows, carried, uses);
}
#else
std::int64_t walk_strip_rows(const std::int32_t* steps, std::int64_t n, std::int64_t rows, std::int32_t* carried,
                             const CountUses& uses) {
    return walk_strip_in<2>(steps, n, rows, carried, uses);
}
#endif

bool by_row(const FinePoint& a, const FinePoint& b) { return a.row < b.row; }

std::int64_t count_coverage(std::span<const FinePoint> points, std::int64_t n, const CountUses& uses) {
    if (n <= 0) return 0;
    const std::int64_t strip_rows = std::min(n, std::max(kFewestStripRows, kStripCells / n));
    StepRoom room(static_cast<std::size_t>((strip_rows + 1) * n));
    std::int32_t* steps = room.data();
    std::int32_t* carried = steps + strip_rows * n;
    std::fill_n(carried, n, 0);
    if (strip_rows == n) {
        fill_strip_steps(points, n, 0, n, steps);
        return walk_strip_rows(steps, n, n, carried, uses);
    }
    // Each strip looks only at the points whose steps may fall in it: a
    // window of the points in row order.
    std::vector<FinePoint> sorted;
    if (!std::is_sorted(points.begin(), points.end(), by_row)) {
        sorted.assign(points.begin(), points.end());
        std::sort(sorted.begin(), sorted.end(), by_row);
        points = sorted;
    }
    std::int64_t short_cells = 0;
    std::size_t from = 0, to = 0;
    for (std::int64_t begin = 0; begin < n; begin += strip_rows) {
        const std::int64_t end = std::min(n, begin + strip_rows);
        while (to < points.size() && points[to].row < end + kRadius) ++to;
        while (from < to && points[from].row < begin - kRadius - 1) ++from;
        fill_strip_steps(points.subspan(from, to - from), n, begin, end, steps);
        short_cells += walk_strip_rows(steps, n, end - begin, carried, uses.from_row(begin, n));
    }
    return short_cells;
}

}  // namespace

void fine_coverage(std::span<const FinePoint> points, std::int64_t fine_size, std::span<double> coverage) {
    count_coverage(points, fine_size, {nullptr, coverage.data(), nullptr, nullptr});
}

std::int64_t fine_shortfall(std::span<const FinePoint> points, std::int64_t fine_size,
                            std::span<const double> desired) {
    return count_coverage(points, fine_size, {desired.data(), nullptr, nullptr, nullptr});
}

TOVARIN_WIDE_VECTORS MapExtremes map_extremes(std::span<const double> values) {
    // Four lanes, so that no lane waits for the one before; the last block,
    // short of values, is filled up with the first value, taken again.
    using Four = ColumnLanes<4>;
    ValueExtremes<Four::Cells, Four::Flags> lanes;
    std::size_t k = 0;
    for (; k + 4 <= values.size(); k += 4) {
        Four::Cells four;
        std::memcpy(&four, values.data() + k, sizeof four);
        lanes.take(four);
    }
    if (k < values.size()) {
        Four::Cells four = Four::Cells{} + values[0];
        std::memcpy(&four, values.data() + k, (values.size() - k) * sizeof(double));
        lanes.take(four);
    }
    PlainExtremes all;
    all.add_lanes<4>(lanes);
    return all.answer(!values.empty());
}

FineCoverage fine_coverage_maps(std::span<const FinePoint> points, std::int64_t fine_size,
                                std::span<const double> desired, std::span<double> coverage,
                                std::span<double> mask) {
    WalkExtremes seen;
    const std::int64_t short_cells =
        count_coverage(points, fine_size, {desired.data(), coverage.data(), mask.data(), &seen});
    const bool walked = fine_size > 0;
    return {short_cells,
            {static_cast<double>(seen.least_count), static_cast<double>(seen.greatest_count), walked},
            seen.desired.answer(walked)};
}

double coverage_work(std::size_t points, std::int64_t fine_size) {
    const double cells = static_cast<double>(fine_size) * static_cast<double>(fine_size);
    return 3.0 * cells + 2.0 * kDiscWidth * static_cast<double>(points);
}

namespace {

// The half width of a coarse window: the cells up to 4 rows and columns away.
constexpr std::int64_t kWindowReach = 4;
// Whole numbers of at most this size add up exactly in any order: 81 of
// them stay far below 2^53.
constexpr double kExactWhole = 1099511627776.0;  // 2^40

bool small_whole_numbers(std::span<const double> grid) {
    for (const double v : grid) {
        if (!(std::abs(v) <= kExactWhole)) return false;  // NaN included
        if (static_cast<double>(static_cast<std::int64_t>(v)) != v) return false;
    }
    return true;
}

// The window sums of whole numbers, each exact: as 64-bit integers, a
// window sliding along each row and then down each column, the sum
// changing by the cell that enters and the one that leaves. (Their floating
// values are those of the plain loop: its partial sums are exact too, and a
// sum of zero it gives is +0.0, as an integer zero converts.)
void whole_window_sums(std::span<const double> grid, std::int64_t size, std::span<double> out) {
    const auto cells = static_cast<std::size_t>(size * size);
    std::vector<std::int64_t> across(cells), down(static_cast<std::size_t>(size), 0);
    for (std::int64_t i = 0; i < size; ++i) {
        const double* row = grid.data() + i * size;
        std::int64_t* sums = across.data() + i * size;
        std::int64_t sum = 0;
        for (std::int64_t l = 0; l < std::min(size, kWindowReach); ++l) sum += static_cast<std::int64_t>(row[l]);
        for (std::int64_t j = 0; j < size; ++j) {
            if (j + kWindowReach < size) sum += static_cast<std::int64_t>(row[j + kWindowReach]);
            sums[j] = sum;
            if (j >= kWindowReach) sum -= static_cast<std::int64_t>(row[j - kWindowReach]);
        }
    }
    for (std::int64_t k = 0; k < std::min(size, kWindowReach); ++k)
        for (std::int64_t j = 0; j < size; ++j) down[j] += across[k * size + j];
    for (std::int64_t i = 0; i < size; ++i) {
        if (i + kWindowReach < size)
            for (std::int64_t j = 0; j < size; ++j) down[j] += across[(i + kWindowReach) * size + j];
        for (std::int64_t j = 0; j < size; ++j) out[i * size + j] = static_cast<double>(down[j]);
        if (i >= kWindowReach)
            for (std::int64_t j = 0; j < size; ++j) down[j] -= across[(i - kWindowReach) * size + j];
    }
}

}  // namespace

void coarse_window_sums(std::span<const double> grid, std::int64_t size, std::span<double> out) {
    if (small_whole_numbers(grid)) return whole_window_sums(grid, size, out);
    for (std::int64_t i = 0; i < size; ++i) {
        for (std::int64_t j = 0; j < size; ++j) {
            double sum = 0.0;
            for (std::int64_t k = std::max<std::int64_t>(0, i - kWindowReach); k < std::min(size, i + kWindowReach + 1);
                 ++k)
                for (std::int64_t l = std::max<std::int64_t>(0, j - kWindowReach);
                     l < std::min(size, j + kWindowReach + 1); ++l)
                    sum += grid[k * size + l];
            out[i * size + j] = sum;
        }
    }
}

std::int64_t coverage_shortfall(std::span<const double> coverage, std::span<const double> desired,
                                std::span<double> mask) {
    std::int64_t count = 0;
    if (mask.empty()) {
        for (std::size_t k = 0; k < coverage.size(); ++k) count += coverage[k] < desired[k];
        return count;
    }
    for (std::size_t k = 0; k < coverage.size(); ++k) {
        const bool short_of = coverage[k] < desired[k];
        count += short_of;
        mask[k] = short_of ? 1.0 : 0.0;
    }
    return count;
}

}  // namespace tovarin::core
