#include "core/sorted_values.hpp"

#include <cstddef>

namespace tovarin::core {

namespace {

template <typename T>
bool equal_neighbours(std::span<const T> sorted) {
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i - 1] == sorted[i]) return true;
    return false;
}

// One merge walk: `present` is read up to the first value not below each
// wanted one. A NaN among `wanted` (sorted last) is below nothing and equals
// nothing, so it advances nothing and counts nothing.
template <typename T>
std::int64_t present_count(std::span<const T> wanted, std::span<const T> present) {
    std::int64_t count = 0;
    std::size_t j = 0;
    for (const T value : wanted) {
        while (j < present.size() && present[j] < value) ++j;
        if (j < present.size() && present[j] == value) ++count;
    }
    return count;
}

}  // namespace

bool has_equal_neighbours(std::span<const double> sorted) { return equal_neighbours(sorted); }
bool has_equal_neighbours(std::span<const std::int64_t> sorted) { return equal_neighbours(sorted); }

std::int64_t count_present(std::span<const double> wanted, std::span<const double> present) {
    return present_count(wanted, present);
}
std::int64_t count_present(std::span<const std::int64_t> wanted, std::span<const std::int64_t> present) {
    return present_count(wanted, present);
}

}  // namespace tovarin::core
