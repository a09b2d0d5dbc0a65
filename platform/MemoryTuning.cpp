#include "platform/MemoryTuning.h"

#include <cstddef>

#include <malloc.h>

namespace {

// Requests of this size and more get their own mapping, returned to the kernel on free. Above
// the file buffer of a profile with a century of history, well below the 8 MB size limit.
constexpr std::size_t kMmapThreshold = 4 * 1024 * 1024;
// Free memory at the top of the heap is handed back only beyond this; several files' worth.
constexpr std::size_t kTrimThreshold = 16 * 1024 * 1024;

} // namespace

bool TuneMemoryAllocator() {
    // Setting either value also switches off glibc's dynamic adjustment of both.
    const bool mmapSet = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
    const bool trimSet = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1;
    return mmapSet && trimSet;
}

void ReturnFreeHeapMemory() {
    ::malloc_trim(0);
}
