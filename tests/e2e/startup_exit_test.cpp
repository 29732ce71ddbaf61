// The real fathom binary ending at start-up: every reason is one line on standard
// error (where a supervisor looks) besides the log, with exit code 1, and promptly. A
// log path that is no usable file (a FIFO, a link, a directory, a device) is such a
// reason, and what a planted link points at is left untouched.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::kExitLimit;
using testing::Outcome;
using testing::ReadAll;
using testing::RunBinary;
using testing::WriteTwoLinkTypePcapng;
using namespace std::chrono_literals;

// Every call truncates and rewrites the same fathom.yaml in `dir`, so a later configuration
// replaces the earlier one. `init` is spliced in under init_config and `instances` under its own
// key, so both must be whole lines, indented by two blanks and ended with a newline.
std::string WriteConfig(const testing::TempDir& dir, const std::string& instances, const std::string& init = "") {
  const std::string path = dir.File("fathom.yaml");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before a
  // daemon can be given the path.
  std::ofstream(path) << "init_config:\n  idle_ttl: 300\n  statsd_ip: 127.0.0.1\n  statsd_port: 9\n  log_level: info\n"
                      << init << "instances:\n"
                      << instances;
  return path;
}

// GoogleTest builds a new fixture object for each test, so tests share no files; the cases looped
// over inside one test do share dir_, its configuration and its log path.
class StartupExitTest : public ::testing::Test {
 protected:
  Outcome Fathom(const std::string& cfg, const std::string& log, const std::string& filter = "tcp") {
    return RunBinary(dir_, {FATHOM_BINARY, "-cfg", cfg, "-log", log, "-f", filter});
  }
  testing::TempDir dir_;
};

TEST_F(StartupExitTest, EveryStartUpFaultIsOneLineOnStandardErrorWithExitCode1) {
  const std::string refused = dir_.File("two-link-types.pcapng");
  WriteTwoLinkTypePcapng(refused);
  // Stops right after "pcap: " so that a row completes it with a path and a newline: file + "x\n"
  // ends in "pcap: x".
  const std::string file = "  - interface: file\n    ips: [10.0.0.1]\n    pcap: ";
  struct Case {
    const char* name;
    std::string instances;
    std::string init;
    std::string err;  // a line of standard error starts with this
    // Rows that leave this out run with "tcp"; only the last row sets it, to an expression with
    // unclosed brackets.
    std::string filter = "tcp";
  };
  // The expected texts are beginnings of a line. Several stop at an opening quote or a colon,
  // which leaves the rest of the message open.
  const Case cases[] = {
      {"no instances", "  []\n", "", "Error parsing configuration file \"" + dir_.File("fathom.yaml") + "\": No sniffing"},
      {"quoted number", file + "x\n", "  snaplen: \"96\"\n", "Error parsing configuration file \""},
      {"not YAML", "  - interface: [file\n", "", "Error parsing configuration file \""},
      {"no whitelist", "  - interface: file\n    pcap: x\n", "", "Whitelists must be enabled for fathom to run"},
      {"no such device", "  - interface: nosuchdev0\n    ips: [10.0.0.1]\n", "",
       "No sniffers available, baling out (please check your configuration and privileges; interfaces that are no "
       "capture device: \"nosuchdev0\")"},
      {"missing capture file", file + "/nonexistent.pcap\n", "",
       "Unable to start sniffer for interface: \"file\" (please check your configuration and privileges): "
       "/nonexistent.pcap: No such file or directory"},
      {"capture file libpcap refuses", file + refused + "\n", "",
       "Capture file \"" + refused + "\" could not be read: "},
      {"capture filter rejected", file + std::string(FATHOM_SOURCE_DIR) + "/examples/sample.pcap\n", "",
       "Sniffer for interface \"file\" cannot run: ", "tcp and ((("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Fathom(WriteConfig(dir_, c.instances, c.init), dir_.File("fathom.log"), c.filter);
    // Has to be an ASSERT: `code` is empty when the daemon did not exit in time, and the next line
    // dereferences it.
    ASSERT_TRUE(r.code) << "still running after " << kExitLimit.count() << " s; stderr: " << r.err;
    EXPECT_EQ(*r.code, 1) << r.err;
    // The newline put before both strings ties the match to the start of a line, the first line
    // included; without it the text could also match in mid-line.
    EXPECT_THAT("\n" + r.err, HasSubstr("\n" + c.err)) << "stdout: " << r.out;
    // One line for the fault, nothing else.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A configuration file is read up to 1 MiB: /dev/zero is refused after the usual pause,
// not read for ever.
TEST_F(StartupExitTest, AConfigurationFileOverOneMebibyteIsRefused) {
  const Outcome r = Fathom("/dev/zero", dir_.File("fathom.log"));
  ASSERT_TRUE(r.code) << "still running after " << kExitLimit.count() << " s; stderr: " << r.err;
  EXPECT_EQ(*r.code, 1);
  // Comparing the whole of standard error also proves that this is its only line.
  EXPECT_EQ(r.err, "Unable to read configuration file \"/dev/zero\": larger than 1048576 bytes (1 MiB)\n");
}

// A capture file read to its end exits 0 and says nothing on standard error: the
// lines above are faults only.
TEST_F(StartupExitTest, AFileReadToItsEndExitsCleanlyWithAnEmptyStandardError) {
  const Outcome r = Fathom(WriteConfig(dir_, "  - interface: file\n    ips: [10.77.0.2]\n    pcap: " +
                                                 std::string(FATHOM_SOURCE_DIR) + "/examples/sample.pcap\n",
                                       "  log_to_file: true\n"),
                           dir_.File("fathom.log"));
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Exit code 0 alone could come from a run that read nothing; the packet count shows that the
  // capture was really processed.
  EXPECT_THAT(ReadAll(dir_.File("fathom.log")), HasSubstr("w/ 100 packets"));
}

TEST_F(StartupExitTest, ALogPathThatIsNoUsableFileEndsStartUpWithTheReason) {
  // The capture file does not exist either, so a log path wrongly accepted would not yield the
  // logger message expected below.
  const std::string cfg = WriteConfig(dir_, "  - interface: file\n    ips: [10.0.0.1]\n    pcap: /nonexistent\n");
  const std::string target = dir_.File("elsewhere");
  std::ofstream(target) << "not the daemon's\n";
  // Opening a FIFO for writing blocks, or fails if non-blocking, while nobody reads it; with a
  // reader the open succeeds, so only a look at the file type can refuse it.
  const std::string fifo = dir_.File("fifo.log"), fifoRead = dir_.File("fifo-with-reader.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifoRead.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would itself wait for a writer and hang the test. The descriptor
  // must stay open until the loop is over, or the second FIFO would be no different from the
  // first.
  const int reader = ::open(fifoRead.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string link = dir_.File("link.log");
  std::filesystem::create_symlink(target, link);
  // An open that creates files and follows links would make "not-yet" here, which the end of the
  // test checks for.
  const std::string dangling = dir_.File("dangling.log");
  std::filesystem::create_symlink(dir_.File("not-yet"), dangling);
  std::filesystem::create_directory(dir_.File("dir.log"));
  std::filesystem::create_directory(dir_.File("real"));
  std::filesystem::create_directory_symlink(dir_.File("real"), dir_.File("linkdir"));
  // Root's own link to a directory no one else may write is followed: this one is nobody's.
  if (::geteuid() == 0) ASSERT_EQ(::lchown(dir_.File("linkdir").c_str(), 65534, 65534), 0);
  struct Case {
    std::string log;
    std::string err;
  };
  const Case cases[] = {
      {fifo, "cannot open log file \"" + fifo + "\": it is a FIFO"},
      {fifoRead, "cannot open log file \"" + fifoRead + "\": it is a FIFO"},
      {link, "cannot open log file \"" + link + "\": it is a symbolic link"},
      {dangling, "cannot open log file \"" + dangling + "\": it is a symbolic link"},
      {dir_.File("dir.log"), "cannot open log file \"" + dir_.File("dir.log") + "\": it is a directory"},
      {dir_.File("linkdir/fathom.log"), "cannot open log directory \"" + dir_.File("linkdir") + "\": it is a symbolic link"},
      {"/dev/null", "cannot open log file \"/dev/null\": it is a character device"},
      {dir_.File("target-is-a-file/fathom.log"),
       "cannot open log directory \"" + dir_.File("target-is-a-file") + "\": it is a regular file"},
  };
  // Made after the table, which holds only paths, but it must exist before the loop runs the
  // daemon.
  std::ofstream(dir_.File("target-is-a-file")) << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const Outcome r = Fathom(cfg, c.log);
    ASSERT_TRUE(r.code) << "still running after " << kExitLimit.count() << " s; stderr: " << r.err;
    EXPECT_EQ(*r.code, 1);
    // A bound of its own besides having exited: a daemon that waited on a FIFO before giving up
    // would exceed it.
    EXPECT_LT(r.took, 3s);
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("Unable to initiate logger: " + c.err, 0), 0u) << r.err;
  }
  ::close(reader);
  // Checked after all the cases: the link's target was neither truncated nor appended to, and no
  // file was created through the dangling link or the linked directory.
  EXPECT_EQ(ReadAll(target), "not the daemon's\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("not-yet")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("real")));
}

}  // namespace
}  // namespace fathom
