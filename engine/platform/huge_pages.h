#pragma once

#include <cstddef>

namespace Vantrel::Platform {

// Asks the kernel to back a large buffer with huge pages, where it can: the
// first touch of fresh memory then costs one fault per 2 MB instead of one per
// 4 KB. A hint only; small buffers and refusals are ignored.
void PreferHugePages(const void* data, std::size_t bytes) noexcept;

// Faults in a stretch of a writable buffer before it is written, without
// changing what it holds, so that the cost can be paid on another thread.
// Does nothing where the kernel cannot.
void FaultInForWriting(void* data, std::size_t bytes) noexcept;

}  // namespace Vantrel::Platform
