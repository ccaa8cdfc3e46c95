// Large buffers about to be written whole. A new buffer of many megabytes is
// usually a mapping of its own, whose pages the system clears at the first
// write to each: a fault per 4 KiB page, which costs more than a cipher's
// work on that page. In 2 MiB pages, where the system grants them, the same
// memory comes with a fault per 512 of them. No Python here.
#pragma once
#include <cstddef>

namespace tovarin::core {

// From this size on, prepare_for_writing asks the system; smaller buffers
// usually come from memory the allocator already holds.
inline constexpr std::size_t kFreshPagesFrom = std::size_t{4} << 20;

// Tells the system that [start, start + bytes) is about to be written whole,
// so that it maps it in large pages where it can. Changes no byte and fails
// on nothing: where the system has no such request, nothing happens.
void prepare_for_writing(void* start, std::size_t bytes);

}  // namespace tovarin::core
