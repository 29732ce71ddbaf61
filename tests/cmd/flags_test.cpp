/*
 * Runs ParseFlags on fixed argument lists and compares the whole outcome: exit code, flags and
 * message. A parse that goes on must give the wanted flags and an empty message, while one that
 * ends must give the usage text, after a fault line if there was a fault. The table takes its
 * expected usage from UsageText itself, so the last test spells that text out; without it a change
 * of wording would pass unnoticed.
 */
#include "cmd/fathom/flags.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace fathom::cmd {

// Readable failure output for Flags comparisons.
void PrintTo(const Flags& f, std::ostream* os) {
  *os << fmt::format("{{cfg={:?} log={:?} f={:?} st={} r={} peers={:?} format={:?} samples={:?}}}", f.cfg, f.logfile,
                     f.filter, f.soften, f.reads, f.peers, f.format, f.samples);
}

namespace {

constexpr std::string_view kProgram = "fathom";
// The exit code of a parse that goes on. It is negative, so it cannot be mistaken for a process
// exit status.
constexpr int kGoOn = -1;

// A row that goes on gives just args and want. A row that ends gives want as {} to reach the later
// members, and that value is not compared.
struct Case {
  std::vector<std::string_view> args;
  Flags want;                      // checked when the parse goes on
  int exitCode = kGoOn;
  std::string_view faultLine = {};  // empty with kUsageExitCode: a help request
};

TEST(ParseFlagsTest, Table) {
  // Flags left out of a row keep their defaults, so a row also shows that the parse changed
  // nothing else. Words are taken from left to right: in "-r a.pcap x.pcap -r b.pcap" the plain
  // word x.pcap ends the parse and reads holds a.pcap alone. A boolean takes its value after '=',
  // so in "-st false" the word false is a plain word and soften stays true. Likewise "--nope=1 -h"
  // is a fault and "--help -nope" a help request, as the first of the two decides.
  const std::vector<Case> cases = {
      // Values.
      {{}, {}},
      {{"-cfg", "/x.yaml"}, {.cfg = "/x.yaml"}},
      {{"--log", "/l.log"}, {.logfile = "/l.log"}},
      {{"-f=port 80"}, {.filter = "port 80"}},
      {{"--cfg=/y.yaml"}, {.cfg = "/y.yaml"}},
      {{"-cfg="}, {.cfg = ""}},
      {{"-f=a=b"}, {.filter = "a=b"}},
      {{"-f", "-st"}, {.filter = "-st"}},  // the next word is the value, dash or not
      {{"-f", "udp", "-f=icmp"}, {.filter = "icmp"}},
      {{"-st=false", "-st"}, {.soften = true}},
      // The analysis flags; -r gathers every value, in order, whichever form gives it.
      {{"-r", "a.pcap", "--r=b.pcap", "-r", "-"}, {.reads = {"a.pcap", "b.pcap", "-"}}},
      {{"-r=", "-peers", "10.0.0.1,::1", "-format=csv", "-samples", "s.csv"},
       {.reads = {""}, .peers = "10.0.0.1,::1", .format = "csv", .samples = "s.csv"}},
      {{"-r", "a.pcap", "x.pcap", "-r", "b.pcap"}, {.reads = {"a.pcap"}}},
      // Every boolean word, each starting from the opposite value.
      {{"-st=0", "-st=1"}, {.soften = true}},
      {{"-st=0", "-st=t"}, {.soften = true}},
      {{"-st=0", "-st=T"}, {.soften = true}},
      {{"-st=0", "-st=true"}, {.soften = true}},
      {{"-st=0", "-st=TRUE"}, {.soften = true}},
      {{"-st=0", "-st=True"}, {.soften = true}},
      {{"-st=0"}, {.soften = false}},
      {{"-st=f"}, {.soften = false}},
      {{"-st=F"}, {.soften = false}},
      {{"-st=false"}, {.soften = false}},
      {{"-st=FALSE"}, {.soften = false}},
      {{"-st=False"}, {.soften = false}},
      // Where parsing stops.
      {{"-st", "false", "-cfg", "/x.yaml"}, {.soften = true}},
      {{"-st=0", "--", "-cfg", "/x.yaml"}, {.soften = false}},
      {{"-f", "udp", "eth0", "-cfg", "/x.yaml"}, {.filter = "udp"}},
      {{"-", "-cfg", "/x.yaml"}, {}},
      {{"", "-cfg", "/x.yaml"}, {}},
      {{"-cfg", "/x.yaml", "extra", "-nope"}, {.cfg = "/x.yaml"}},
      // Faults.
      {{"-st=yes"}, {}, kUsageExitCode, R"(invalid boolean value "yes" for -st: parse error)"},
      {{"-st=tRUE"}, {}, kUsageExitCode, R"(invalid boolean value "tRUE" for -st: parse error)"},
      {{"-st="}, {}, kUsageExitCode, R"(invalid boolean value "" for -st: parse error)"},
      {{"--st=a\"b\\\t\xff"}, {}, kUsageExitCode,
       R"(invalid boolean value "a\"b\\\t\xff" for -st: parse error)"},
      {{"-nope"}, {}, kUsageExitCode, "flag provided but not defined: -nope"},
      {{"-cfg", "/x", "--nope=1", "-h"}, {}, kUsageExitCode, "flag provided but not defined: -nope"},
      {{"-cfg"}, {}, kUsageExitCode, "flag needs an argument: -cfg"},
      {{"-st", "--log"}, {}, kUsageExitCode, "flag needs an argument: -log"},
      {{"-r", "a.pcap", "-r"}, {}, kUsageExitCode, "flag needs an argument: -r"},
      {{"---cfg", "/x"}, {}, kUsageExitCode, "bad flag syntax: ---cfg"},
      {{"-=x"}, {}, kUsageExitCode, "bad flag syntax: -=x"},
      {{"--=x"}, {}, kUsageExitCode, "bad flag syntax: --=x"},
      // Help requests: usage text only.
      {{"-h"}, {}, kUsageExitCode},
      {{"-help"}, {}, kUsageExitCode},
      {{"--h"}, {}, kUsageExitCode},
      {{"-cfg", "/x", "--help", "-nope"}, {}, kUsageExitCode},
  };
  const std::string usage = UsageText(kProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " | ")));
    const FlagParseResult got = ParseFlags(c.args, kProgram);
    // A mismatch ends the test here, because the row's exit code picks which of the comparisons
    // below applies.
    ASSERT_EQ(got.exitCode, c.exitCode);
    if (c.exitCode == kGoOn) {
      EXPECT_EQ(got.flags, c.want);
      EXPECT_EQ(got.message, "");
    } else if (c.faultLine.empty()) {
      EXPECT_EQ(got.message, usage);
    } else {
      // Compared whole, so the fault line must come first, with one line feed between it and the
      // usage text.
      EXPECT_EQ(got.message, fmt::format("{}\n{}", c.faultLine, usage));
    }
  }
}

// -cfg and -log change what the analysis mode reads and where it logs only when named,
// whatever value they are given.
TEST(ParseFlagsTest, GivenNamesEachFlagTheCommandLineSetOnce) {
  // -r comes twice but is listed once, at its first place. --log is given the very value that is
  // its default, so given cannot be worked out by comparing flags with their defaults, and a bare
  // -st counts as well.
  const std::vector<std::string_view> args = {"-r", "a", "--log=/var/log/orvane/fathom.log", "-r=b", "-st"};
  const FlagParseResult got = ParseFlags(args, kProgram);
  ASSERT_EQ(got.exitCode, kGoOn);
  EXPECT_EQ(got.given, (std::vector<std::string_view>{"r", "log", "st"}));
  EXPECT_TRUE(got.Given("log"));
  // cfg still holds its default path in the flags, but that does not make it given.
  EXPECT_FALSE(got.Given("cfg"));
}

// Flags come in alphabetical order, and each description sits on its own line after four spaces
// and a tab. String defaults are quoted, the boolean's is not, and -peers, -r and -samples show
// none.
TEST(UsageTextTest, MatchesOperatorLayout) {
  EXPECT_EQ(UsageText("fathom"),
            "Usage of fathom:\n"
            "  -cfg string\n"
            "    \tYAML configuration file. (default \"/etc/ov-agent/checks.d/fathom.yaml\")\n"
            "  -f string\n"
            "    \tBPF filter for pcap (default \"tcp\")\n"
            "  -format string\n"
            "    \tOutput of -r: table, json (one object per line) or csv. (default \"table\")\n"
            "  -log string\n"
            "    \tDestination log file. (default \"/var/log/orvane/fathom.log\")\n"
            "  -peers string\n"
            "    \tWhitelisted peers of -r: IPv4 or IPv6 addresses, comma-separated.\n"
            "  -r value\n"
            "    \tCapture file to analyse (repeatable): prints each flow's and peer's RTT figures and exits.\n"
            "  -samples string\n"
            "    \tWith -r: CSV file to write every RTT sample to.\n"
            "  -st\n"
            "    \tSoften RTTM (default true)\n");
}

}  // namespace
}  // namespace fathom::cmd
