// Giving up root once capture is set up: every capture handle is open with its filter
// in force, names are looked up and the metrics socket is connected, so the rest of the
// run needs no privilege at all. The whole process (every thread) then runs as an
// unprivileged user, with no capability, no way to gain one, and only the system calls
// the capture loop, the reporter, the metrics client and the logger make. Within those,
// clone only makes threads (no process, no namespace), and no memory is ever mapped or
// made executable. clone3 fails with ENOSYS (its flags are out of the filter's reach),
// so that glibc makes its threads with clone. Any other call ends the process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace fathom::privileges {

// A sanitizer build. The sanitizer runtimes make calls of their own (LeakSanitizer's
// check at exit attaches to every thread with ptrace from a task it clones): in their
// builds the process stays dumpable and calls outside the list are let through (and
// logged by the kernel's audit, where it is on) rather than refused.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

struct DropOptions {
  std::string user = "nobody";  // switched to; must exist and must not be root
  std::string logPath;          // its directory and file go to `user` if this process made them
  bool filter = true;           // install the system call filter
};

// The user the process runs as once DropPrivileges has run with `user`: that user
// (nobody when empty) when run as root, the process's own user otherwise (dropping
// false). The errors are DropPrivileges' own: no such user, or root.
struct RunAs {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool dropping = false;
};
Result<RunAs> UserAfterDrop(const std::string& user);

// What DropPrivileges did, for the log.
enum class Outcome { Dropped, NotRoot };

// Run as root: switches every thread to `user` (supplementary groups cleared), clears
// every capability set (the bounding set of the calling thread and the threads it makes
// later), sets no_new_privs and installs the system call filter on every thread.
// Checks each thread's credentials before the filter goes in. Not root: does nothing
// and says so. An error leaves the process in an unknown state: end it.
Result<Outcome> DropPrivileges(const DropOptions& options);

// The system calls the filter lets through, by name (for the tests and the README).
const std::vector<const char*>& AllowedSystemCalls();

}  // namespace fathom::privileges
