// fathom's entry point. Today it reads the command line and the configuration file
// and reports what it would monitor; capture, reporting and logging are wired in as
// they land.
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/fathom/flags.hpp"
#include "config/config.hpp"

namespace {

constexpr int kExitFailure = 1;

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string_view program = argc > 0 ? argv[0] : "fathom";
  auto parsed = fathom::cmd::ParseFlags(args, program);
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitCode;
  }

  std::string bytes;
  if (!readFile(parsed.flags.cfg, bytes)) {
    fmt::print(stderr, "Unable to read configuration file \"{}\"\n", parsed.flags.cfg);
    return kExitFailure;
  }
  fathom::config::FathomConfig cfg;
  if (auto err = cfg.Parse(bytes)) {
    fmt::print(stderr, "Error parsing configuration file: {} \n", err);
    return kExitFailure;
  }
  for (const auto& inst : cfg.Configs) {
    fmt::print("instance {}{}: ips {} hosts {} tags {} filter \"{}\"\n", inst.Interface,
               inst.Interface == fathom::config::kFileInterface ? " (" + inst.Pcap + ")" : std::string(),
               fmt::join(inst.Ips, ","), fmt::join(inst.Hosts, ","), fmt::join(inst.Tags, ","),
               parsed.flags.filter);
  }
  return 0;
}
