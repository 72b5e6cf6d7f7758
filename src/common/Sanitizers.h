#pragma once

// Whether this build runs under AddressSanitizer (g++ says so with a macro, clang with a
// feature). Code that keeps freed memory for reuse steps aside there, so that a use after free
// is still caught, and checks of glibc's allocator have nothing to look at.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
