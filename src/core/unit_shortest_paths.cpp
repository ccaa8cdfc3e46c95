/*
 * Packs the edge bytes into one row of bits per vertex, then fills the table one source row at a
 * time. Each source starts alone in the reached and frontier sets, which then grow outward a level
 * at a time. Levels rise by one, so the first level to meet a vertex is its distance.
 */
#include "core/unit_shortest_paths.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

namespace tovarin::core {

// A breadth-first search from every vertex over 64-bit adjacency bitsets:
// each level's frontier is the union of its vertices' out-neighbours minus
// what has been reached already.
void unit_shortest_paths(const std::uint8_t* edges, std::int64_t n, double* table) {
    if (n <= 0) return;
    // Rounds up: 64 vertices take one word, 65 take two.
    const std::int64_t words = (n + 63) / 64;
    std::vector<std::uint64_t> out(static_cast<std::size_t>(n * words), 0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j)
            if (edges[i * n + j] != 0 && i != j) out[i * words + j / 64] |= std::uint64_t{1} << (j % 64);

    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::uint64_t> reached(words), frontier(words), next(words);
    for (std::int64_t s = 0; s < n; ++s) {
        double* row = table + s * n;
        // Whatever the search never meets keeps this infinity.
        for (std::int64_t j = 0; j < n; ++j) row[j] = inf;
        row[s] = 0.0;
        std::fill(reached.begin(), reached.end(), 0);
        std::fill(frontier.begin(), frontier.end(), 0);
        reached[s / 64] = frontier[s / 64] = std::uint64_t{1} << (s % 64);
        for (double level = 1.0;; level += 1.0) {
            std::fill(next.begin(), next.end(), 0);
            for (std::int64_t w = 0; w < words; ++w) {
                // Clearing the lowest set bit visits each frontier vertex once; bit 3 of word 1 is
                // vertex 67.
                for (std::uint64_t bits = frontier[w]; bits != 0; bits &= bits - 1) {
                    const std::uint64_t* neighbours = out.data() + (w * 64 + std::countr_zero(bits)) * words;
                    for (std::int64_t v = 0; v < words; ++v) next[v] |= neighbours[v];
                }
            }
            bool any = false;
            for (std::int64_t w = 0; w < words; ++w) {
                // Without this mask a cycle would bring vertices back with larger distances and
                // the search would not end.
                next[w] &= ~reached[w];
                reached[w] |= next[w];
                any = any || next[w] != 0;
                for (std::uint64_t bits = next[w]; bits != 0; bits &= bits - 1)
                    row[w * 64 + std::countr_zero(bits)] = level;
            }
            if (!any) break;
            frontier.swap(next);
        }
    }
}

}  // namespace tovarin::core
