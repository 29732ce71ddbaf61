#include "cmd/fathom/flags.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace fathom::cmd {
namespace {

// kList: a text flag that may be given more than once, each value kept in order.
enum class FlagKind { kText, kBool, kList };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  std::string Flags::*text = nullptr;              // set for kText
  bool Flags::*boolean = nullptr;                  // set for kBool
  std::vector<std::string> Flags::*list = nullptr;  // set for kList
};

// Kept sorted by name: the usage text lists them in this order.
constexpr std::array kFlagDefs = {
    FlagDef{"cfg", FlagKind::kText, "YAML configuration file.", &Flags::cfg},
    FlagDef{"f", FlagKind::kText, "BPF filter for pcap", &Flags::filter},
    FlagDef{"format", FlagKind::kText, "Output of -r: table, json (one object per line) or csv.", &Flags::format},
    FlagDef{"log", FlagKind::kText, "Destination log file.", &Flags::logfile},
    FlagDef{"peers", FlagKind::kText, "Whitelisted peers of -r: IPv4 or IPv6 addresses, comma-separated.",
            &Flags::peers},
    FlagDef{"r", FlagKind::kList,
            "Capture file to analyse (repeatable): prints each flow's and peer's RTT figures and exits.", nullptr,
            nullptr, &Flags::reads},
    FlagDef{"samples", FlagKind::kText, "With -r: CSV file to write every RTT sample to.", &Flags::samples},
    FlagDef{"st", FlagKind::kBool, "Soften RTTM", nullptr, &Flags::soften},
};

// Undefined names that ask for the usage text instead of being a fault.
constexpr std::array<std::string_view, 2> kHelpNames = {"h", "help"};

// Each flag line starts with kFlagIndent; its help line below with kHelpIndent, so
// help texts line up however long the flag names are.
constexpr std::string_view kFlagIndent = "  -";
constexpr std::string_view kHelpIndent = "    \t";

constexpr std::array<std::string_view, 6> kTrueWords = {"1", "t", "T", "true", "TRUE", "True"};
constexpr std::array<std::string_view, 6> kFalseWords = {"0", "f", "F", "false", "FALSE", "False"};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& def : kFlagDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

bool isHelpName(std::string_view name) {
  return std::find(kHelpNames.begin(), kHelpNames.end(), name) != kHelpNames.end();
}

std::optional<bool> parseBoolWord(std::string_view word) {
  if (std::find(kTrueWords.begin(), kTrueWords.end(), word) != kTrueWords.end()) return true;
  if (std::find(kFalseWords.begin(), kFalseWords.end(), word) != kFalseWords.end()) return false;
  return std::nullopt;
}

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kFirstSurrogate = 0xD800;
constexpr uint32_t kLastSurrogate = 0xDFFF;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if it is not one.
// Overlong forms, surrogates and code points past U+10FFFF are not valid.
size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const auto isContinuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const uint8_t lead = byte(0);
  struct LeadForm {
    size_t length;
    uint32_t min;       // smallest code point this length may encode
    uint32_t leadBits;  // value bits the lead byte carries
  };
  LeadForm form{};
  if (lead >= 0xC2 && lead <= 0xDF) {
    form = {2, 0x80, lead & 0x1Fu};
  } else if ((lead & 0xF0) == 0xE0) {
    form = {3, 0x800, lead & 0x0Fu};
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    form = {4, 0x10000, lead & 0x07u};
  } else {
    return 0;
  }
  const size_t length = form.length;
  uint32_t cp = form.leadBits;
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(i)) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = cp >= kFirstSurrogate && cp <= kLastSurrogate;
  if (cp < form.min || surrogate || cp > kMaxCodePoint) return 0;
  return length;
}

// Double-quoted text with escapes, so a default or a bad value with blanks, control
// bytes or broken UTF-8 is shown unambiguously.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t length = c >= 0x80 ? utf8SequenceLength(s.substr(i)) : 0;
    if (length > 0) {
      out += s.substr(i, length);
      i += length;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out += '"';
  return out;
}

// Applies one flag to `flags`. `args` holds the arguments after this one; a text
// flag without a joined value takes the next of them and advances `next`.
Error applyFlag(const FlagDef& def, std::optional<std::string_view> joined,
                std::span<const std::string_view> args, size_t& next, Flags& flags) {
  if (def.kind == FlagKind::kBool) {
    if (!joined) {
      flags.*def.boolean = true;
      return {};
    }
    const std::optional<bool> value = parseBoolWord(*joined);
    if (!value) return Errorf("invalid boolean value {} for -{}: parse error", quoted(*joined), def.name);
    flags.*def.boolean = *value;
    return {};
  }
  if (!joined && next >= args.size()) return Errorf("flag needs an argument: -{}", def.name);
  std::string value(joined ? *joined : args[next++]);
  if (def.kind == FlagKind::kList) {
    (flags.*def.list).push_back(std::move(value));
  } else {
    flags.*def.text = std::move(value);
  }
  return {};
}

FlagParseResult usageExit(Flags flags, std::string_view program, std::string_view fault) {
  FlagParseResult result{.flags = std::move(flags), .exitCode = kUsageExitCode, .message = {}, .given = {}};
  if (!fault.empty()) {
    result.message.append(fault);
    result.message += '\n';
  }
  result.message += UsageText(program);
  return result;
}

}  // namespace

FlagParseResult ParseFlags(std::span<const std::string_view> args, std::string_view program) {
  Flags flags;
  std::vector<std::string_view> given;
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag, or a lone "-"
    ++next;
    if (arg == "--") break;

    const size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageExit(std::move(flags), program, fmt::format("bad flag syntax: {}", arg));
    }

    std::optional<std::string_view> joined;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      joined = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (isHelpName(name)) return usageExit(std::move(flags), program, {});
      return usageExit(std::move(flags), program,
                       fmt::format("flag provided but not defined: -{}", name));
    }
    if (const Error err = applyFlag(*def, joined, args, next, flags)) {
      return usageExit(std::move(flags), program, err.Message());
    }
    if (std::find(given.begin(), given.end(), def->name) == given.end()) given.push_back(def->name);
  }
  return FlagParseResult{.flags = std::move(flags), .exitCode = -1, .message = {}, .given = std::move(given)};
}

std::string UsageText(std::string_view program) {
  const Flags defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& def : kFlagDefs) {
    out += kFlagIndent;
    out += def.name;
    if (def.kind == FlagKind::kText) out += " string";
    if (def.kind == FlagKind::kList) out += " value";
    out += '\n';
    out += kHelpIndent;
    out += def.help;
    // A default equal to the type's zero value (empty text, false) says nothing; omit it.
    if (def.kind == FlagKind::kText && !(defaults.*def.text).empty()) {
      out += fmt::format(" (default {})", quoted(defaults.*def.text));
    } else if (def.kind == FlagKind::kBool && defaults.*def.boolean) {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

}  // namespace fathom::cmd
