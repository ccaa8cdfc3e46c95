// All-pairs shortest paths when every edge has length 1.
#pragma once
#include <cstdint>

namespace tovarin::core {

// edges: n x n row-major bytes, non-zero where an edge leads from row to
// column (a directed reading; the diagonal is ignored). table: n x n
// row-major, receives the number of edges on a shortest path, 0.0 on the
// diagonal and +inf where no path exists. Every finite entry is a small
// integer, so this is bit for bit what Floyd-Warshall over a table of 1s and
// infs gives.
void unit_shortest_paths(const std::uint8_t* edges, std::int64_t n, double* table);

}  // namespace tovarin::core
