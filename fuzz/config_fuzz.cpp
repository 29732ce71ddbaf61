// Feeds arbitrary bytes to the configuration parser as the file's contents.
//
// Invariants (abort on violation), besides the sanitizers' checks and "no exception
// escapes" (one would end the fuzzer):
//   - a fault always has a message;
//   - a decoding fault leaves the record exactly as it was before the call (the parse
//     starts from a record already holding values);
//   - success means at least one instance, every instance names an interface, and a
//     capture-file instance names its file; every number is within its key's range, the
//     log level is empty or a level word, and no tag or interface holds a byte the
//     metrics line format reserves ('|', ',', '#', a control character);
//   - parsing the same bytes again gives the same record and the same message;
//   - a decoded record (valid or not), written back as YAML with every field under its
//     key (numbers and booleans plain, texts double-quoted), parses to the same record
//     and the same message: every key reaches its own field, and each field takes the
//     form the writer gives it (a port of 0, which only an absent key gives, is left
//     out). Records with a byte above 0x7F in a text are not
//     written back: the YAML writer turns invalid UTF-8 into U+FFFD, which would be a
//     difference of the writer, not of the parser.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "config/config.hpp"
#include "logging/logger.hpp"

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

void emitTexts(YAML::Emitter& out, const std::vector<std::string>& texts) {
  out << YAML::BeginSeq;
  for (const auto& t : texts) out << YAML::DoubleQuoted << t;
  out << YAML::EndSeq;
}

// The record as a configuration file.
std::string emit(const FathomConfig& c) {
  YAML::Emitter out;
  const auto& i = c.InitConf;
  out << YAML::BeginMap << YAML::Key << "init_config" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "snaplen" << YAML::Value << i.Snaplen;
  out << YAML::Key << "idle_ttl" << YAML::Value << i.IdleTTL;
  out << YAML::Key << "expired_ttl" << YAML::Value << i.ExpTTL;
  out << YAML::Key << "statsd_ip" << YAML::Value << YAML::DoubleQuoted << i.StatsdIP;
  // A port of 0 can only come from an absent key (a written 0 is refused): left out.
  if (i.StatsdPort != 0) out << YAML::Key << "statsd_port" << YAML::Value << i.StatsdPort;
  out << YAML::Key << "log_to_file" << YAML::Value << i.LogToFile;
  out << YAML::Key << "log_level" << YAML::Value << YAML::DoubleQuoted << i.LogLevel;
  out << YAML::Key << "capture_buffer_mb" << YAML::Value << i.CaptureBufferMB;
  out << YAML::Key << "per_flow_gauges" << YAML::Value << i.PerFlowGauges;
  out << YAML::Key << "distribution_samples" << YAML::Value << i.DistributionSamples;
  out << YAML::Key << "max_flows" << YAML::Value << i.MaxFlows;
  out << YAML::Key << "prometheus_listen" << YAML::Value << YAML::DoubleQuoted << i.PrometheusListen;
  // 0 is the value of an absent key (a written 0 is refused): left out.
  if (i.ReportInterval != 0) out << YAML::Key << "report_interval" << YAML::Value << i.ReportInterval;
  out << YAML::EndMap << YAML::Key << "instances" << YAML::Value << YAML::BeginSeq;
  for (const Config& inst : c.Configs) {
    out << YAML::BeginMap;
    out << YAML::Key << "interface" << YAML::Value << YAML::DoubleQuoted << inst.Interface;
    out << YAML::Key << "pcap" << YAML::Value << YAML::DoubleQuoted << inst.Pcap;
    out << YAML::Key << "sample" << YAML::Value << inst.Sample;
    out << YAML::Key << "sample_duration" << YAML::Value << inst.SampleDuration;
    out << YAML::Key << "sample_interval" << YAML::Value << inst.SampleInterval;
    out << YAML::Key << "ips" << YAML::Value;
    emitTexts(out, inst.Ips);
    out << YAML::Key << "hosts" << YAML::Value;
    emitTexts(out, inst.Hosts);
    out << YAML::Key << "tags" << YAML::Value;
    emitTexts(out, inst.Tags);
    out << YAML::Key << "workers" << YAML::Value << inst.Workers;
    out << YAML::Key << "cpus" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (int64_t cpu : inst.Cpus) out << cpu;
    out << YAML::EndSeq;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  check(out.good(), "the record cannot be written as YAML");
  return std::string(out.c_str(), out.size());
}

bool allAscii(const std::string& t) {
  for (unsigned char ch : t) {
    if (ch >= 0x80) return false;
  }
  return true;
}

bool textsAscii(const FathomConfig& c) {
  bool ok = allAscii(c.InitConf.StatsdIP) && allAscii(c.InitConf.LogLevel) && allAscii(c.InitConf.PrometheusListen);
  for (const Config& inst : c.Configs) {
    ok = ok && allAscii(inst.Interface) && allAscii(inst.Pcap);
    for (const auto* list : {&inst.Ips, &inst.Hosts, &inst.Tags}) {
      for (const auto& t : *list) ok = ok && allAscii(t);
    }
  }
  return ok;
}

bool tagSafe(const std::string& t) {
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '|' || c == ',' || c == '#' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// The ranges hold for every value a successful parse (or a validation fault, which
// keeps the decoded values) gives; 0 is the value of an absent key.
void checkRanges(const FathomConfig& c) {
  const auto& i = c.InitConf;
  check(i.Snaplen >= 0 && i.IdleTTL >= 0 && i.CaptureBufferMB >= 0 && i.DistributionSamples >= 0,
        "a negative size, TTL or count was accepted");
  check(i.MaxFlows >= 1, "max_flows below 1 was accepted");
  check(i.ReportInterval >= 0, "a negative report_interval was accepted");
  check(i.PrometheusListen.empty() || fathom::config::ParseListenAddress(i.PrometheusListen).has_value(),
        "a prometheus_listen that is no address and port was accepted");
  check(i.StatsdPort == 0 || (i.StatsdPort >= 1 && i.StatsdPort <= 65535), "a port out of range was accepted");
  check(i.LogLevel.empty() || fathom::log::ParseLevel(i.LogLevel).has_value(), "an unknown log level was accepted");
  for (const Config& inst : c.Configs) {
    check(inst.SampleDuration >= 0 && inst.SampleInterval >= 0, "a negative sampling time was accepted");
    check(tagSafe(inst.Interface), "an interface with a reserved byte was accepted");
    check(inst.Workers >= 1 && inst.Workers <= fathom::config::kMaxWorkers, "a worker count out of range was accepted");
    for (int64_t cpu : inst.Cpus) check(cpu >= 0 && cpu <= 1023, "a CPU number out of range was accepted");
    for (const auto& t : inst.Tags) check(tagSafe(t), "a tag with a reserved byte was accepted");
  }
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
    if (!isValidationFault(err.Message())) {
      check(c == prefilled(), "decoding fault changed the record");
    } else {
      checkRanges(c);
    }
  } else {
    checkRanges(c);
    check(!c.Configs.empty(), "success without an instance");
    for (const Config& inst : c.Configs) {
      check(!inst.Interface.empty(), "success with an empty interface");
      check(inst.Interface != fathom::config::kFileInterface || !inst.Pcap.empty(), "file instance without pcap");
    }
  }

  if ((!err || isValidationFault(err.Message())) && textsAscii(c)) {
    const std::string written = emit(c);
    FathomConfig back = prefilled();
    const fathom::Error backErr = back.Parse(written);
    if (!(back == c) || backErr.Message() != err.Message()) {
      std::fprintf(stderr, "written back:\n%s\nfault: %s\n", written.c_str(), std::string(backErr.Message()).c_str());
      check(false, "the record written back parses differently");
    }
  }

  FathomConfig again = prefilled();
  const fathom::Error err2 = again.Parse(bytes);
  check(again == c, "second parse gave another record");
  check(err2.Message() == err.Message(), "second parse gave another message");
  return 0;
}
