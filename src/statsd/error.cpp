/*
 * Builds an Error's text on demand from its stored parts, and compares that text for IsBufferFull,
 * which calls in here only after the kind matches.
 */
#include "statsd/error.hpp"

#include <cstring>
#include <string_view>

namespace statsd {

std::string Error::Message() const {
  switch (kind_) {
    case ErrorKind::None:
      return {};
    case ErrorKind::System: {
      // A null op drops the prefix, leaving the reason alone.
      std::string text = static_ != nullptr ? std::string(static_) + ": " : std::string();
      char reason[128];
      // GNU strerror_r returns the text, which may or may not be in `reason`.
      text += ::strerror_r(code_, reason, sizeof reason);
      return text;
    }
    default:
      if (static_ != nullptr) return std::string(static_);
      return owned_ ? *owned_ : std::string();
  }
}

bool isBufferFullText(const Error& e) noexcept {
  // Views the text in place: Message() builds a string, whose allocation could throw inside this
  // noexcept function.
  std::string_view text = e.static_ != nullptr ? std::string_view(e.static_)
                         : e.owned_        ? std::string_view(*e.owned_)
                                           : std::string_view();
  return text == kBufferFullText;
}

}  // namespace statsd
