#include "core/fresh_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tovarin::core {

void prepare_for_writing(void* start, std::size_t bytes) {
#if defined(__linux__)
    if (bytes < kFreshPagesFrom) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Whole pages only: the ones at either end may hold other objects.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
    if (end <= first) return;
    void* const pages = reinterpret_cast<void*>(first);
    const std::size_t length = end - first;
    // A request: a system without large pages refuses it, and the writes
    // fault page by page as before. Each large page is cleared at the first
    // write to it and is still in the cache for the writes that follow,
    // which beats mapping them all at once (MADV_POPULATE_WRITE) and then
    // reading them back from memory.
#if defined(MADV_HUGEPAGE)
    ::madvise(pages, length, MADV_HUGEPAGE);
#else
    (void)pages;
    (void)length;
#endif
#else
    (void)start;
    (void)bytes;
#endif
}

}  // namespace tovarin::core
