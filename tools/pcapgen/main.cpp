// fathom-pcapgen: writes a synthetic capture of TCP conversations with known RTTs, and
// optionally the truth a measurement of it must reproduce. See usage() below.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "pcapgen/conversation.hpp"

namespace {

namespace pg = fathom::pcapgen;

// Turns command-line flags into generator options, writes the capture, then writes the CSV files
// that were asked for. The main loop splits each flag from its value and passes both to one
// dispatcher, which stores the result in a single Args, so a flag that isn't given keeps the
// default from GenOptions. Generation starts only after every flag has parsed and the options as a
// whole have been validated. Both CSV files are made from the flow list the generator returns, so
// they come after it. A bad command line exits with 2, a failure to generate or write with 1.
constexpr int kOk = 0;
constexpr int kIOFailure = 1;
constexpr int kUsage = 2;
constexpr double kNsPerSecond = 1e9;

// Printed to stdout for --help and to stderr after a usage error. The defaults quoted here are
// typed by hand from GenOptions, so a default changed there has to be changed here too.
constexpr std::string_view kUsageText =
    "usage: fathom-pcapgen --out FILE [--truth FILE] [--samples-csv FILE] --flows N --packets N\n"
    "         [--seed N] [--snaplen N] [--rtt-us MIN[:MAX]] [--rtt-dist DIST]... [--bulk-ratio F]\n"
    "         [--vlan-ratio F] [--ipv6-ratio F] [--delack F] [--loss F] [--dupacks F] [--mss N] [--local-net CIDR]\n"
    "         [--remote-net CIDR] [--remote-hosts N] [--start-ns N] [--flow-packets N]\n"
    "\n"
    "  --out FILE         pcap file to write (nanosecond time stamps, Ethernet)\n"
    "  --truth FILE       CSV, one line per connection: LOCALIP:PORT-REMOTEIP:PORT,rtt_ns,expected_samples\n"
    "                     ([LOCALIP]:PORT-[REMOTEIP]:PORT over IPv6, addresses as inet_ntop writes them)\n"
    "                     (rtt_ns: with a distribution other than fixed, the handshake's)\n"
    "  --samples-csv FILE CSV, one line per sample a timestamp-echo matcher takes:\n"
    "                     LOCALIP:PORT-REMOTEIP:PORT,rtt_ns; connections in --truth order,\n"
    "                     each one's samples in capture order\n"
    "  --flows N          connections open at the same time\n"
    "  --packets N        frames to write\n"
    "  --seed N           same seed and options, same output (default 1)\n"
    "  --snaplen N        bytes kept per frame (default 96: headers only; 65535: whole frames)\n"
    "  --rtt-us MIN[:MAX] RTT of each connection in microseconds, uniform in [MIN, MAX] (default 10000)\n"
    "  --rtt-dist DIST    where RTTs come from (default fixed); given several times, the remote\n"
    "                     network's k-th host (k from 0) takes the (k mod count)-th. DIST is one of\n"
    "                       fixed                         one RTT per connection, from --rtt-us\n"
    "                       lognormal:MEDIAN_US,SIGMA     median and sigma of ln(RTT)\n"
    "                       bimodal:US1,US2,SHARE2[,SIGMA]  clusters around US1 and US2, a share\n"
    "                                                     SHARE2 of draws from the second, each\n"
    "                                                     cluster's sigma of ln(RTT) (default 0.05)\n"
    "                     Other than fixed, the RTT is drawn anew for every request/response\n"
    "                     exchange and every bulk window, clamped to 1 us..60 s; a reply that\n"
    "                     would overtake the peer's previous frame waits for it, and its samples\n"
    "                     are the times actually taken. Works with --delack, --loss and --dupacks.\n"
    "  --bulk-ratio F     share of connections streaming bulk data instead of requests (default 0)\n"
    "  --vlan-ratio F     share of connections with an 802.1Q tag (default 0)\n"
    "  --ipv6-ratio F     share of connections carried over IPv6 (default 0; --ipv6 F is the same).\n"
    "                     Their addresses are made of the IPv4 ones they would have had: the\n"
    "                     local host's is fd00:0:0:a:0:0 followed by the 4 IPv4 bytes (10.0.0.1:\n"
    "                     fd00::a:0:0:a00:1), a peer's fd00:0:0:c6:0:0 followed by them\n"
    "                     (198.18.0.5: fd00::c6:0:0:c612:5); Ethernet type 0x86dd, hop limit 64,\n"
    "                     no extension headers. Everything else about a connection is unchanged.\n"
    "  --delack F         chance that the peer holds its ACK for a second segment (default 0)\n"
    "  --loss F           chance that a data segment is lost and retransmitted (default 0)\n"
    "  --dupacks F        chance that the peer repeats an acknowledgement (default 0)\n"
    "  --mss N            bytes of payload per full segment (default 1448)\n"
    "  --local-net CIDR   addresses of the capturing host (default 10.0.0.0/8)\n"
    "  --remote-net CIDR  addresses of the peers (default 198.18.0.0/15)\n"
    "  --remote-hosts N   connections go to the first N hosts of --remote-net in turn instead of\n"
    "                     to random ones (default 0: random); with a /32 --local-net, N peers\n"
    "  --start-ns N       capture time of the first frame, ns since the epoch (default 1.7e18)\n"
    "  --flow-packets N   frames per connection before it closes and another opens\n"
    "                     (default packets / flows)\n";

// Succeeds only when the whole text is one number that fits T: "10k" stops at the k and fails, and
// "-1" fails for an unsigned T. When trailing characters cause the failure, out has already been
// overwritten (10 for "10k"), so callers must not use it after false. Whether the number makes
// sense for its option is left to Validate.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && ptr == end && !text.empty();
}

// "500" sets both ends to 500; "10000:20000" sets the minimum to 10000 and the maximum to 20000.
// The order of the two is not checked here.
bool parseRtt(std::string_view text, pg::GenOptions& o) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (!parseNumber(text, o.rttMinUs)) return false;
    // Without this the maximum would keep its default of 10000, and "500" would mean a range of
    // 500 to 10000.
    o.rttMaxUs = o.rttMinUs;
    return true;
  }
  // The split is at the first colon, so "1:2:3" leaves "2:3" for the maximum, which does not
  // parse. An empty side, as in "10:", fails as well.
  return parseNumber(text.substr(0, colon), o.rttMinUs) && parseNumber(text.substr(colon + 1), o.rttMaxUs);
}

bool parseNet(std::string_view text, pg::Ipv4Network& out) {
  const std::optional<pg::Ipv4Network> n = pg::ParseIpv4Network(text);
  // Assigned only on success, so a malformed network leaves the earlier value in place.
  if (n) out = *n;
  return n.has_value();
}

struct Args {
  pg::GenOptions opts;
  std::string out;
  std::string truth;
  std::string samples;
  // GenOptions has usable defaults for flows and packets, so their values can't show whether the
  // flag was given; these two record it.
  bool haveFlows = false;
  bool havePackets = false;
};

// Applies one flag; false when the value does not parse, with why in problem where
// there is more to say than that.
bool apply(std::string_view name, std::string_view value, Args& a, bool& known, std::string& problem) {
  // Assumed known until every comparison below has failed, so a false return with known still true
  // means a bad value.
  known = true;
  pg::GenOptions& o = a.opts;
  if (name == "rtt-dist") {
    fathom::Result<pg::RttDist> d = pg::ParseRttDist(value);
    if (!d) {
      problem = d.Err().Message();
      return false;
    }
    // Repeated --rtt-dist flags add up in the order given, which fixes the host each one applies
    // to; for the other flags the last value wins.
    o.rttDists.push_back(std::move(d).Value());
    return true;
  }
  if (name == "out") {
    a.out = value;
    return !value.empty();
  }
  if (name == "truth") {
    a.truth = value;
    return !value.empty();
  }
  if (name == "samples-csv") {
    a.samples = value;
    // Has to be set before the capture is generated, because WriteSamplesCsv needs the samples
    // kept during generation. Without this flag their memory is not spent.
    o.keepSamples = true;
    return !value.empty();
  }
  // The single = is intended: it records whether the value parsed and returns the same result.
  if (name == "flows") return a.haveFlows = parseNumber(value, o.flows);
  if (name == "packets") return a.havePackets = parseNumber(value, o.packets);
  if (name == "seed") return parseNumber(value, o.seed);
  if (name == "snaplen") return parseNumber(value, o.snaplen);
  if (name == "rtt-us") return parseRtt(value, o);
  if (name == "bulk-ratio") return parseNumber(value, o.bulkRatio);
  if (name == "vlan-ratio") return parseNumber(value, o.vlanRatio);
  if (name == "ipv6-ratio" || name == "ipv6") return parseNumber(value, o.ipv6Ratio);
  if (name == "delack") return parseNumber(value, o.delayedAck);
  if (name == "loss") return parseNumber(value, o.loss);
  if (name == "dupacks") return parseNumber(value, o.dupAck);
  if (name == "mss") return parseNumber(value, o.mss);
  if (name == "local-net") return parseNet(value, o.localNet);
  if (name == "remote-net") return parseNet(value, o.remoteNet);
  if (name == "remote-hosts") return parseNumber(value, o.remoteHosts);
  if (name == "start-ns") return parseNumber(value, o.startNs);
  if (name == "flow-packets") return parseNumber(value, o.flowPackets);
  known = false;
  return false;
}

int usageError(std::string_view message) {
  fmt::print(stderr, "fathom-pcapgen: {}\n{}", message, kUsageText);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsageText);
      return kOk;
    }
    if (!arg.starts_with("--")) return usageError(fmt::format("unexpected argument \"{}\"", arg));
    arg.remove_prefix(2);
    std::string_view value;
    // Split at the first =, so a value may itself contain one. "--out=" yields an empty value and
    // does not fall through to the next argument.
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      // Taken before arg is cut down to the name, since the value is a part of arg.
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      // Consumes the next argument whatever it looks like, so "--start-ns -5" works and a value
      // may even begin with "--".
      value = argv[++i];
    } else {
      return usageError(fmt::format("--{} needs a value", arg));
    }
    bool known = false;
    std::string problem;
    if (!apply(arg, value, a, known, problem)) {
      // Tested first, because apply also returns false for a name it doesn't know.
      if (!known) return usageError(fmt::format("unknown flag --{}", arg));
      if (!problem.empty()) return usageError(fmt::format("bad value \"{}\" for --{}: {}", value, arg, problem));
      return usageError(fmt::format("bad value \"{}\" for --{}", value, arg));
    }
  }
  // Checked after the loop, so flags may come in any order.
  if (a.out.empty() || !a.haveFlows || !a.havePackets) return usageError("--out, --flows and --packets are required");
  if (fathom::Error e = pg::Validate(a.opts)) return usageError(e.Message());

  const pg::GenResult r = pg::GenerateCapture(a.opts, a.out);
  // Returning here means no CSV is written for a capture that was not completed.
  if (r.error) {
    fmt::print(stderr, "fathom-pcapgen: {}\n", r.error);
    return kIOFailure;
  }
  if (!a.truth.empty()) {
    if (fathom::Error e = pg::WriteTruthCsv(r.flows, a.truth)) {
      fmt::print(stderr, "fathom-pcapgen: {}\n", e);
      return kIOFailure;
    }
  }
  if (!a.samples.empty()) {
    if (fathom::Error e = pg::WriteSamplesCsv(r.flows, a.samples)) {
      fmt::print(stderr, "fathom-pcapgen: {}\n", e);
      return kIOFailure;
    }
  }
  // The subtraction is done on integers before converting: near 1.7e18 neighbouring doubles are
  // 256 ns apart, so converting each time first would lose precision. A span of 2500000000 ns
  // gives 2.5 s.
  const double seconds = r.packets == 0 ? 0.0 : static_cast<double>(r.lastNs - r.firstNs) / kNsPerSecond;
  // The flow count covers every connection that has a frame, so it can exceed --flows when closed
  // connections were replaced.
  fmt::print("fathom-pcapgen: wrote {} packets of {} flows, {:.3f} s of capture time, to {}\n", r.packets,
             r.flows.size(), seconds, a.out);
  return kOk;
}
