// Feeds arbitrary argument vectors to the daemon's flag parser: the input is split on
// NUL bytes into the arguments after the program name.
//
// Invariants (abort on violation), besides "no exception escapes":
//   - the result either goes on (exit code -1, no message) or asks to exit with the
//     usage exit code and a message that ends with the usage text;
//   - when it goes on, the flags it produced, written back as "-name=value"
//     arguments, parse to the same flags (each value survives whatever bytes it holds).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/fathom/flags.hpp"

namespace {

constexpr std::string_view kProgram = "fathom";
constexpr int kGoOn = -1;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "flag parser invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (size == 0) args.clear();

  const fathom::cmd::FlagParseResult r = fathom::cmd::ParseFlags(args, kProgram);
  if (r.exitCode == kGoOn) {
    check(r.message.empty(), "message without an exit");
    std::vector<std::string> written = {"-cfg=" + r.flags.cfg,         "--log=" + r.flags.logfile,
                                        "-f=" + r.flags.filter,        r.flags.soften ? "-st" : "-st=false",
                                        "-peers=" + r.flags.peers,     "-format=" + r.flags.format,
                                        "-samples=" + r.flags.samples};
    for (const std::string& file : r.flags.reads) written.push_back("-r=" + file);
    const std::vector<std::string_view> again(written.begin(), written.end());
    const fathom::cmd::FlagParseResult back = fathom::cmd::ParseFlags(again, kProgram);
    check(back.exitCode == kGoOn && back.flags == r.flags, "flags written back parse differently");
  } else {
    check(r.exitCode == fathom::cmd::kUsageExitCode, "exit code other than the usage code");
    check(r.message.ends_with(fathom::cmd::UsageText(kProgram)), "exit without the usage text");
  }
  return 0;
}
