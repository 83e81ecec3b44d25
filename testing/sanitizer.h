// Whether this test binary runs under AddressSanitizer: its allocator keeps freed memory in
// quarantine, so figures of resident or peak memory mean nothing there.
#pragma once

namespace quiv::testkit {

// GCC names AddressSanitizer with a macro, clang (14) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace quiv::testkit
