// The system call filter in a child process that really gives up root: an allowed
// call goes on, and a call outside the list ends the process by SIGSYS after one line
// on standard error. Within the list, clone makes threads only (no process, no new
// namespace), no memory becomes executable, and clone3 fails with ENOSYS so that
// pthread_create falls back to clone.
#include "cmd/fathom/privileges.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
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

// What a child that dropped privileges and ran a body of calls came to.
struct ChildEnd {
  int status = 0;
  std::string err;  // its standard error

  std::string Describe() const {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status)) + "; stderr: " + err;
    return "exit " + std::to_string(WEXITSTATUS(status)) + "; stderr: " + err;
  }
};

// Opened before the drop, for calls made after it.
struct Prepared {
  int file = -1;    // one page of a file, open for reading and writing
  int userNs = -1;  // this process's user namespace
};

// Forks; the child drops to nobody with the filter and runs `body`, whose value is its
// exit code.
ChildEnd RunDropped(const std::function<int(const Prepared&)>& body) {
  int err[2];
  if (::pipe(err) != 0) return {.status = -1, .err = "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    Prepared p;
    p.file = ::memfd_create("privileges_test", MFD_CLOEXEC);
    if (p.file < 0 || ::ftruncate(p.file, ::getpagesize()) != 0) ::_exit(90);
    p.userNs = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
    if (p.userNs < 0) ::_exit(91);
    auto dropped = DropPrivileges({.user = "nobody", .logPath = "", .filter = true});
    if (!dropped.Ok()) ::_exit(92);
    ::_exit(body(p));
  }
  ::close(err[1]);
  ChildEnd end;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) end.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  if (child < 0 || ::waitpid(child, &end.status, 0) != child) return {.status = -1, .err = "fork or wait failed"};
  return end;
}

void SkipUnlessDropPossible() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody on this machine";
}

// A call that came back: says what it returned, and fails the child.
int Reached(const char* what, long rc) {
  if (rc == -1) {
    std::fprintf(stderr, "%s failed: errno %d\n", what, errno);
  } else {
    std::fprintf(stderr, "%s returned %ld\n", what, rc);
  }
  return 1;
}

// A raw clone that, let through, makes a process: the new one leaves at once.
int CloneProcess(unsigned long flags) {
  const long rc = ::syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
  if (rc == 0) ::_exit(0);
  return Reached("clone", rc);
}

void* MapPage(int prot, int flags, int fd) {
  return ::mmap(nullptr, static_cast<size_t>(::getpagesize()), prot, flags, fd, 0);
}


// The calls that would get a refused process out of its box: each ends it, as any call
// outside the list does, rather than failing with an error code it could try around.
TEST(PrivilegesTest, NamespacesProcessesAndExecutableMemoryEndTheProcess) {
  SkipUnlessDropPossible();
  if (kSanitizedBuild) GTEST_SKIP() << "sanitizer builds let refused calls through";
  struct Case {
    const char* name;
    long syscall;
    std::function<int(const Prepared&)> call;
  };
  const Case cases[] = {
      {"clone into a new user namespace", SYS_clone, [](const Prepared&) { return CloneProcess(CLONE_NEWUSER); }},
      {"clone into a new network namespace", SYS_clone, [](const Prepared&) { return CloneProcess(CLONE_NEWNET); }},
      {"clone into new mount and pid namespaces", SYS_clone,
       [](const Prepared&) { return CloneProcess(CLONE_NEWNS | CLONE_NEWPID); }},
      {"clone of a process (fork)", SYS_clone, [](const Prepared&) { return CloneProcess(0); }},
      {"unshare of the user namespace", SYS_unshare,
       [](const Prepared&) { return Reached("unshare", ::unshare(CLONE_NEWUSER)); }},
      {"setns", SYS_setns, [](const Prepared& p) { return Reached("setns", ::setns(p.userNs, CLONE_NEWUSER)); }},
      {"mmap writable and executable", SYS_mmap,
       [](const Prepared&) {
         void* m = MapPage(PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1);
         return Reached("mmap", reinterpret_cast<long>(m));
       }},
      // Code written through the first view would run through the second.
      {"mmap of a file executable beside a writable view of it", SYS_mmap,
       [](const Prepared& p) {
         if (MapPage(PROT_READ | PROT_WRITE, MAP_SHARED, p.file) == MAP_FAILED) return Reached("writable mmap", -1);
         void* m = MapPage(PROT_READ | PROT_EXEC, MAP_SHARED, p.file);
         return Reached("executable mmap", reinterpret_cast<long>(m));
       }},
      {"mprotect to executable", SYS_mprotect,
       [](const Prepared&) {
         void* m = MapPage(PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
         if (m == MAP_FAILED) return Reached("mmap", -1);
         return Reached("mprotect", ::mprotect(m, static_cast<size_t>(::getpagesize()), PROT_READ | PROT_EXEC));
       }},
      {"pkey_mprotect to executable", SYS_pkey_mprotect,
       [](const Prepared&) {
         void* m = MapPage(PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1);
         if (m == MAP_FAILED) return Reached("mmap", -1);
         return Reached("pkey_mprotect",
                        ::syscall(SYS_pkey_mprotect, m, static_cast<size_t>(::getpagesize()), PROT_EXEC, -1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = RunDropped(c.call);
    if (!WIFSIGNALED(end.status)) {
      ADD_FAILURE() << "let through: " << end.Describe();
      continue;
    }
    EXPECT_EQ(WTERMSIG(end.status), SIGSYS) << end.Describe();
    EXPECT_NE(end.err.find("fathom: system call " + std::to_string(c.syscall) +
                           " refused by the system call filter; exiting\n"),
              std::string::npos)
        << end.Describe();
  }
}

void* Store(void* into) {
  *static_cast<int*>(into) = 42;
  return nullptr;
}

// What the daemon does after the drop still works: clone3 fails as if the kernel had
// none (a process it would have made never starts), pthread_create then makes its
// threads with clone, and memory is mapped and protected as long as it is not executable.
TEST(PrivilegesTest, ThreadsAndPlainMemoryStillWork) {
  SkipUnlessDropPossible();
  const ChildEnd end = RunDropped([](const Prepared& p) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    const long rc = ::syscall(SYS_clone3, &args, sizeof args);
    if (rc == 0) ::_exit(0);
    if (rc != -1 || errno != ENOSYS) return Reached("clone3", rc);
    for (int i = 0; i < 3; ++i) {
      int stored = 0;
      pthread_t t;
      if (int e = ::pthread_create(&t, nullptr, Store, &stored); e != 0) return Reached("pthread_create", e);
      if (int e = ::pthread_join(t, nullptr); e != 0) return Reached("pthread_join", e);
      if (stored != 42) return Reached("the thread's store", stored);
    }
    void* m = MapPage(PROT_READ | PROT_WRITE, MAP_SHARED, p.file);
    if (m == MAP_FAILED) return Reached("mmap", -1);
    if (::mprotect(m, static_cast<size_t>(::getpagesize()), PROT_READ) != 0) return Reached("mprotect", -1);
    if (::write(STDERR_FILENO, "done\n", 5) != 5) return 2;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(end.status)) << end.Describe();
  EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.Describe();
  EXPECT_NE(end.err.find("done\n"), std::string::npos) << end.Describe();
}

}  // namespace
}  // namespace fathom::privileges
