#pragma once

#include <string_view>

/// Tells glibc's malloc to keep the memory of freed frames for the next ones.
///
/// Key frames of tens to hundreds of kilobytes arrive on every stream every few seconds, and
/// on a shared encoder all at once. By default glibc gives free memory above 128 KiB at the top
/// of a heap back to the kernel at once, so each such burst faulted its pages in again (about
/// a quarter of a thousand faults a second at 100 streams). Up to `kKeptFreeBytes` per arena
/// now stay with the process, and buffers below `kHeapBufferBytes` come from the heap rather
/// than from a mapping of their own. Left alone when GLIBC_TUNABLES `tunables` names a malloc
/// setting: the user's choice wins. Returns whether the settings were made.
bool TuneAllocator(std::string_view tunables);

inline constexpr int kKeptFreeBytes = 32 * 1024 * 1024;
inline constexpr int kHeapBufferBytes = 4 * 1024 * 1024;
