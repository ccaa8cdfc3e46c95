#include "core/tower_coverage.hpp"

#include <algorithm>
#include <array>

namespace tovarin::core {

namespace {

constexpr std::int64_t kRadius = 40;

// half_width[d] = the largest w with d*d + w*w <= 40*40: the covered columns
// of a row d rows away from a tower are its column +- half_width[d].
constexpr std::array<std::int64_t, kRadius + 1> make_half_widths() {
    std::array<std::int64_t, kRadius + 1> widths{};
    for (std::int64_t d = 0; d <= kRadius; ++d) {
        std::int64_t w = 0;
        while (d * d + (w + 1) * (w + 1) <= kRadius * kRadius) ++w;
        widths[d] = w;
    }
    return widths;
}
constexpr auto kHalfWidths = make_half_widths();

}  // namespace

std::vector<FinePoint> tower_points(std::span<const double> grid, std::int64_t size) {
    std::vector<FinePoint> points;
    for (std::int64_t i = 0; i < size; ++i)
        for (std::int64_t j = 0; j < size; ++j)
            if (grid[i * size + j] == 1.0) points.push_back({10 * i + 5, 10 * j + 5});
    return points;
}

namespace {

// Walks the fine rows in order and hands each to `row` with its steps: +1 at
// the first and -1 past the last covered column of every point whose disc
// reaches the row (fine_size + 1 entries, so that one prefix sum gives the
// counts). One row of steps stays in the first-level cache, where the steps
// of a whole map would not; the points are taken in row order, so each row
// looks only at the points within reach of it.
template <typename Row>
void for_each_row_steps(std::span<const FinePoint> points, std::int64_t fine_size, Row row) {
    if (fine_size <= 0) return;
    std::vector<FinePoint> by_row(points.begin(), points.end());
    std::sort(by_row.begin(), by_row.end(), [](const FinePoint& a, const FinePoint& b) { return a.row < b.row; });
    std::vector<std::int32_t> steps(static_cast<std::size_t>(fine_size + 1));
    std::size_t first = 0, last = 0;
    for (std::int64_t i = 0; i < fine_size; ++i) {
        while (last < by_row.size() && by_row[last].row <= i + kRadius) ++last;
        while (first < last && by_row[first].row < i - kRadius) ++first;
        std::fill(steps.begin(), steps.end(), 0);
        for (std::size_t k = first; k < last; ++k) {
            const FinePoint& p = by_row[k];
            const std::int64_t d = i > p.row ? i - p.row : p.row - i;
            const std::int64_t lo = std::max<std::int64_t>(0, p.column - kHalfWidths[d]);
            const std::int64_t hi = std::min<std::int64_t>(fine_size - 1, p.column + kHalfWidths[d]);
            if (lo > hi) continue;
            steps[static_cast<std::size_t>(lo)] += 1;
            steps[static_cast<std::size_t>(hi + 1)] -= 1;
        }
        row(i, steps.data());
    }
}

}  // namespace

void fine_coverage(std::span<const FinePoint> points, std::int64_t fine_size, std::span<double> coverage) {
    for_each_row_steps(points, fine_size, [&](std::int64_t i, const std::int32_t* steps) {
        double* out = coverage.data() + i * fine_size;
        std::int32_t count = 0;
        for (std::int64_t j = 0; j < fine_size; ++j) {
            count += steps[j];
            out[j] = static_cast<double>(count);
        }
    });
}

std::int64_t fine_shortfall(std::span<const FinePoint> points, std::int64_t fine_size,
                            std::span<const double> desired) {
    std::int64_t short_cells = 0;
    for_each_row_steps(points, fine_size, [&](std::int64_t i, const std::int32_t* steps) {
        const double* wanted = desired.data() + i * fine_size;
        std::int32_t count = 0;
        for (std::int64_t j = 0; j < fine_size; ++j) {
            count += steps[j];
            short_cells += static_cast<double>(count) < wanted[j];
        }
    });
    return short_cells;
}

std::int64_t fine_coverage_and_shortfall(std::span<const FinePoint> points, std::int64_t fine_size,
                                         std::span<const double> desired, std::span<double> coverage,
                                         std::span<double> mask) {
    std::int64_t short_cells = 0;
    for_each_row_steps(points, fine_size, [&](std::int64_t i, const std::int32_t* steps) {
        const std::int64_t offset = i * fine_size;
        std::int32_t count = 0;
        for (std::int64_t j = 0; j < fine_size; ++j) {
            count += steps[j];
            const double covered = static_cast<double>(count);
            const bool short_of = covered < desired[offset + j];
            coverage[offset + j] = covered;
            mask[offset + j] = short_of ? 1.0 : 0.0;
            short_cells += short_of;
        }
    });
    return short_cells;
}

double coverage_work(std::size_t points, std::int64_t fine_size) {
    const double cells = static_cast<double>(fine_size) * static_cast<double>(fine_size);
    return 3.0 * cells + 2.0 * (2 * kRadius + 1) * static_cast<double>(points);
}

void coarse_window_sums(std::span<const double> grid, std::int64_t size, std::span<double> out) {
    for (std::int64_t i = 0; i < size; ++i) {
        for (std::int64_t j = 0; j < size; ++j) {
            double sum = 0.0;
            for (std::int64_t k = std::max<std::int64_t>(0, i - 4); k < std::min(size, i + 5); ++k)
                for (std::int64_t l = std::max<std::int64_t>(0, j - 4); l < std::min(size, j + 5); ++l)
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
