#include "statsd/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace statsd {
namespace {

// Longest fixed-notation text of a double: sign, "0.", 323 zeros before the first
// digit of the smallest subnormal and 17 significant digits (342), or sign, 309
// integer digits, point and six decimals (317). Rounded up.
constexpr std::size_t kMaxFloatChars = 352;
// Sign and 19 digits of the most negative 64-bit integer.
constexpr std::size_t kMaxIntegerChars = 20;

constexpr char kLF = '\n';

// Formats with `format` straight into the buffer when it has the room, so a payload
// near its end does not grow the storage for text that turns out short.
template <std::size_t MaxChars, typename Format>
void appendNumber(ByteBuffer& buf, Format format) {
  if (buf.room() >= MaxChars) {
    char* at = buf.prepare(MaxChars);
    buf.commit(static_cast<std::size_t>(format(at, at + MaxChars) - at));
    return;
  }
  char text[MaxChars];
  buf.append(std::string_view(text, static_cast<std::size_t>(format(text, text + MaxChars) - text)));
}

template <typename Int>
void appendInteger(ByteBuffer& buf, Int value) {
  appendNumber<kMaxIntegerChars>(buf, [value](char* first, char* last) { return std::to_chars(first, last, value).ptr; });
}

ByteBuffer& appendHeader(ByteBuffer& buf, std::string_view ns, std::string_view name) {
  buf.append(ns);
  buf.append(name);
  buf.push_back(':');
  return buf;
}

void appendTrailer(ByteBuffer& buf, std::string_view typeSymbol, TagList globalTags, TagList tags, double rate) {
  buf.push_back('|');
  buf.append(typeSymbol);
  appendRate(buf, rate);
  appendTags(buf, globalTags, tags);
}

ByteBuffer& appendFloatMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                              std::string_view name, double value, TagList tags, double rate, int precision) {
  appendHeader(buf, ns, name);
  appendFloat(buf, value, precision);
  appendTrailer(buf, typeSymbol, globalTags, tags, rate);
  return buf;
}

ByteBuffer& appendIntegerMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                                std::string_view name, int64_t value, TagList tags, double rate) {
  appendHeader(buf, ns, name);
  appendInteger(buf, value);
  appendTrailer(buf, typeSymbol, globalTags, tags, rate);
  return buf;
}

ByteBuffer& appendStringMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                               std::string_view name, std::string_view value, TagList tags, double rate) {
  appendHeader(buf, ns, name);
  buf.append(value);
  appendTrailer(buf, typeSymbol, globalTags, tags, rate);
  return buf;
}

// Whole seconds since the epoch, rounded toward minus infinity (half a second before
// the epoch is -1).
void appendTimestamp(ByteBuffer& buf, const Timestamp& ts) {
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(ts->time_since_epoch()).count();
  appendInteger(buf, seconds);
}

void appendField(ByteBuffer& buf, std::string_view prefix, std::string_view value) {
  if (value.empty()) return;
  buf.append(prefix);
  buf.append(value);
}

}  // namespace

ByteBuffer& appendFloat(ByteBuffer& buf, double value, int precision) {
  if (std::isnan(value)) {
    buf.append("NaN");
  } else if (std::isinf(value)) {
    buf.append(value > 0 ? "+Inf" : "-Inf");
  } else if (precision < 0) {
    appendNumber<kMaxFloatChars>(buf, [value](char* first, char* last) {
      return std::to_chars(first, last, value, std::chars_format::fixed).ptr;
    });
  } else {
    appendNumber<kMaxFloatChars>(buf, [value, precision](char* first, char* last) {
      return std::to_chars(first, last, value, std::chars_format::fixed, precision).ptr;
    });
  }
  return buf;
}

ByteBuffer& appendRate(ByteBuffer& buf, double rate) {
  // NaN compares false, so it writes nothing, like a rate of 1 or more.
  if (rate < 1) {
    buf.append("|@");
    appendFloat(buf, rate, kShortestPrecision);
  }
  return buf;
}

ByteBuffer& appendTags(ByteBuffer& buf, TagList globalTags, TagList tags) {
  if (globalTags.empty() && tags.empty()) return buf;
  buf.append("|#");
  bool first = true;
  for (TagList list : {globalTags, tags}) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!first) buf.push_back(',');
      first = false;
      appendWithoutNewlines(buf, list[i]);
    }
  }
  return buf;
}

ByteBuffer& appendWithoutNewlines(ByteBuffer& buf, std::string_view s) {
  for (;;) {
    std::size_t lf = s.find(kLF);
    if (lf == std::string_view::npos) {
      buf.append(s);
      return buf;
    }
    buf.append(s.substr(0, lf));
    s.remove_prefix(lf + 1);
  }
}

std::size_t escapedEventTextLen(std::string_view text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), kLF));
}

ByteBuffer& appendEscapedEventText(ByteBuffer& buf, std::string_view text) {
  for (;;) {
    std::size_t lf = text.find(kLF);
    if (lf == std::string_view::npos) {
      buf.append(text);
      return buf;
    }
    buf.append(text.substr(0, lf));
    buf.append("\\n");
    text.remove_prefix(lf + 1);
  }
}

ByteBuffer& appendEscapedServiceCheckText(ByteBuffer& buf, std::string_view text) {
  std::size_t copied = 0;  // bytes of `text` already in the buffer
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kLF) {
      buf.append(text.substr(copied, i - copied));
      buf.append("\\n");
      copied = i + 1;
    } else if (text[i] == 'm' && i + 1 < text.size() && text[i + 1] == ':') {
      buf.append(text.substr(copied, i - copied));
      buf.append("m\\:");
      ++i;  // the colon is consumed with the m
      copied = i + 1;
    }
  }
  buf.append(text.substr(copied));
  return buf;
}

ByteBuffer& appendGauge(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, double value,
                        TagList tags, double rate) {
  return appendFloatMetric(buf, gaugeSymbol, ns, globalTags, name, value, tags, rate, kShortestPrecision);
}

ByteBuffer& appendCount(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, int64_t value,
                        TagList tags, double rate) {
  return appendIntegerMetric(buf, countSymbol, ns, globalTags, name, value, tags, rate);
}

ByteBuffer& appendHistogram(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                            double value, TagList tags, double rate) {
  return appendFloatMetric(buf, histogramSymbol, ns, globalTags, name, value, tags, rate, kShortestPrecision);
}

ByteBuffer& appendDistribution(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                               double value, TagList tags, double rate) {
  return appendFloatMetric(buf, distributionSymbol, ns, globalTags, name, value, tags, rate, kShortestPrecision);
}

ByteBuffer& appendSet(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                      std::string_view value, TagList tags, double rate) {
  return appendStringMetric(buf, setSymbol, ns, globalTags, name, value, tags, rate);
}

ByteBuffer& appendTiming(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, double value,
                         TagList tags, double rate) {
  return appendFloatMetric(buf, timingSymbol, ns, globalTags, name, value, tags, rate, kTimingPrecision);
}

ByteBuffer& appendEvent(ByteBuffer& buf, const Event& event, TagList globalTags) {
  buf.append("_e{");
  appendInteger(buf, event.Title.size());
  buf.push_back(',');
  appendInteger(buf, escapedEventTextLen(event.Text));
  buf.append("}:");
  buf.append(event.Title);
  buf.push_back('|');
  appendEscapedEventText(buf, event.Text);
  if (event.Timestamp) {
    buf.append("|d:");
    appendTimestamp(buf, event.Timestamp);
  }
  appendField(buf, "|h:", event.Hostname);
  appendField(buf, "|k:", event.AggregationKey);
  appendField(buf, "|p:", event.Priority);
  appendField(buf, "|s:", event.SourceTypeName);
  appendField(buf, "|t:", event.AlertType);
  appendTags(buf, globalTags, event.Tags);
  return buf;
}

ByteBuffer& appendServiceCheck(ByteBuffer& buf, const ServiceCheck& serviceCheck, TagList globalTags) {
  buf.append("_sc|");
  buf.append(serviceCheck.Name);
  buf.push_back('|');
  appendInteger(buf, static_cast<unsigned>(serviceCheck.Status));
  if (serviceCheck.Timestamp) {
    buf.append("|d:");
    appendTimestamp(buf, serviceCheck.Timestamp);
  }
  appendField(buf, "|h:", serviceCheck.Hostname);
  appendTags(buf, globalTags, serviceCheck.Tags);
  if (!serviceCheck.Message.empty()) {
    buf.append("|m:");
    appendEscapedServiceCheckText(buf, serviceCheck.Message);
  }
  return buf;
}

}  // namespace statsd
