// Drives the StatsD line format and the payload buffer with arbitrary names, values,
// tags, events and service checks, and checks each write against what the format
// promises.
//
// Input layout (every read past the end yields zeros or empty text):
//   uint16 big-endian maxSize, uint8 maxElements, then the global tags (a tag list),
//   then operations until the input ends, each: one byte selecting the kind (modulo 8:
//   gauge, count, histogram, distribution, set, timing, event, service check), then
//   its fields in the order of the write call. A text is a length byte and that many
//   bytes; a tag list is a count byte (modulo kMaxTags) and that many texts; a number
//   is 8 raw bytes (a double's bits, or an int64); a timestamp is a presence byte
//   (odd: set) and an int64 of seconds.
//
// Invariants (abort on violation):
//   - a refused write returns the buffer-full error and leaves the payload bytes, the
//     element count, the storage block and its capacity exactly as before; it is
//     refused exactly when the element count is at its limit or the payload with the
//     separator and the element would pass maxSize;
//   - an accepted write appends one LF (unless first) and exactly the element that the
//     append operation renders into an empty buffer;
//   - every LF in an element comes from a field written unchanged (namespace, name,
//     set value, event title and optional event fields, check name and host): tags
//     lose theirs, event text and check messages escape theirs, so a reader splitting
//     the payload on LF only ever mis-splits where the caller put an LF in such a field;
//   - numbers read back: shortest float text parses to the same double with no more
//     significant digits than the shortest round-trip form, timings are fixed with six
//     decimals, counts are plain decimal; the tag field ends the line (before the
//     message of a check) as the comma-joined tags without their LFs; event headers
//     give the title's length and the escaped text's length, and the escaped text and
//     message match the escaping rules.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "statsd/buffer.hpp"
#include "statsd/format.hpp"

namespace {

using statsd::ByteBuffer;

constexpr int kKinds = 8;
constexpr std::size_t kMaxTags = 4;
constexpr char kLF = '\n';

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "statsd format invariant broken: %s\n", what);
    std::abort();
  }
}

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text() {
    std::size_t n = std::min<std::size_t>(byte(), size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  std::vector<std::string> tags() {
    std::vector<std::string> list(byte() % kMaxTags);
    for (auto& t : list) t = text();
    return list;
  }
  uint64_t word() {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | byte();
    return w;
  }
  double real() { return std::bit_cast<double>(word()); }
  int64_t integer() { return static_cast<int64_t>(word()); }
  statsd::Timestamp timestamp() {
    const bool set = byte() & 1;
    // Seconds in a range whose nanoseconds fit the clock's 64-bit count.
    const int64_t seconds = integer() % (int64_t{1} << 33);
    if (!set) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::size_t countLF(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), kLF)); }

std::string withoutLF(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != kLF) out += c;
  }
  return out;
}

std::string tagField(const std::vector<std::string>& global, const std::vector<std::string>& tags) {
  if (global.empty() && tags.empty()) return "";
  std::string out = "|#";
  bool first = true;
  for (const auto* list : {&global, &tags}) {
    for (const auto& t : *list) {
      if (!first) out += ',';
      first = false;
      out += withoutLF(t);
    }
  }
  return out;
}

std::string escapeEventText(std::string_view s) {
  std::string out;
  for (char c : s) out += c == kLF ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string escapeCheckMessage(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kLF) {
      out += "\\n";
    } else if (s[i] == 'm' && i + 1 < s.size() && s[i + 1] == ':') {
      out += "m\\:";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Significant digits of a decimal text ("-0.00120" has 3; "0" has 1).
std::size_t significantDigits(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const auto last = digits.find_last_not_of('0');
  return last - first + 1;
}

// Checks the text of a float written with the shortest round-trip form.
void checkShortest(std::string_view text, double value) {
  if (std::isnan(value)) return check(text == "NaN", "NaN text");
  if (std::isinf(value)) return check(text == (value > 0 ? "+Inf" : "-Inf"), "infinity text");
  check(text.find_first_of("eE") == std::string_view::npos, "exponent in float text");
  double back = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back, std::chars_format::fixed);
  check(ec == std::errc() && end == text.data() + text.size(), "float text does not parse");
  check(std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(value), "float text reads back as another value");
  char ref[64];
  auto r = std::to_chars(ref, ref + sizeof ref, value, std::chars_format::scientific);
  std::string_view refText(ref, static_cast<std::size_t>(r.ptr - ref));
  check(significantDigits(text) <= significantDigits(refText.substr(0, refText.find('e'))),
        "float text longer than the shortest form");
}

void checkTiming(std::string_view text, double value) {
  if (std::isnan(value) || std::isinf(value)) return checkShortest(text, value);
  std::vector<char> ref(400);
  auto r = std::to_chars(ref.data(), ref.data() + ref.size(), value, std::chars_format::fixed, 6);
  check(text == std::string_view(ref.data(), static_cast<std::size_t>(r.ptr - ref.data())), "timing text");
}

struct Expect {
  std::size_t rawLF = 0;  // LF bytes of the fields written unchanged
};

// A metric line: header, value (checked by `value`), symbol, rate, tags.
template <typename CheckValue>
void checkMetricLine(std::string_view line, std::string_view ns, std::string_view name, std::string_view symbol,
                     double rate, const std::string& tags, CheckValue checkValue) {
  const std::string header = std::string(ns) + std::string(name) + ":";
  check(line.starts_with(header), "metric line header");
  check(line.ends_with(tags), "metric line does not end with its tag field");
  std::string_view rest = line.substr(header.size(), line.size() - header.size() - tags.size());
  // The value holds no '|' except for sets, whose value the caller checks itself.
  std::string rateText;
  if (rate < 1) {
    const auto at = rest.rfind("|@");
    check(at != std::string_view::npos, "missing rate field");
    checkShortest(rest.substr(at + 2), rate);
    rest = rest.substr(0, at);
  }
  const std::string suffix = "|" + std::string(symbol);
  check(rest.ends_with(suffix), "metric line type symbol");
  checkValue(rest.substr(0, rest.size() - suffix.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const int64_t high = in.byte();
  const int64_t maxSize = high << 8 | in.byte();
  const int64_t maxElements = in.byte();
  const std::vector<std::string> global = in.tags();
  statsd::statsdBuffer buf(maxSize, maxElements);

  while (!in.done()) {
    const int kind = in.byte() % kKinds;
    ByteBuffer alone;  // the element rendered on its own, for comparison
    statsd::Error err;
    Expect expect;
    std::string tagText;
    const std::string before(buf.bytes());
    const int64_t countBefore = buf.elementCount();
    const char* storageBefore = buf.storage();
    const std::size_t capacityBefore = buf.capacity();
    std::function<void(std::string_view)> checkElement;

    if (kind < 6) {
      const std::string ns = in.text(), name = in.text();
      expect.rawLF = countLF(ns) + countLF(name);
      const std::vector<std::string> tags = in.tags();
      tagText = tagField(global, tags);
      const double rate = in.real();
      if (kind == 1) {
        const int64_t v = in.integer();
        err = buf.writeCount(ns, global, name, v, tags, rate);
        statsd::appendCount(alone, ns, global, name, v, tags, rate);
        checkElement = [=](std::string_view line) {
          checkMetricLine(line, ns, name, statsd::countSymbol, rate, tagText,
                          [v](std::string_view t) { check(t == std::to_string(v), "count text"); });
        };
      } else if (kind == 4) {
        const std::string v = in.text();
        expect.rawLF += countLF(v);
        err = buf.writeSet(ns, global, name, v, tags, rate);
        statsd::appendSet(alone, ns, global, name, v, tags, rate);
        checkElement = [=](std::string_view line) {
          const std::string head = ns + name + ":" + v + "|" + std::string(statsd::setSymbol);
          check(line.starts_with(head) && line.ends_with(tagText), "set line");
        };
      } else {
        const double v = in.real();
        using Write = statsd::Error (statsd::statsdBuffer::*)(std::string_view, statsd::TagList, std::string_view,
                                                              double, statsd::TagList, double);
        using Append = ByteBuffer& (*)(ByteBuffer&, std::string_view, statsd::TagList, std::string_view, double,
                                       statsd::TagList, double);
        struct FloatKind {
          Write write;
          Append append;
          std::string_view symbol;
        };
        const FloatKind kinds[] = {
            {&statsd::statsdBuffer::writeGauge, &statsd::appendGauge, statsd::gaugeSymbol},
            {},
            {&statsd::statsdBuffer::writeHistogram, &statsd::appendHistogram, statsd::histogramSymbol},
            {&statsd::statsdBuffer::writeDistribution, &statsd::appendDistribution, statsd::distributionSymbol},
            {},
            {&statsd::statsdBuffer::writeTiming, &statsd::appendTiming, statsd::timingSymbol},
        };
        const FloatKind& k = kinds[kind];
        err = (buf.*k.write)(ns, global, name, v, tags, rate);
        k.append(alone, ns, global, name, v, tags, rate);
        const bool timing = kind == 5;
        checkElement = [=](std::string_view line) {
          checkMetricLine(line, ns, name, k.symbol, rate, tagText,
                          [v, timing](std::string_view t) { timing ? checkTiming(t, v) : checkShortest(t, v); });
        };
      }
    } else if (kind == 6) {
      statsd::Event e;
      e.Title = in.text();
      e.Text = in.text();
      e.Timestamp = in.timestamp();
      e.Hostname = in.text();
      e.AggregationKey = in.text();
      e.Priority = in.text();
      e.SourceTypeName = in.text();
      e.AlertType = in.text();
      e.Tags = in.tags();
      expect.rawLF = countLF(e.Title) + countLF(e.Hostname) + countLF(e.AggregationKey) + countLF(e.Priority) +
                     countLF(e.SourceTypeName) + countLF(e.AlertType);
      tagText = tagField(global, e.Tags);
      err = buf.writeEvent(e, global);
      statsd::appendEvent(alone, e, global);
      checkElement = [=](std::string_view line) {
        const std::string body = escapeEventText(e.Text);
        const std::string head =
            "_e{" + std::to_string(e.Title.size()) + "," + std::to_string(body.size()) + "}:" + e.Title + "|" + body;
        check(line.starts_with(head), "event header, title or text");
        check(line.size() == head.size() || line[head.size()] == '|', "event text runs on");
        check(line.ends_with(tagText), "event does not end with its tag field");
      };
    } else {
      statsd::ServiceCheck sc;
      sc.Name = in.text();
      sc.Status = static_cast<statsd::ServiceCheckStatus>(in.byte());
      sc.Timestamp = in.timestamp();
      sc.Hostname = in.text();
      sc.Message = in.text();
      sc.Tags = in.tags();
      expect.rawLF = countLF(sc.Name) + countLF(sc.Hostname);
      tagText = tagField(global, sc.Tags);
      err = buf.writeServiceCheck(sc, global);
      statsd::appendServiceCheck(alone, sc, global);
      checkElement = [=](std::string_view line) {
        const std::string head = "_sc|" + sc.Name + "|" + std::to_string(static_cast<unsigned>(sc.Status));
        check(line.starts_with(head), "service check header");
        const std::string tail = tagText + (sc.Message.empty() ? "" : "|m:" + escapeCheckMessage(sc.Message));
        check(line.ends_with(tail), "service check tags or message");
      };
    }

    const std::string_view element = alone.view();
    check(countLF(element) == expect.rawLF, "LF in an element that no unchanged field put there");
    checkElement(element);

    const std::size_t separator = countBefore > 0 ? 1 : 0;
    const bool fits =
        countBefore < maxElements && static_cast<int64_t>(before.size() + separator + element.size()) <= maxSize;
    if (err) {
      check(statsd::IsBufferFull(err), "refusal is not the buffer-full error");
      check(!fits, "an element that fits was refused");
      check(buf.bytes() == before, "refused write changed the payload");
      check(buf.elementCount() == countBefore, "refused write changed the element count");
      check(buf.storage() == storageBefore && buf.capacity() == capacityBefore, "refused write changed the storage");
    } else {
      check(fits, "an element that does not fit was accepted");
      check(buf.bytes() == before + (separator ? "\n" : "") + std::string(element), "accepted write differs");
      check(buf.elementCount() == countBefore + 1, "element count");
    }
  }
  return 0;
}
