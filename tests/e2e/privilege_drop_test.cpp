// The real fathom binary, started as root, capturing live on a veth pair between two
// network namespaces: once its capture is set up every thread runs as an unprivileged
// user with no capability, no_new_privs and the system call filter, and the daemon
// still measures, reports, rolls its log, rides out its interface going down and stops
// cleanly with its last report, without a single call refused by the filter.
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statsd/test_util.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/proc_status.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"
#include "e2e/report_interval.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadAll;

constexpr int kServerDelayMs = 20;
constexpr int kServerPort = 8080;
constexpr const char* kRefused = "refused by the system call filter";

using testing::ThreadsOf;

// The daemon in namespace a, its agent on a's loopback, a request/response server in b.
struct Rig {
  testing::NetnsPair net;
  testing::TempDir dir;
  std::string logDir = dir.File("log");
  std::string log = logDir + "/fathom.log";
  std::unique_ptr<statsd::testing::UdpReceiver> receiver;
  testing::Process server;
  testing::Process daemon;

  // `init`: more init_config lines. `logForUser`: the log's directory belongs to that
  // user (so that the daemon can roll the log once it runs as that user).
  bool Start(const std::string& init, uid_t logForUser = 0) {
    std::filesystem::create_directory(logDir);
    if (logForUser != 0 && ::chown(logDir.c_str(), logForUser, static_cast<gid_t>(-1)) != 0) return false;
    // The daemon's user must reach the directory: it is handed the log, not the way to it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::thread([&] {
      if (net.EnterA()) receiver = std::make_unique<statsd::testing::UdpReceiver>();
    }).join();
    if (!receiver) return false;
    const std::string cfg = dir.File("fathom.yaml");
    std::ofstream(cfg) << "init_config:\n  snaplen: 96\n  idle_ttl: 300\n"
                       << init << "  statsd_ip: 127.0.0.1\n  statsd_port: " << receiver->port()
                       << "\n  log_to_file: true\n"
                       << "instances:\n  - interface: " << net.InterfaceA() << "\n    ips: [" << net.AddressB()
                       << "]\n    tags: [env:priv]\n";
    server = net.RunInB({FATHOM_RRPEER, "server", net.EndpointB(kServerPort), std::to_string(kServerDelayMs)},
                        dir.File("server.out"));
    if (!testing::Eventually([&] { return ReadAll(dir.File("server.out")).find("listening") != std::string::npos; })) {
      return false;
    }
    daemon = net.RunInA({FATHOM_BINARY, "-cfg", cfg, "-log", log}, dir.File("daemon.out"));
    return testing::Eventually([&] { return ReadAll(log).find("Privileges dropped") != std::string::npos; },
                               std::chrono::seconds(10));
  }

  bool Exchange(int requests, int connections) {
    auto client = net.RunInA({FATHOM_RRPEER, "client", net.EndpointB(kServerPort), std::to_string(requests), "100",
                              std::to_string(connections), "1"},
                             dir.File("client.out"));
    return client.Wait() == 0;
  }

  // SIGTERM, then the exit code (-1: not within 5 s).
  int Stop() {
    ::kill(daemon.pid(), SIGTERM);
    auto code = std::async(std::launch::async, [&] { return daemon.Wait(); });
    if (code.wait_for(std::chrono::seconds(5) * testing::kSlowdown) != std::future_status::ready) return -1;
    return code.get();
  }

  std::string Describe() { return ReadAll(log) + ReadAll(dir.File("daemon.out")); }
};

std::string SkipReason(const testing::NetnsPair& net) {
  if (::geteuid() != 0) return "needs root: the daemon gives up root only when it has it";
  if (!net.ok()) return net.why();
  return {};
}

TEST(PrivilegeDropTest, EveryThreadGivesUpRootAndTheDaemonStillMeasures) {
  Rig rig;
  if (auto why = SkipReason(rig.net); !why.empty()) GTEST_SKIP() << why;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);
  // The default user.
  ASSERT_TRUE(rig.Start("  log_level: info\n")) << rig.Describe();

  auto threads = ThreadsOf(rig.daemon.pid());
  // The capture task, the reporter, the metrics client's tasks, the logger, the
  // signal watcher and main.
  EXPECT_GE(threads.size(), 5u);
  for (auto& [tid, s] : threads) {
    SCOPED_TRACE("thread " + tid + " (" + s["Name"] + ")");
    EXPECT_EQ(s["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(s["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(s["Groups"], "");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(s[set], "0000000000000000") << set;
    EXPECT_EQ(s["NoNewPrivs"], "1");
    EXPECT_EQ(s["Seccomp"], "2");
  }

  // A flow that begins after the drop, measured and reported by the last report: the
  // stop comes before the first 30 s walk.
  ASSERT_TRUE(rig.Exchange(20, 1)) << ReadAll(rig.dir.File("client.out"));
  // Its exchanges have been read by the capture task before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.Stop(), 0) << rig.Describe();

  std::string avg;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (avg.empty() && std::chrono::steady_clock::now() < deadline) {
    auto d = rig.receiver->Receive(std::chrono::milliseconds(200));
    if (!d) continue;
    for (const auto& line : statsd::testing::Lines(*d)) {
      if (line.starts_with("system.net.tcp.rtt.avg:")) avg = line;
    }
  }
  ASSERT_FALSE(avg.empty()) << rig.Describe();
  EXPECT_NEAR(std::stod(avg.substr(avg.find(':') + 1)), kServerDelayMs, kServerDelayMs * 0.1) << avg;
  EXPECT_THAT(ReadAll(rig.log), HasSubstr("force stop"));
  EXPECT_THAT(ReadAll(rig.dir.File("daemon.out")), Not(HasSubstr(kRefused)));
}

// The paths that make system calls the steady capture loop does not: the log rolled
// (listing its directory, renaming, deleting the oldest roll), the interface down and
// back, the capture statistics of debug level.
TEST(PrivilegeDropTest, FilteredDaemonRollsItsLogAndRidesOutItsInterfaceGoingDown) {
  Rig rig;
  if (auto why = SkipReason(rig.net); !why.empty()) GTEST_SKIP() << why;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(rig.Start("  log_level: debug\n  user: nobody\n" + testing::ReportIntervalLine(), nobody->pw_uid))
      << rig.Describe();
  // Old rolls beyond the five kept, to be deleted by the next roll.
  for (int i = 1; i <= 5; ++i) std::ofstream(rig.log + "." + std::to_string(i)) << "old\n";

  // Enough flows that the first walks' debug lines (one every short reporting interval)
  // fill a log.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.Exchange(2, 50)) << ReadAll(rig.dir.File("client.out"));
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(rig.log + ".6"); }, std::chrono::seconds(45)))
      << "the log did not roll: " << ReadAll(rig.log).size() << " bytes; " << ReadAll(rig.dir.File("daemon.out"));
  // The oldest goes right after the rename.
  EXPECT_TRUE(testing::Eventually([&] { return !std::filesystem::exists(rig.log + ".1"); }, std::chrono::seconds(2)))
      << "the oldest roll was kept: " << ReadAll(rig.dir.File("daemon.out"));

  ASSERT_EQ(testing::Run({"ip", "-n", rig.net.NamespaceA(), "link", "set", rig.net.InterfaceA(), "down"}), 0);
  EXPECT_TRUE(testing::Eventually([&] { return ReadAll(rig.log).find("is down") != std::string::npos; },
                                  std::chrono::seconds(5)));
  ASSERT_EQ(testing::Run({"ip", "-n", rig.net.NamespaceA(), "link", "set", rig.net.InterfaceA(), "up"}), 0);
  EXPECT_TRUE(testing::Eventually([&] { return ReadAll(rig.log).find("is up again") != std::string::npos; },
                                  std::chrono::seconds(5)));
  // Back up, the same handle measures again (the link needs a moment before traffic).
  EXPECT_TRUE(testing::Eventually([&] { return rig.Exchange(5, 1); }, std::chrono::seconds(10)));

  EXPECT_EQ(rig.Stop(), 0) << rig.Describe();
  EXPECT_THAT(ReadAll(rig.dir.File("daemon.out")), Not(HasSubstr(kRefused)));
}

// A user the daemon cannot become ends the start: it does not go on as root.
TEST(PrivilegeDropTest, AUserThatCannotBeTakenEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon gives up root only when it has it";
  struct Case {
    const char* user;
    const char* logged;
  } cases[] = {
      {"fathom-no-such-user", "user \"fathom-no-such-user\" not found"},
      {"root", "user \"root\" is root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    testing::TempDir dir;
    const std::string cfg = dir.File("fathom.yaml");
    std::ofstream(cfg) << "init_config:\n  log_to_file: true\n  log_level: info\n  statsd_ip: 127.0.0.1\n"
                       << "  statsd_port: 9\n  user: " << c.user << "\ninstances:\n  - interface: file\n    pcap: "
                       << FATHOM_SOURCE_DIR << "/examples/sample.pcap\n    ips: [10.77.0.2]\n";
    auto p = testing::Spawn({FATHOM_BINARY, "-cfg", cfg, "-log", dir.File("fathom.log")}, dir.File("out"));
    EXPECT_EQ(p.Wait(), 1);
    const std::string line = std::string("Unable to drop privileges: ") + c.logged;
    EXPECT_THAT(ReadAll(dir.File("fathom.log")), HasSubstr(line));
    EXPECT_THAT(ReadAll(dir.File("out")), HasSubstr(line));
  }
}

// The log's directory and file go to the user privileges drop to only when the daemon
// made them: a missing directory (plain, or behind a link of root's to a directory of
// the user's, as systemd lays out a DynamicUser= unit's LogsDirectory=) and a new file
// are the user's; an operator's existing file keeps its owner.
TEST(PrivilegeDropTest, OnlyTheLogItMadeGoesToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon gives up root only when it has it";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t user = nobody->pw_uid;
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> lay;  // the layout before the start
    const char* log;                                   // under the temporary directory
    uid_t dirOwner, fileOwner;
  } cases[] = {
      {"missing directory", [](const testing::TempDir&) {}, "made/fathom.log", user, user},
      {"operator's file",
       [&](const testing::TempDir& d) {
         std::filesystem::create_directory(d.File("logs"));
         ASSERT_EQ(::chown(d.File("logs").c_str(), user, nobody->pw_gid), 0);
         std::ofstream(d.File("logs/fathom.log")) << "kept\n";
       },
       "logs/fathom.log", user, 0},
      {"systemd's link",
       [&](const testing::TempDir& d) {
         std::filesystem::create_directories(d.File("private/orvane"));
         ASSERT_EQ(::chmod(d.File("private/orvane").c_str(), 0750), 0);
         ASSERT_EQ(::chown(d.File("private/orvane").c_str(), user, nobody->pw_gid), 0);
         std::filesystem::create_directory_symlink("private/orvane", d.File("orvane"));
       },
       "orvane/fathom.log", user, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.lay(dir);
    const std::string cfg = dir.File("fathom.yaml"), log = dir.File(c.log);
    std::ofstream(cfg) << "init_config:\n  log_to_file: true\n  log_level: info\n  statsd_ip: 127.0.0.1\n"
                       << "  statsd_port: 9\n  user: nobody\ninstances:\n  - interface: file\n    pcap: "
                       << FATHOM_SOURCE_DIR << "/examples/sample.pcap\n    ips: [10.77.0.2]\n";
    auto p = testing::Spawn({FATHOM_BINARY, "-cfg", cfg, "-log", log}, dir.File("out"));
    EXPECT_EQ(p.Wait(), 0) << ReadAll(dir.File("out"));
    EXPECT_THAT(ReadAll(log), HasSubstr("Privileges dropped"));
    struct stat d {}, f {};
    ASSERT_EQ(::stat(std::filesystem::path(log).parent_path().c_str(), &d), 0);
    ASSERT_EQ(::stat(log.c_str(), &f), 0);
    EXPECT_EQ(d.st_uid, c.dirOwner);
    EXPECT_EQ(f.st_uid, c.fileOwner);
  }
}

// A capture file is opened (its header read) as root and its records read only once
// root is given up: the loop begins ("reading in packets") after the drop, with one
// task and with a reader feeding two workers, and measures the file all the same.
TEST(PrivilegeDropTest, ACaptureFileIsReadOnlyOnceRootIsGivenUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon gives up root only when it has it";
  for (int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    testing::TempDir dir;
    const std::string cfg = dir.File("fathom.yaml"), log = dir.File("logs/fathom.log");
    std::ofstream(cfg) << "init_config:\n  idle_ttl: 300\n  log_to_file: true\n  log_level: info\n"
                       << "  statsd_ip: 127.0.0.1\n  statsd_port: 9\ninstances:\n  - interface: file\n    pcap: "
                       << FATHOM_SOURCE_DIR << "/examples/sample.pcap\n    ips: [10.77.0.2]\n    workers: " << workers
                       << "\n";
    auto p = testing::Spawn({FATHOM_BINARY, "-cfg", cfg, "-log", log}, dir.File("out"));
    EXPECT_EQ(p.Wait(), 0) << ReadAll(dir.File("out"));
    const std::string text = ReadAll(log);
    const std::size_t dropped = text.find("Privileges dropped: running as nobody");
    const std::size_t reading = text.find("reading in packets");
    const std::size_t flow = text.find("Flow 10.77.0.1:");
    ASSERT_NE(dropped, std::string::npos) << text;
    ASSERT_NE(reading, std::string::npos) << text;
    EXPECT_LT(dropped, reading) << text;
    ASSERT_NE(flow, std::string::npos) << text;
    EXPECT_LT(reading, flow) << text;
    EXPECT_THAT(text, HasSubstr("w/ 100 packets\tRTT: 20.0")) << text;
  }
}

// Not root: the daemon keeps what it has and says so.
TEST(PrivilegeDropTest, WithoutRootNothingIsDropped) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs only without root (root is the other tests' case)";
  testing::TempDir dir;
  const std::string cfg = dir.File("fathom.yaml");
  std::ofstream(cfg) << "init_config:\n  log_to_file: true\n  log_level: info\n  statsd_ip: 127.0.0.1\n"
                     << "  statsd_port: 9\ninstances:\n  - interface: file\n    pcap: " << FATHOM_SOURCE_DIR
                     << "/examples/sample.pcap\n    ips: [10.77.0.2]\n";
  auto p = testing::Spawn({FATHOM_BINARY, "-cfg", cfg, "-log", dir.File("fathom.log")}, dir.File("out"));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(ReadAll(dir.File("fathom.log")), HasSubstr("Not running as root"));
}

}  // namespace
}  // namespace fathom
