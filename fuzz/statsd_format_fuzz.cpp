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
//   - no element holds an LF, so a payload splits on LF into exactly its elements;
//   - every element has exactly its structure, whatever bytes the caller's texts hold.
//     A metric line splits on '|' into exactly "name:value", the type, "@rate" when
//     the rate is below 1, and "#tags" when there are tags; "name:value" holds one
//     ':' and its name is the namespace and name with ':', '|' and LF as '_'; the tag
//     field's entries split on ',' into exactly the tags written (global ones first)
//     with ',', '|' and LF as '_'. An event is "_e{T,X}:" with the title and the text
//     of exactly T and X bytes (LF escaped as "\n"), then fields that split on '|'
//     into exactly the optional ones set (with '|' and LF as '_') and the tag field.
//     A service check splits on '|' into exactly "_sc", its name, its status, the
//     fields set, the tag field and "m:" with the message ('|' as '_', LF and "m:"
//     escaped);
//   - numbers read back: shortest float text parses to the same double with no more
//     significant digits than the shortest round-trip form, timings are fixed with six
//     decimals, counts are plain decimal.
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

// `s` with each byte of `reserved` written as '_': the sanitising rule of the format.
std::string standIn(std::string_view s, std::string_view reserved) {
  std::string out(s);
  for (char& c : out) {
    if (reserved.find(c) != std::string_view::npos) c = '_';
  }
  return out;
}
std::string sanitisedName(std::string_view s) { return standIn(s, std::string_view(":|\n", 3)); }
std::string sanitisedTag(std::string_view s) { return standIn(s, std::string_view(",|\n", 3)); }
std::string sanitisedField(std::string_view s) { return standIn(s, std::string_view("|\n", 2)); }

std::vector<std::string> split(std::string_view s, char by) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = s.find(by);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The tag field's part after '|' ("#a,b"), or empty without tags.
std::string tagPart(const std::vector<std::string>& global, const std::vector<std::string>& tags) {
  if (global.empty() && tags.empty()) return "";
  std::string out = "#";
  bool first = true;
  for (const auto* list : {&global, &tags}) {
    for (const auto& t : *list) {
      if (!first) out += ',';
      first = false;
      out += sanitisedTag(t);
    }
  }
  return out;
}

// The tag part of a line read back: the tags, split on ','.
void checkTagsReadBack(std::string_view part, const std::vector<std::string>& global,
                       const std::vector<std::string>& tags) {
  check(part.starts_with('#'), "tag field without '#'");
  std::vector<std::string> want;
  for (const auto* list : {&global, &tags}) {
    for (const auto& t : *list) want.push_back(sanitisedTag(t));
  }
  check(split(part.substr(1), ',') == want, "tags split on ',' are not the tags written");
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
    } else if (s[i] == '|') {
      out += '_';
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

// A metric line: exactly "name:value", the type, the rate when below 1, the tags.
template <typename CheckValue>
void checkMetricLine(std::string_view line, std::string_view ns, std::string_view name, std::string_view symbol,
                     double rate, const std::vector<std::string>& global, const std::vector<std::string>& tags,
                     CheckValue checkValue) {
  const std::vector<std::string> parts = split(line, '|');
  const bool rated = rate < 1;  // NaN is not
  const bool tagged = !global.empty() || !tags.empty();
  check(parts.size() == 2 + (rated ? 1 : 0) + (tagged ? 1 : 0), "metric line has other fields than its own");
  const std::vector<std::string> nameValue = split(parts[0], ':');
  check(nameValue.size() == 2, "metric line's name:value holds another ':'");
  check(nameValue[0] == sanitisedName(ns) + sanitisedName(name), "metric name");
  checkValue(nameValue[1]);
  check(parts[1] == symbol, "metric line type symbol");
  if (rated) {
    check(parts[2].starts_with('@'), "rate field");
    checkShortest(std::string_view(parts[2]).substr(1), rate);
  }
  if (tagged) checkTagsReadBack(parts.back(), global, tags);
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
    const std::string before(buf.bytes());
    const int64_t countBefore = buf.elementCount();
    const char* storageBefore = buf.storage();
    const std::size_t capacityBefore = buf.capacity();
    std::function<void(std::string_view)> checkElement;

    if (kind < 6) {
      const std::string ns = in.text(), name = in.text();
      const std::vector<std::string> tags = in.tags();
      const double rate = in.real();
      if (kind == 1) {
        const int64_t v = in.integer();
        err = buf.writeCount(ns, global, name, v, tags, rate);
        statsd::appendCount(alone, ns, global, name, v, tags, rate);
        checkElement = [=](std::string_view line) {
          checkMetricLine(line, ns, name, statsd::countSymbol, rate, global, tags,
                          [v](std::string_view t) { check(t == std::to_string(v), "count text"); });
        };
      } else if (kind == 4) {
        const std::string v = in.text();
        err = buf.writeSet(ns, global, name, v, tags, rate);
        statsd::appendSet(alone, ns, global, name, v, tags, rate);
        checkElement = [=](std::string_view line) {
          checkMetricLine(line, ns, name, statsd::setSymbol, rate, global, tags,
                          [v](std::string_view t) { check(t == sanitisedName(v), "set value"); });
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
          checkMetricLine(line, ns, name, k.symbol, rate, global, tags,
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
      err = buf.writeEvent(e, global);
      statsd::appendEvent(alone, e, global);
      checkElement = [=](std::string_view line) {
        // "_e{T,X}:", then T bytes of title, '|', X bytes of text, read by the lengths.
        check(line.starts_with("_e{"), "event start");
        std::size_t at = 3, titleLen = 0, textLen = 0;
        auto number = [&](std::size_t& into, char end) {
          auto [p, ec] = std::from_chars(line.data() + at, line.data() + line.size(), into);
          check(ec == std::errc() && p < line.data() + line.size() && *p == end, "event header");
          at = static_cast<std::size_t>(p - line.data()) + 1;
        };
        number(titleLen, ',');
        number(textLen, '}');
        check(at < line.size() && line[at] == ':', "event header end");
        ++at;
        check(line.size() >= at + titleLen + 1 + textLen, "event shorter than its header says");
        check(line.substr(at, titleLen) == escapeEventText(e.Title), "event title");
        check(line[at + titleLen] == '|', "event title runs on");
        at += titleLen + 1;
        check(line.substr(at, textLen) == escapeEventText(e.Text), "event text");
        at += textLen;
        std::vector<std::string> want{""};
        if (e.Timestamp) {
          want.push_back("d:" + std::to_string(
                                    std::chrono::floor<std::chrono::seconds>(e.Timestamp->time_since_epoch()).count()));
        }
        for (const auto& [prefix, value] : {std::pair{"h:", &e.Hostname}, std::pair{"k:", &e.AggregationKey},
                                            std::pair{"p:", &e.Priority}, std::pair{"s:", &e.SourceTypeName},
                                            std::pair{"t:", &e.AlertType}}) {
          if (!value->empty()) want.push_back(prefix + sanitisedField(*value));
        }
        const std::string tagsPart = tagPart(global, e.Tags);
        if (!tagsPart.empty()) want.push_back(tagsPart);
        const std::string_view rest = line.substr(at);
        if (want.size() == 1) {
          check(rest.empty(), "event has fields it was not given");
        } else {
          check(split(rest, '|') == want, "event fields are not exactly the ones set");
          if (!tagsPart.empty()) checkTagsReadBack(want.back(), global, e.Tags);
        }
      };
    } else {
      statsd::ServiceCheck sc;
      sc.Name = in.text();
      sc.Status = static_cast<statsd::ServiceCheckStatus>(in.byte());
      sc.Timestamp = in.timestamp();
      sc.Hostname = in.text();
      sc.Message = in.text();
      sc.Tags = in.tags();
      err = buf.writeServiceCheck(sc, global);
      statsd::appendServiceCheck(alone, sc, global);
      checkElement = [=](std::string_view line) {
        std::vector<std::string> want{"_sc", sanitisedField(sc.Name), std::to_string(static_cast<unsigned>(sc.Status))};
        if (sc.Timestamp) {
          want.push_back("d:" + std::to_string(
                                    std::chrono::floor<std::chrono::seconds>(sc.Timestamp->time_since_epoch()).count()));
        }
        if (!sc.Hostname.empty()) want.push_back("h:" + sanitisedField(sc.Hostname));
        const std::string tagsPart = tagPart(global, sc.Tags);
        if (!tagsPart.empty()) want.push_back(tagsPart);
        if (!sc.Message.empty()) want.push_back("m:" + escapeCheckMessage(sc.Message));
        check(split(line, '|') == want, "service check fields are not exactly the ones set");
        if (!tagsPart.empty()) checkTagsReadBack(tagsPart, global, sc.Tags);
      };
    }

    const std::string_view element = alone.view();
    check(countLF(element) == 0, "LF inside an element");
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
