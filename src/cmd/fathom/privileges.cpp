#include "cmd/fathom/privileges.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "logging/rolling_file.hpp"

namespace fathom::privileges {
namespace {


std::string errnoText(int err) { return std::strerror(err); }

// A refused call ends the process: the kernel skips the call and sends the calling
// thread SIGSYS, whose handler writes one line on standard error (the journal, under
// systemd) and then lets SIGSYS's default action end every thread (exit by signal, no
// core: the process is not dumpable after the user switch). A parser that makes a call
// it never makes is not trusted to go on. Only async-signal-safe work here.
void onRefusedCall(int, siginfo_t* info, void*) {
  char line[128];
  // Hand-made decimal: snprintf is not async-signal-safe.
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(info->si_syscall);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof digits));
  constexpr std::string_view head = "fathom: system call ";
  constexpr std::string_view tail = " refused by the system call filter; exiting\n";
  std::size_t len = 0;
  std::memcpy(line, head.data(), head.size());
  len += head.size();
  while (n > 0) line[len++] = digits[--n];
  std::memcpy(line + len, tail.data(), tail.size());
  len += tail.size();
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line, len);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGSYS, &dfl, nullptr);
  ::raise(SIGSYS);  // not blocked (SA_NODEFER): the default action ends the process here
}

// What each thread of the process says of itself in /proc: its user ids, its
// capability sets and its no_new_privs flag.
struct ThreadCredentials {
  std::string tid;
  std::string uid, capInh, capPrm, capEff, capAmb;
};

// A thread that was already ending when the ids changed keeps root's: glibc changes the
// ids of the threads still on its list, and one past that point is only leaving. (A
// capture file read to its end lets its capture task and reporter go just then.) Such
// a thread must be gone within this time, or the drop fails.
constexpr auto kEndingThreadLimit = std::chrono::milliseconds(100);

// Whether thread `tid` has ended within kEndingThreadLimit: its /proc entry gone, or
// a zombie or dead task. Yields to let it go; start-up is the only caller.
bool endsSoon(const std::string& tid) {
  const auto until = std::chrono::steady_clock::now() + kEndingThreadLimit;
  const std::string status = "/proc/self/task/" + tid + "/status";
  do {
    std::ifstream in(status);
    if (!in) return true;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("State:\t")) {
        if (line.size() > 7 && (line[7] == 'Z' || line[7] == 'X')) return true;
        break;
      }
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

Error checkEveryThread(uid_t uid) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> tasks(::opendir("/proc/self/task"));
  if (!tasks) return Errorf("cannot list the threads: {}", errnoText(errno));
  const std::string wantUid = fmt::format("{}\t{}\t{}\t{}", uid, uid, uid, uid);
  constexpr std::string_view kNone = "0000000000000000";
  int threads = 0;
  while (const dirent* e = ::readdir(tasks.get())) {
    if (e->d_name[0] == '.') continue;
    ++threads;
    ThreadCredentials t;
    t.tid = e->d_name;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    if (!in) continue;  // ended meanwhile
    for (std::string line; std::getline(in, line);) {
      auto value = [&](std::string_view key, std::string& into) {
        if (line.starts_with(key)) into = line.substr(key.size());
      };
      value("Uid:\t", t.uid);
      value("CapInh:\t", t.capInh);
      value("CapPrm:\t", t.capPrm);
      value("CapEff:\t", t.capEff);
      value("CapAmb:\t", t.capAmb);
    }
    Error wrong;
    if (t.uid != wantUid) wrong = Errorf("thread {} still has user ids {}", t.tid, t.uid);
    for (const auto* set : {&t.capInh, &t.capPrm, &t.capEff, &t.capAmb}) {
      if (!wrong && *set != kNone) wrong = Errorf("thread {} still has capabilities {}", t.tid, *set);
    }
    if (wrong && !endsSoon(t.tid)) return wrong;
  }
  if (threads == 0) return Error::Static("no thread found in /proc/self/task");
  return {};
}

// The bounding set of this thread, and so of every thread made after it.
Error dropBoundingSet() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;  // past the kernel's last
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return Errorf("dropping capability {} from the bounding set: {}", cap, errnoText(errno));
  }
  return {};
}

// Capabilities are a thread's own: this clears the calling thread's three sets. The
// user switch clears the permitted, effective and ambient sets of every other thread.
Error clearCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return Errorf("capset: {}", errnoText(errno));
  return {};
}

// The flags glibc's pthread_create gives clone, and the only ones the filter lets
// through: the thread shares the memory, files, file system data, signal handlers and
// System V semaphore undo list, gets its own TLS, and has its id written and cleared.
constexpr std::uint64_t kThreadCloneFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                            CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                            CLONE_CHILD_CLEARTID;

struct Rule {
  const char* name;
  // Conditions on arguments, all of which must hold; none: any arguments.
  std::vector<scmp_arg_cmp> args = {};
};

// The system calls of the running daemon, after set-up: found by tracing it (strace
// -f) through live capture with traffic, its interface going down and back, the
// StatsD agent over UDP and over a Unix socket that goes away and comes back, log
// rolls and a full disk, the memory guard, every stop signal and the final report,
// and capture-file instances.
std::vector<Rule> rules() {
  std::vector<Rule> r = {
      // Memory: the allocator, the huge-page chunks, thread stacks.
      {"brk"}, {"munmap"}, {"mremap"}, {"madvise"},
      // No executable memory: every library is mapped by then, and nothing later loads
      // one (names are looked up before the drop) or makes code. A mapping that may be
      // executed, read-only or not, would let code written through a second, writable
      // view of the same file run.
      {"mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}},
      {"mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}},
      // Threads, locks, time. clone only as pthread_create makes a thread: no process,
      // and no new namespace (a new user namespace comes with every capability in it).
      {"futex"}, {"set_robust_list"}, {"rseq"}, {"sched_yield"}, {"sched_getaffinity"},
      {"clone", {SCMP_A0(SCMP_CMP_EQ, kThreadCloneFlags)}}, {"exit"}, {"exit_group"},
      {"gettid"}, {"getpid"}, {"getuid"}, {"geteuid"}, {"getgid"}, {"getegid"},
      {"clock_gettime"}, {"clock_getres"}, {"gettimeofday"}, {"clock_nanosleep"}, {"nanosleep"},
      {"getrandom"},
      // Signals: the stop signals' pipe, abort.
      {"rt_sigaction"}, {"rt_sigprocmask"}, {"rt_sigreturn"}, {"sigaltstack"}, {"restart_syscall"},
      {"tgkill"},
      // Descriptors: the capture ring, the stop eventfd, the signal pipe, the log, files.
      {"read"}, {"write"}, {"readv"}, {"writev"}, {"pread64"}, {"lseek"}, {"close"},
      {"ppoll"}, {"poll"}, {"fcntl"}, {"fstat"}, {"newfstatat"}, {"statx"}, {"openat"},
      // The log: its roll lists its directory (through a duplicate of the directory's
      // descriptor), renames and deletes in it, creates it if gone, and gives a new log
      // file its mode.
      {"getdents64"}, {"dup"}, {"rename"}, {"renameat"}, {"renameat2"}, {"unlink"}, {"unlinkat"},
      {"mkdir"}, {"mkdirat"}, {"fchmod"},
      // The capture socket: its statistics, its error and address when the interface
      // goes down, and releasing its ring when it is closed.
      {"getsockopt"}, {"getsockname"},
      {"setsockopt", {SCMP_A1(SCMP_CMP_EQ, SOL_PACKET)}},
      {"setsockopt", {SCMP_A1(SCMP_CMP_EQ, SOL_SOCKET)}},
      // The metrics socket: reconnects to a Unix socket or a UDP address, and sends.
      {"socket", {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)}},
      {"socket", {SCMP_A0(SCMP_CMP_EQ, AF_INET)}},
      {"socket", {SCMP_A0(SCMP_CMP_EQ, AF_INET6)}},
      {"connect"}, {"sendto"}, {"sendmsg"}, {"sendmmsg"}, {"recvfrom"}, {"recvmsg"},
      // The Prometheus endpoint (bound and listening before the drop): accepting a
      // connection, asking its two addresses (getsockname is above), ending it. It
      // waits in poll, reads and writes with recvfrom and sendto, and sets its
      // time-outs at SOL_SOCKET.
      {"accept"}, {"getpeername"}, {"shutdown"},
      // The interface's flags, asked while it is down (by the capture loop and by the
      // capture library); whether standard output is a terminal (stdio).
      {"ioctl", {SCMP_A1(SCMP_CMP_EQ, SIOCGIFFLAGS)}},
      {"ioctl", {SCMP_A1(SCMP_CMP_EQ, TCGETS)}},
  };
  return r;
}

Error installFilter() {
  struct sigaction sa {};
  sa.sa_sigaction = onRefusedCall;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) return Errorf("SIGSYS handler: {}", errnoText(errno));

  std::unique_ptr<void, decltype(&seccomp_release)> ctx(seccomp_init(kSanitizedBuild ? SCMP_ACT_LOG : SCMP_ACT_TRAP),
                                                        &seccomp_release);
  if (!ctx) return Error::Static("seccomp_init failed");
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return Errorf("filter on every thread (TSYNC): {}", errnoText(-rc));
  }
  // clone3 passes its flags in memory, where the filter cannot read them: it fails as
  // if the kernel had none, and glibc falls back to clone, whose flags it can.
  if (const int nr = seccomp_syscall_resolve_name("clone3"); nr != __NR_SCMP_ERROR) {
    if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0); rc != 0) {
      return Errorf("filter rule for clone3: {}", errnoText(-rc));
    }
  }
  for (const Rule& rule : rules()) {
    const int nr = seccomp_syscall_resolve_name(rule.name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
    const int rc = rule.args.empty()
                       ? seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0)
                       : seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, nr, static_cast<unsigned>(rule.args.size()),
                                                rule.args.data());
    if (rc != 0) return Errorf("filter rule for {}: {}", rule.name, errnoText(-rc));
  }
  if (int rc = seccomp_load(ctx.get()); rc != 0) return Errorf("loading the system call filter: {}", errnoText(-rc));
  return {};
}

}  // namespace

const std::vector<const char*>& AllowedSystemCalls() {
  static const std::vector<const char*> names = [] {
    std::vector<const char*> out;
    for (const Rule& r : rules()) {
      if (out.empty() || std::strcmp(out.back(), r.name) != 0) out.push_back(r.name);
    }
    return out;
  }();
  return names;
}

Result<RunAs> UserAfterDrop(const std::string& name) {
  if (::geteuid() != 0) {
    const passwd* pw = ::getpwuid(::geteuid());
    return RunAs{pw != nullptr ? pw->pw_name : fmt::format("uid {}", ::geteuid()), ::geteuid(), ::getegid(), false};
  }
  const std::string user = name.empty() ? "nobody" : name;
  errno = 0;
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    return Errorf("user {} not found{}", log::quoted(user), errno != 0 ? ": " + errnoText(errno) : std::string());
  }
  if (pw->pw_uid == 0) return Errorf("user {} is root: pick an unprivileged user", log::quoted(user));
  return RunAs{user, pw->pw_uid, pw->pw_gid, true};
}

Result<Outcome> DropPrivileges(const DropOptions& options) {
  if (::geteuid() != 0) {
    log::Info("Not running as root (uid {}): privileges stay as they are", ::geteuid());
    return Outcome::NotRoot;
  }
  Result<RunAs> runAs = UserAfterDrop(options.user);
  if (!runAs) return runAs.Err();
  const std::string user = runAs.Value().name;
  const uid_t uid = runAs.Value().uid;
  const gid_t gid = runAs.Value().gid;

  // The log's directory and file, when this process made them (as root), go to the
  // user: the roll creates, renames and deletes there once root is gone.
  if (!options.logPath.empty()) log::HandOverLog(options.logPath, uid, gid);

  if (Error err = dropBoundingSet()) return err;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // glibc makes every thread take these three (the kernel changes one thread only).
  if (::setgroups(0, nullptr) != 0) return Errorf("setgroups: {}", errnoText(errno));
  if (::setresgid(gid, gid, gid) != 0) return Errorf("setresgid({}): {}", gid, errnoText(errno));
  if (::setresuid(uid, uid, uid) != 0) return Errorf("setresuid({}): {}", uid, errnoText(errno));
  if (::setresuid(0, 0, 0) == 0) return Error::Static("root could be regained after the switch");
  if (kSanitizedBuild) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (Error err = clearCapabilities()) return err;
  if (Error err = checkEveryThread(uid)) return err;

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Errorf("no_new_privs: {}", errnoText(errno));
  if (options.filter) {
    // Also sets no_new_privs on every thread.
    if (Error err = installFilter()) return err;
  }
  log::Info("Privileges dropped: running as {} (uid {}, gid {}), no capabilities, no_new_privs{}", user, uid, gid,
            options.filter ? ", system call filter on every thread" : "");
  return Outcome::Dropped;
}

}  // namespace fathom::privileges
