#include "platform/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace Vantrel::Platform {

void PreferHugePages(const void* data, std::size_t bytes) noexcept {
    if (bytes < (4u << 20)) return;
    // Rounded out to whole pages, so that a block the allocator mapped on its
    // own stays one mapping, which it can later grow by remapping.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace Vantrel::Platform
