#include "platform/huge_pages.h"

#include <cstdint>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace Vantrel::Platform {

namespace {

// Whole pages inside [data, data + bytes), rounded out.
std::pair<void*, std::size_t> PagesOf(const void* data, std::size_t bytes) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    return {reinterpret_cast<void*>(start), end - start};
}

}  // namespace

void PreferHugePages(const void* data, std::size_t bytes) noexcept {
    if (bytes < (4u << 20)) return;
    // Rounded out to whole pages, so that a block the allocator mapped on its
    // own stays one mapping.
    const auto [start, length] = PagesOf(data, bytes);
    ::madvise(start, length, MADV_HUGEPAGE);
}

void FaultInForWriting(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    const auto [start, length] = PagesOf(data, bytes);
    ::madvise(start, length, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace Vantrel::Platform
