// The system call filter in a child process that really gives up root: an allowed
// call goes on, and a call outside the list ends the process by SIGSYS after one line
// on standard error.
#include "cmd/fathom/privileges.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace fathom::privileges {
namespace {

TEST(PrivilegesTest, ACallOutsideTheFilterEndsTheProcessWithALine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  if (kSanitizedBuild) GTEST_SKIP() << "sanitizer builds let refused calls through";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    auto dropped = DropPrivileges({.user = "nobody", .logPath = "", .filter = true});
    if (!dropped.Ok()) ::_exit(10);
    // Allowed: the process goes on.
    if (::write(STDERR_FILENO, "alive\n", 6) != 6) ::_exit(11);
    ::syscall(SYS_getppid);  // never made by the daemon: not on the list
    ::_exit(12);
  }
  ::close(err[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ": " << out;
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
  EXPECT_NE(out.find("alive\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fathom: system call " + std::to_string(SYS_getppid) +
                     " refused by the system call filter; exiting\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace fathom::privileges
