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
    // Both are requests: a system without large pages, or older than the
    // second (Linux 5.14), refuses them and the writes fault as before.
#if defined(MADV_HUGEPAGE)
    ::madvise(pages, length, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    ::madvise(pages, length, MADV_POPULATE_WRITE);
#endif
#else
    (void)start;
    (void)bytes;
#endif
}

}  // namespace tovarin::core
