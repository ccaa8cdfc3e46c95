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

// Each point adds +1 at the first and -1 past the last covered column of
// each of its rows; one prefix sum per row then gives the counts. Returns
// the rows of fine_size + 1 steps each.
std::vector<std::int32_t> coverage_steps(std::span<const FinePoint> points, std::int64_t fine_size) {
    const std::int64_t width = fine_size + 1;
    std::vector<std::int32_t> steps(static_cast<std::size_t>(fine_size * width), 0);
    for (const FinePoint& p : points) {
        const std::int64_t first_row = std::max<std::int64_t>(0, p.row - kRadius);
        const std::int64_t last_row = std::min<std::int64_t>(fine_size - 1, p.row + kRadius);
        for (std::int64_t i = first_row; i <= last_row; ++i) {
            const std::int64_t d = i > p.row ? i - p.row : p.row - i;
            const std::int64_t lo = std::max<std::int64_t>(0, p.column - kHalfWidths[d]);
            const std::int64_t hi = std::min<std::int64_t>(fine_size - 1, p.column + kHalfWidths[d]);
            if (lo > hi) continue;
            std::int32_t* row = steps.data() + i * width;
            row[lo] += 1;
            row[hi + 1] -= 1;
        }
    }
    return steps;
}

}  // namespace

void fine_coverage(std::span<const FinePoint> points, std::int64_t fine_size, std::span<double> coverage) {
    if (fine_size <= 0) return;
    const std::vector<std::int32_t> steps = coverage_steps(points, fine_size);
    const std::int64_t width = fine_size + 1;
    for (std::int64_t i = 0; i < fine_size; ++i) {
        const std::int32_t* row = steps.data() + i * width;
        double* out = coverage.data() + i * fine_size;
        std::int32_t count = 0;
        for (std::int64_t j = 0; j < fine_size; ++j) {
            count += row[j];
            out[j] = static_cast<double>(count);
        }
    }
}

std::int64_t fine_shortfall(std::span<const FinePoint> points, std::int64_t fine_size,
                            std::span<const double> desired) {
    if (fine_size <= 0) return 0;
    const std::vector<std::int32_t> steps = coverage_steps(points, fine_size);
    const std::int64_t width = fine_size + 1;
    std::int64_t short_cells = 0;
    for (std::int64_t i = 0; i < fine_size; ++i) {
        const std::int32_t* row = steps.data() + i * width;
        const double* wanted = desired.data() + i * fine_size;
        std::int32_t count = 0;
        for (std::int64_t j = 0; j < fine_size; ++j) {
            count += row[j];
            short_cells += static_cast<double>(count) < wanted[j];
        }
    }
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
