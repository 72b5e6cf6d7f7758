#include "app/AllocatorTuning.h"

#include <malloc.h>

bool TuneAllocator(std::string_view tunables) {
    if (tunables.find("glibc.malloc.") != std::string_view::npos) return false;
    // Setting either turns off glibc's own sliding thresholds, so both are set.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, kHeapBufferBytes) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes) == 1;
    return mapped && trimmed;
}
