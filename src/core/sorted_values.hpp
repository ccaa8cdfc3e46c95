// Equality tests over values sorted ascending, as numpy sorts them (NaN
// last): the set-like questions of the objective helpers, answered by one
// walk in place of a hash per element. Values compare with ==, so -0.0 and
// 0.0 are one value and NaN equals nothing, itself included.
#pragma once
#include <cstdint>
#include <span>

namespace tovarin::core {

// Whether two neighbours of the sorted values are equal.
bool has_equal_neighbours(std::span<const double> sorted);
bool has_equal_neighbours(std::span<const std::int64_t> sorted);

// How many of the sorted values `wanted`, each counted once per occurrence,
// equal some element of the sorted values `present`.
std::int64_t count_present(std::span<const double> wanted, std::span<const double> present);
std::int64_t count_present(std::span<const std::int64_t> wanted, std::span<const std::int64_t> present);

}  // namespace tovarin::core
