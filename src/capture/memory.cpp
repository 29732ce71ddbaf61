#include "capture/memory.hpp"

#include <malloc.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/huge_pages.hpp"
#include "logging/text.hpp"

namespace fathom::capture {

namespace {

// The longest first line we read; a longer one counts as unreadable.
constexpr std::size_t kMaxLineBytes = 65536;
constexpr uint64_t kBytesPerKilobyte = 1024;
constexpr std::string_view kUnit = "kB";
constexpr std::size_t kMeminfoFields = 3;
constexpr std::string_view kBlanks = " \t\n\v\f\r";

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

constexpr Error parseError() { return Error::Static("/proc/meminfo parse error"); }

// The first line without its line feed, or nullopt when there is none we accept.
std::optional<std::string> firstLine(std::FILE* f) {
  std::string line;
  int c;
  while ((c = std::getc(f)) != EOF && c != '\n') {
    if (line.size() == kMaxLineBytes) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  if (c == EOF && (std::ferror(f) || line.empty())) return std::nullopt;
  return line;
}

}  // namespace

Result<uint64_t> memorySize(const std::string& meminfoPath) {
  File f(std::fopen(meminfoPath.c_str(), "re"), &std::fclose);
  if (!f) return Errorf("open {}: {}", meminfoPath, std::error_code(errno, std::generic_category()).message());

  std::optional<std::string> line = firstLine(f.get());
  if (!line) return parseError();

  std::string_view fields[kMeminfoFields];
  std::size_t count = 0;
  std::string_view rest = *line;
  for (;;) {
    std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    if (count == kMeminfoFields) return parseError();
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count != kMeminfoFields || fields[2] != kUnit) return parseError();

  const std::string_view number = fields[1];
  uint64_t kilobytes = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), kilobytes);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == number.data() + number.size() &&
       kilobytes > std::numeric_limits<uint64_t>::max() / kBytesPerKilobyte)) {
    return Errorf("parsing {}: value out of range", log::quoted(number));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Errorf("parsing {}: invalid syntax", log::quoted(number));
  }
  return kilobytes * kBytesPerKilobyte;
}

uint64_t HeapInUse() {
  // uordblks counts the in-use bytes of every arena; blocks big enough to be mmapped
  // directly are only in hblkhd. The flow tables' own huge-page memory is beside it.
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd) + HugePageBytesMapped();
}

}  // namespace fathom::capture
