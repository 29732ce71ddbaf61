// Sanitized builds run several times slower than the release ones. A limit on how long
// something may take (not on whether it happens) is multiplied by kSlowdown, so that the
// normal build holds the daemon to its real bound and a sanitized one still runs.
#pragma once

namespace fathom::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 3;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 3;
#elif __has_feature(address_sanitizer)
inline constexpr int kSlowdown = 2;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace fathom::testing
