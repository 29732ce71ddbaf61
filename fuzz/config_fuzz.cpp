// Feeds arbitrary bytes to the configuration parser as the file's contents.
//
// Invariants (abort on violation), besides the sanitizers' checks and "no exception
// escapes" (one would end the fuzzer):
//   - a fault always has a message;
//   - a decoding fault leaves the record exactly as it was before the call (the parse
//     starts from a record already holding values);
//   - success means at least one instance, every instance names an interface, and a
//     capture-file instance names its file;
//   - parsing the same bytes again gives the same record and the same message.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace {

using fathom::config::Config;
using fathom::config::FathomConfig;

// Messages of the checks that run after decoding; they keep the decoded values.
constexpr std::string_view kValidationFaults[] = {
    "No sniffing interfaces specified.",
    "Error parsing configuration - empty iface field.",
    "Error parsing configuration - empty pcap field for file interface.",
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config invariant broken: %s\n", what);
    std::abort();
  }
}

FathomConfig prefilled() {
  FathomConfig c;
  c.InitConf.Snaplen = 4242;
  c.InitConf.StatsdIP = "prefilled";
  c.Configs.push_back(Config{.Interface = "prefilled0", .Ips = {"192.0.2.1"}});
  return c;
}

bool isValidationFault(std::string_view message) {
  for (std::string_view m : kValidationFaults) {
    if (m == message) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FathomConfig c = prefilled();
  const fathom::Error err = c.Parse(bytes);
  if (err) {
    check(!err.Message().empty(), "fault without a message");
    if (!isValidationFault(err.Message())) check(c == prefilled(), "decoding fault changed the record");
  } else {
    check(!c.Configs.empty(), "success without an instance");
    for (const Config& inst : c.Configs) {
      check(!inst.Interface.empty(), "success with an empty interface");
      check(inst.Interface != fathom::config::kFileInterface || !inst.Pcap.empty(), "file instance without pcap");
    }
  }

  FathomConfig again = prefilled();
  const fathom::Error err2 = again.Parse(bytes);
  check(again == c, "second parse gave another record");
  check(err2.Message() == err.Message(), "second parse gave another message");
  return 0;
}
