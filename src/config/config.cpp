#include "config/config.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <yaml-cpp/yaml.h>

namespace fathom::config {
namespace {

constexpr const char* kNoInstances = "No sniffing interfaces specified.";
constexpr const char* kEmptyIface = "Error parsing configuration - empty iface field.";
constexpr const char* kEmptyPcap =
    "Error parsing configuration - empty pcap field for file interface.";
constexpr const char* kNegativeDistributionSamples =
    "Error parsing configuration - distribution_samples must be 0 or more.";
constexpr const char* kNoMaxFlows = "Error parsing configuration - max_flows must be 1 or more.";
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
Error decodeValue(const YAML::Node& node, std::vector<std::string>& into) {
  using List = std::vector<std::string>;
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

// Binds a key to a field of a record; the field's type picks its decoder.
template <typename Record>
struct FieldRule {
  std::string_view key;
  std::variant<int64_t Record::*, bool Record::*, std::string Record::*,
               std::vector<std::string> Record::*>
      field;
};

constexpr FieldRule<InitConfig> kInitConfigRules[] = {
    {"snaplen", &InitConfig::Snaplen},       {"idle_ttl", &InitConfig::IdleTTL},
    {"expired_ttl", &InitConfig::ExpTTL},    {"statsd_ip", &InitConfig::StatsdIP},
    {"statsd_port", &InitConfig::StatsdPort}, {"log_to_file", &InitConfig::LogToFile},
    {"log_level", &InitConfig::LogLevel},    {"capture_buffer_mb", &InitConfig::CaptureBufferMB},
    {"per_flow_gauges", &InitConfig::PerFlowGauges}, {"distribution_samples", &InitConfig::DistributionSamples},
    {"max_flows", &InitConfig::MaxFlows},
    {"user", &InitConfig::User},
};

constexpr FieldRule<Config> kInstanceRules[] = {
    {"interface", &Config::Interface},
    {"pcap", &Config::Pcap},
    {"sample", &Config::Sample},
    {"sample_duration", &Config::SampleDuration},
    {"sample_interval", &Config::SampleInterval},
    {"ips", &Config::Ips},
    {"hosts", &Config::Hosts},
    {"tags", &Config::Tags},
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
          [&](auto field) { return decodeValue(entry.second, into.*field); }, rule.field);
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
    const YAML::Node root = YAML::Load(std::string(bytes));
    return decodeDocument(root, into);
  } catch (const std::exception& e) {  // YAML::ParserException and kin, bad_alloc
    return Error(std::string(e.what()));
  } catch (...) {
    return Error::Static(kUnknownDecodeFault);
  }
}

Error validate(const FathomConfig& config) {
  if (config.Configs.empty()) return Error::Static(kNoInstances);
  if (config.InitConf.DistributionSamples < 0) return Error::Static(kNegativeDistributionSamples);
  if (config.InitConf.MaxFlows < 1) return Error::Static(kNoMaxFlows);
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

Error FathomConfig::Parse(std::string_view bytes) {
  FathomConfig decoded;
  if (Error err = decodeBytes(bytes, decoded)) return err;
  *this = std::move(decoded);
  return validate(*this);
}

}  // namespace fathom::config
