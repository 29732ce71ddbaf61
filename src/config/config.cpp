#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/fd.hpp"
#include "logging/logger.hpp"
#include "logging/text.hpp"

namespace fathom::config {
namespace {

constexpr const char* kNoInstances = "No sniffing interfaces specified.";
constexpr const char* kEmptyIface = "Error parsing configuration - empty iface field.";
constexpr const char* kEmptyPcap =
    "Error parsing configuration - empty pcap field for file interface.";
constexpr const char* kFaultPrefix = "Error parsing configuration - ";
constexpr const char* kTooLarge = "larger than 1048576 bytes (1 MiB)";
static_assert(kMaxConfigBytes == 1048576, "kTooLarge names the limit");
// The level words the logger takes (logging/logger.hpp), as operators should read them.
constexpr const char* kLevelWords =
    "trace, debug, info, warning (warn), error (err), critical (crit), in any letter case";
// A value shown in a message: at most this many bytes of it, quoted and escaped.
constexpr std::size_t kShownBytes = 64;
constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;
// Only reached if something other than yaml-cpp's own exceptions escapes the reader.
constexpr const char* kUnknownDecodeFault = "yaml-cpp: unknown decoding failure";

constexpr std::string_view kInitConfigKey = "init_config";
constexpr std::string_view kInstancesKey = "instances";

// yaml-cpp gives an untagged plain scalar the non-specific tag "?" and a quoted or
// block scalar "!". Numbers and booleans must be plain: "96" in quotes is text.
constexpr std::string_view kPlainScalarTag = "?";

// A type fault carries yaml-cpp's own wording and the position of the offending node,
// exactly as the reader would have thrown it from `as<T>()`.
template <typename T>
Error badConversion(const YAML::Node& node) {
  return Error(std::string(YAML::TypedBadConversion<T>(node.Mark()).what()));
}

// Missing keys and nulls (`~`, `null`, nothing) both leave the zero value.
bool isAbsent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// Integers and booleans: a plain scalar that yaml-cpp converts. Decoded into a
// temporary so a rejected value leaves the field untouched.
template <typename T>
Error decodePlain(const YAML::Node& node, T& into) {
  if (isAbsent(node)) return {};
  T value{};
  if (!node.IsScalar() || node.Tag() != kPlainScalarTag ||
      !YAML::convert<T>::decode(node, value)) {
    return badConversion<T>(node);
  }
  into = value;
  return {};
}

Error decodeValue(const YAML::Node& node, int64_t& into) { return decodePlain(node, into); }
Error decodeValue(const YAML::Node& node, bool& into) { return decodePlain(node, into); }

// Text takes any scalar: a plain number such as 8080 becomes the text "8080".
Error decodeValue(const YAML::Node& node, std::string& into) {
  if (isAbsent(node)) return {};
  if (!node.IsScalar()) return badConversion<std::string>(node);
  into = node.Scalar();
  return {};
}

// A null element is an empty text, the same zero-value rule as a null field.
template <typename T>
Error decodeList(const YAML::Node& node, std::vector<T>& into) {
  using List = std::vector<T>;
  if (isAbsent(node)) return {};
  if (!node.IsSequence()) return badConversion<List>(node);
  List list;
  list.reserve(node.size());
  for (const YAML::Node& element : node) {
    if (Error err = decodeValue(element, list.emplace_back())) return err;
  }
  into = std::move(list);
  return {};
}

Error decodeValue(const YAML::Node& node, std::vector<std::string>& into) { return decodeList(node, into); }
Error decodeValue(const YAML::Node& node, std::vector<int64_t>& into) { return decodeList(node, into); }

std::string shown(std::string_view value) {
  std::string text = log::quoted(value.substr(0, kShownBytes));
  if (value.size() > kShownBytes) text += "...";
  return text;
}

// The first byte of a tag that the metrics line format reserves, if any: '|' ends a
// field, ',' separates tags, '#' opens the tag field, and a control character (LF ends
// a line; NUL included) has no place in a tag.
std::optional<char> reservedTagByte(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '|' || c == ',' || c == '#' || u < 0x20 || u == 0x7F) return c;
  }
  return std::nullopt;
}

std::string shownByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\n') return "'\\n'";
  if (c == '\t') return "'\\t'";
  if (u < 0x20 || u == 0x7F) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

Error reservedTagFault(std::string_view what, std::string_view text, char c) {
  return Errorf("{}{} {} holds {}; tags may not hold '|', ',', '#' or control characters.", kFaultPrefix, what,
                shown(text), shownByte(c));
}

// What a field's values must satisfy besides their type; checked as each is decoded,
// so the first fault reported is the earliest in the file and the record stays as it
// was.
enum class Check { None, NonNegative, Positive, Port, LogLevel, Tags, Interface, Workers, Cpus, Listen };

Error checkValue(Check check, std::string_view key, int64_t value) {
  switch (check) {
    case Check::NonNegative:
      if (value < 0) return Errorf("{}{} must be 0 or more, not {}.", kFaultPrefix, key, value);
      break;
    case Check::Positive:
      if (value < 1) return Errorf("{}{} must be 1 or more, not {}.", kFaultPrefix, key, value);
      break;
    case Check::Workers:
      if (value < 1 || value > kMaxWorkers) {
        return Errorf("{}{} must be between 1 and {}, not {}.", kFaultPrefix, key, kMaxWorkers, value);
      }
      break;
    case Check::Port:
      if (value < kMinPort || value > kMaxPort) {
        return Errorf("{}{} must be between {} and {}, not {}.", kFaultPrefix, key, kMinPort, kMaxPort, value);
      }
      break;
    default:
      break;
  }
  return {};
}

Error checkValue(Check, std::string_view, bool) { return {}; }

Error checkValue(Check check, std::string_view key, const std::string& value) {
  if (check == Check::LogLevel && !value.empty() && !log::ParseLevel(value)) {
    return Errorf("{}{} {} is not a level; accepted: {}.", kFaultPrefix, key, shown(value), kLevelWords);
  }
  if (check == Check::Interface) {
    if (const auto c = reservedTagByte(value)) return reservedTagFault(key, value, *c);
  }
  if (check == Check::Listen && !value.empty() && !ParseListenAddress(value)) {
    return Errorf("{}{} {} is not an address and port; write A.B.C.D:PORT or [IPV6]:PORT, the port from {} to {}.",
                  kFaultPrefix, key, shown(value), kMinPort, kMaxPort);
  }
  return {};
}

// CPU numbers the scheduler's sets can hold (CPU_SETSIZE on Linux).
constexpr int64_t kMaxCpu = 1023;

Error checkValue(Check check, std::string_view key, const std::vector<int64_t>& values) {
  if (check != Check::Cpus) return {};
  for (int64_t cpu : values) {
    if (cpu < 0 || cpu > kMaxCpu) return Errorf("{}{} must hold CPU numbers from 0 to {}, not {}.", kFaultPrefix, key, kMaxCpu, cpu);
  }
  return {};
}

Error checkValue(Check check, std::string_view, const std::vector<std::string>& values) {
  if (check != Check::Tags) return {};
  for (const std::string& tag : values) {
    if (const auto c = reservedTagByte(tag)) return reservedTagFault("tag", tag, *c);
  }
  return {};
}

// Measures what the first document's aliases stand for, from the parser's events, before
// the document is built: each anchored node's size (its nodes and scalar bytes, aliases
// inside it counted in full) is kept by anchor, and every alias adds its node's size to
// the total. Past the budget it throws AliasBudgetExceeded at once. Sizes saturate, so
// aliases of aliases (each level multiplying the one below) cannot wrap them.
struct AliasBudgetExceeded {
  YAML::Mark mark;
};

class AliasBudget final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { finish(anchor, {1, 0}); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An alias of a collection still open (a cycle) counts as the one node it is.
    const Size size = anchor < anchors_.size() ? anchors_[anchor] : Size{1, 0};
    reached_.add(size);
    if (reached_.nodes > kMaxAliasNodes || reached_.bytes > kMaxAliasBytes) throw AliasBudgetExceeded{mark};
    finish(YAML::NullAnchor, size);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    finish(anchor, {1, value.size()});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({anchor, {1, 0}});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({anchor, {1, 0}});
  }
  void OnMapEnd() override { close(); }

 private:
  struct Size {
    uint64_t nodes = 0;
    uint64_t bytes = 0;
    void add(const Size& o) {
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      nodes = o.nodes > kMax - nodes ? kMax : nodes + o.nodes;
      bytes = o.bytes > kMax - bytes ? kMax : bytes + o.bytes;
    }
  };
  struct Open {
    YAML::anchor_t anchor;
    Size size;
  };

  void close() {
    const Open done = open_.back();
    open_.pop_back();
    finish(done.anchor, done.size);
  }
  void finish(YAML::anchor_t anchor, const Size& size) {
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, Size{1, 0});
      anchors_[anchor] = size;
    }
    if (!open_.empty()) open_.back().size.add(size);
  }

  std::vector<Open> open_;
  std::vector<Size> anchors_;  // by anchor number; the parser numbers them from 1
  Size reached_;
};

Error aliasBudgetFault(const YAML::Mark& mark) {
  return Errorf(
      "{}YAML aliases at line {}, column {} reach more than {} bytes or {} nodes; write the values out instead.",
      kFaultPrefix, mark.line + 1, mark.column + 1, kMaxAliasBytes, kMaxAliasNodes);
}

// Runs the parser over the first document (the one YAML::Load builds) with the budget.
// Malformed YAML throws the parser's own exception, as YAML::Load would.
void checkAliases(std::string_view bytes) {
  // Every alias starts with '*'; a file without one has nothing to count.
  if (bytes.find('*') == std::string_view::npos) return;
  std::istringstream in{std::string(bytes)};
  YAML::Parser parser(in);
  AliasBudget budget;
  parser.HandleNextDocument(budget);
}

// Binds a key to a field of a record; the field's type picks its decoder.
template <typename Record>
struct FieldRule {
  std::string_view key;
  std::variant<int64_t Record::*, bool Record::*, std::string Record::*,
               std::vector<std::string> Record::*, std::vector<int64_t> Record::*>
      field;
  Check check = Check::None;
};

// expired_ttl takes any value: a negative one has always meant "no FIN expiry", as 0 does.
constexpr FieldRule<InitConfig> kInitConfigRules[] = {
    {"snaplen", &InitConfig::Snaplen, Check::NonNegative},
    {"idle_ttl", &InitConfig::IdleTTL, Check::NonNegative},
    {"expired_ttl", &InitConfig::ExpTTL},
    {"statsd_ip", &InitConfig::StatsdIP},
    {"statsd_port", &InitConfig::StatsdPort, Check::Port},
    {"log_to_file", &InitConfig::LogToFile},
    {"log_level", &InitConfig::LogLevel, Check::LogLevel},
    {"capture_buffer_mb", &InitConfig::CaptureBufferMB, Check::NonNegative},
    {"per_flow_gauges", &InitConfig::PerFlowGauges},
    {"distribution_samples", &InitConfig::DistributionSamples, Check::NonNegative},
    {"max_flows", &InitConfig::MaxFlows, Check::Positive},
    {"max_peers", &InitConfig::MaxPeers, Check::Positive},
    {"user", &InitConfig::User},
    {"prometheus_listen", &InitConfig::PrometheusListen, Check::Listen},
    {"report_interval", &InitConfig::ReportInterval, Check::Positive},
};

constexpr FieldRule<Config> kInstanceRules[] = {
    {"interface", &Config::Interface, Check::Interface},
    {"pcap", &Config::Pcap},
    {"sample", &Config::Sample},
    {"sample_duration", &Config::SampleDuration, Check::NonNegative},
    {"sample_interval", &Config::SampleInterval, Check::NonNegative},
    {"ips", &Config::Ips},
    {"hosts", &Config::Hosts},
    {"tags", &Config::Tags, Check::Tags},
    {"workers", &Config::Workers, Check::Workers},
    {"cpus", &Config::Cpus, Check::Cpus},
};

// Walks the mapping in file order, so the first fault reported is the earliest one in
// the file. Keys no rule names (and keys that are not scalars) are ignored.
template <typename Record, size_t N>
Error decodeRecord(const YAML::Node& node, const FieldRule<Record> (&rules)[N], Record& into) {
  if (isAbsent(node)) return {};
  if (!node.IsMap()) return badConversion<Record>(node);
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    for (const FieldRule<Record>& rule : rules) {
      if (rule.key != key) continue;
      Error err = std::visit(
          [&](auto field) {
            // Absent and null values keep the zero, which no check applies to.
            if (isAbsent(entry.second)) return Error{};
            if (Error fault = decodeValue(entry.second, into.*field)) return fault;
            return checkValue(rule.check, rule.key, into.*field);
          },
          rule.field);
      if (err) return err;
      break;
    }
  }
  return {};
}

Error decodeInstances(const YAML::Node& node, std::vector<Config>& into) {
  if (isAbsent(node)) return {};
  if (!node.IsSequence()) return badConversion<std::vector<Config>>(node);
  std::vector<Config> instances;
  instances.reserve(node.size());
  for (const YAML::Node& element : node) {
    if (Error err = decodeRecord(element, kInstanceRules, instances.emplace_back())) return err;
  }
  into = std::move(instances);
  return {};
}

Error decodeDocument(const YAML::Node& root, FathomConfig& into) {
  if (isAbsent(root)) return {};  // an empty document decodes to all zeros
  if (!root.IsMap()) return badConversion<FathomConfig>(root);
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    Error err;
    if (key == kInitConfigKey) {
      err = decodeRecord(entry.second, kInitConfigRules, into.InitConf);
    } else if (key == kInstancesKey) {
      err = decodeInstances(entry.second, into.Configs);
    }
    if (err) return err;
  }
  return {};
}

// yaml-cpp reports malformed input by throwing; that stops here.
Error decodeBytes(std::string_view bytes, FathomConfig& into) {
  try {
    checkAliases(bytes);
    const YAML::Node root = YAML::Load(std::string(bytes));
    return decodeDocument(root, into);
  } catch (const AliasBudgetExceeded& e) {
    return aliasBudgetFault(e.mark);
  } catch (const std::exception& e) {  // YAML::ParserException and kin, bad_alloc
    return Error(std::string(e.what()));
  } catch (...) {
    return Error::Static(kUnknownDecodeFault);
  }
}

Error validate(const FathomConfig& config) {
  if (config.Configs.empty()) return Error::Static(kNoInstances);
  // Both checks per instance before the next one: the earliest faulty instance decides.
  for (const Config& instance : config.Configs) {
    if (instance.Interface.empty()) return Error::Static(kEmptyIface);
    if (instance.Interface == kFileInterface && instance.Pcap.empty()) {
      return Error::Static(kEmptyPcap);
    }
  }
  return {};
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::optional<IPAddress> ip = IPAddress::Parse(host);
  // An IPv6 address only in brackets, an IPv4 one never: "::1:9465" reads two ways.
  if (!ip || ip->IsV6() != bracketed) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < kMinPort || n > kMaxPort) return std::nullopt;
  return ListenAddress{*ip, static_cast<uint16_t>(n)};
}

Error ReadConfigFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(std::strerror(errno));
  // One byte beyond the limit tells a file at the limit from a larger one.
  std::string bytes(kMaxConfigBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigBytes) return Error::Static(kTooLarge);
  bytes.resize(got);
  out = std::move(bytes);
  return {};
}

Error FathomConfig::Parse(std::string_view bytes) {
  FathomConfig decoded;
  if (Error err = decodeBytes(bytes, decoded)) return err;
  *this = std::move(decoded);
  return validate(*this);
}

}  // namespace fathom::config
