// Command-line flags of the fathom daemon. Operators and their scripts already use
// Go-style flags (`-cfg value`, one or two dashes, parsing stops at the first
// non-flag), so the parser keeps exactly those habits, fault messages included.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fathom::cmd {

// The process-wide settings read once at start. Plain value: filled by ParseFlags
// on the main task before any other task exists, read-only afterwards.
struct Flags {
  std::string cfg = "/etc/ov-agent/checks.d/fathom.yaml";  // -cfg
  std::string logfile = "/var/log/orvane/fathom.log";      // -log
  std::string filter = "tcp";                              // -f
  // Accepted and stored, but start-up builds every sniffer with softening off.
  bool soften = true;  // -st
  // The analysis mode: capture files to analyse (each -r adds one), the whitelisted
  // peers, the output format and where every sample is written (empty: nowhere).
  std::vector<std::string> reads{};  // -r, repeatable
  std::string peers{};               // -peers
  std::string format = "table";      // -format
  std::string samples{};             // -samples

  bool operator==(const Flags&) const = default;
};

// Exit code for any command-line fault and for an explicit request for help.
inline constexpr int kUsageExitCode = 2;

// Outcome of ParseFlags. Plain value, no shared state.
struct FlagParseResult {
  Flags flags;
  int exitCode = -1;    // -1: go on; otherwise print `message` to stderr and exit with it
  std::string message;  // fault line + usage text, or usage text alone for -h/-help
  // The flags the command line named, each once, in the order first given: a default
  // and an explicit value that equals it are told apart (-cfg, -log).
  std::vector<std::string_view> given{};

  bool Given(std::string_view name) const { return std::ranges::find(given, name) != given.end(); }
};

// Parses `args` (the arguments after the program name). Stops at the first
// non-flag or right after `--`; what follows is ignored. Never throws for bad input.
// Pure function: safe to call from any thread.
FlagParseResult ParseFlags(std::span<const std::string_view> args, std::string_view program);

// The usage text shown on a fault or on -h: every flag, sorted by name, with its
// type, help text and default. `program` names the binary in the header line.
std::string UsageText(std::string_view program);

}  // namespace fathom::cmd
