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

// The least and the greatest value of a map as numpy's min() and max() give
// them, where the kernels tell them. They leave to numpy a map that holds a
// NaN or a -0.0, since which NaN, and which of two equal zeros, numpy returns
// depends on the order in which its vector loops meet them; and, to keep the
// test cheap, an infinity too. `settled` is false then (and for an empty
// map), and the caller asks numpy.
struct MapExtremes {
    double least, greatest;
    bool settled;
};

// The extremes of a map of any values, in a pass of its own.
MapExtremes map_extremes(std::span<const double> values);

// What fine_coverage_maps gives besides the maps: the cells that fall short
// and the extremes of the counts and of the desired values.
struct FineCoverage {
    std::int64_t short_cells;
    MapExtremes coverage, desired;
};

// fine_coverage, coverage_shortfall and map_extremes of both maps in one
// pass: writes the counts into `coverage` and 1.0 into `mask` where a count
// is strictly below `desired`, 0.0 elsewhere.
FineCoverage fine_coverage_maps(std::span<const FinePoint> points, std::int64_t fine_size,
                                std::span<const double> desired, std::span<double> coverage,
                                std::span<double> mask);

// The elementary operations fine_coverage or fine_shortfall takes for
// `points` points on a fine_size x fine_size map: three passes over the fine
// cells (clearing the steps, summing them, writing or comparing the counts)
// and two steps on each of the columns a point covers.
double coverage_work(std::size_t points, std::int64_t fine_size);

// out[i * size + j] = the sum of the grid entries over rows max(0, i-4) to
// min(size, i+5)-1 and columns max(0, j-4) to min(size, j+5)-1, as a plain
// loop adds them row by row, column by column from 0.0: fractional entries
// round as there. (Whole numbers, whose sums are exact in any order, are
// added in a quicker order.)
void coarse_window_sums(std::span<const double> grid, std::int64_t size, std::span<double> out);

// Counts the cells whose coverage is strictly below the desired value (NaN
// desired never counts). With a non-empty mask, writes 1.0 there and 0.0
// elsewhere.
std::int64_t coverage_shortfall(std::span<const double> coverage, std::span<const double> desired,
                                std::span<double> mask);

}  // namespace tovarin::core
