#include "handover/name_map.hpp"

#include <array>

namespace fathom::handover {
namespace {

// Host names as tags may carry them: dot-separated labels of 1 to 63 letters, digits,
// hyphens and underscores (used in real names, harmless in a tag), no label starting or
// ending with a hyphen, at most 253 bytes besides one trailing dot.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

constexpr std::array<bool, 256> kLabelByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  t['-'] = t['_'] = true;
  return t;
}();

bool isHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostName) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const std::size_t len = i - labelStart;
      if (len == 0 || len > kMaxLabel || name[labelStart] == '-' || name[i - 1] == '-') return false;
      labelStart = i + 1;
    } else if (!kLabelByte[static_cast<unsigned char>(name[i])]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view HostText(const NameMap& names, const IPText& text) {
  // Abseil's string_view is its own type in this build; the look-up stays heterogeneous.
  auto named = names.find(absl::string_view(text.view().data(), text.view().size()));
  // A name from a look-up, /etc/hosts or the configuration that is not a host name (it
  // could hold the line format's separators) gives way to the address.
  const bool useName = named != names.end() && isHostName(named->second);
  return useName ? std::string_view(named->second) : text.view();
}

}  // namespace fathom::handover
