#include "core/sorted_values.hpp"
#include "core/wide_vectors.hpp"

#include <cstddef>

namespace tovarin::core {

namespace {

// Whether any of the `pairs` values from `first` equals the one after it.
// Branch-free, so that the compiler vectorises it.
template <typename T>
bool chunk_has_equal_neighbours(const T* first, std::size_t pairs) {
    unsigned any = 0;
    for (std::size_t k = 0; k < pairs; ++k) any |= unsigned(first[k] == first[k + 1]);
    return any != 0;
}

// The walk in chunks of a fixed length, so that a pair found ends it early;
// one comparison at a time, it took three times as long at 10**5 values.
template <typename T>
TOVARIN_WIDE_VECTORS bool equal_neighbours(const T* values, std::size_t size) {
    constexpr std::size_t kChunk = 256;
    if (size < 2) return false;
    const std::size_t pairs = size - 1;
    std::size_t start = 0;
    for (; start + kChunk <= pairs; start += kChunk)
        if (chunk_has_equal_neighbours(values + start, kChunk)) return true;
    return chunk_has_equal_neighbours(values + start, pairs - start);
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

bool has_equal_neighbours(std::span<const double> sorted) { return equal_neighbours(sorted.data(), sorted.size()); }
bool has_equal_neighbours(std::span<const std::int64_t> sorted) {
    return equal_neighbours(sorted.data(), sorted.size());
}

std::int64_t count_present(std::span<const double> wanted, std::span<const double> present) {
    return present_count(wanted, present);
}
std::int64_t count_present(std::span<const std::int64_t> wanted, std::span<const std::int64_t> present) {
    return present_count(wanted, present);
}

}  // namespace tovarin::core
