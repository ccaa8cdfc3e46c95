// How towers on a coarse grid cover the fine cells and the coarse cells of a
// square map. Each coarse cell holds 10 x 10 fine cells; the tower of coarse
// cell (i, j) stands at fine point (10i + 5, 10j + 5) and covers every fine
// cell within Euclidean distance 40, the boundary included. The figures and
// the tower objective count coverage with these same functions.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace tovarin::core {

struct FinePoint {
    std::int64_t row, column;
};

// The fine points of the cells of a row-major size x size grid whose value
// equals 1.0 (so 0.5 and NaN place no tower), in row-major order.
std::vector<FinePoint> tower_points(std::span<const double> grid, std::int64_t size);

// coverage[i * fine_size + j] = the number of points within distance 40 of
// fine cell (i, j); points may lie anywhere, even off the map. Overwrites all
// fine_size * fine_size entries.
void fine_coverage(std::span<const FinePoint> points, std::int64_t fine_size, std::span<double> coverage);

// The number of fine cells whose coverage by the points is strictly below
// desired[i * fine_size + j] (NaN desired never counts), without keeping
// the coverage.
std::int64_t fine_shortfall(std::span<const FinePoint> points, std::int64_t fine_size,
                            std::span<const double> desired);

// fine_coverage and coverage_shortfall in one pass: writes the counts into
// `coverage`, 1.0 into `mask` where a count is strictly below `desired` and
// 0.0 elsewhere, and returns how many cells fall short.
std::int64_t fine_coverage_and_shortfall(std::span<const FinePoint> points, std::int64_t fine_size,
                                         std::span<const double> desired, std::span<double> coverage,
                                         std::span<double> mask);

// The elementary operations fine_coverage or fine_shortfall takes for
// `points` points on a fine_size x fine_size map: three passes over the fine
// cells (clearing the steps, summing them, writing or comparing the counts)
// and two steps on each of the columns a point covers.
double coverage_work(std::size_t points, std::int64_t fine_size);

// out[i * size + j] = the sum of the grid entries over rows max(0, i-4) to
// min(size, i+5)-1 and columns max(0, j-4) to min(size, j+5)-1, added row
// by row, column by column from 0.0, so fractional entries round as a plain
// loop rounds them.
void coarse_window_sums(std::span<const double> grid, std::int64_t size, std::span<double> out);

// Counts the cells whose coverage is strictly below the desired value (NaN
// desired never counts). With a non-empty mask, writes 1.0 there and 0.0
// elsewhere.
std::int64_t coverage_shortfall(std::span<const double> coverage, std::span<const double> desired,
                                std::span<double> mask);

}  // namespace tovarin::core
