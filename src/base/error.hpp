// Error: the failure value returned by fathom's operations. An empty Error means
// success. Errors with a fixed message carry a pointer to static text and cost no
// allocation, so hot paths (frame decoding) can fail cheaply.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace fathom {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : owned_(std::move(message)), static_(nullptr), set_(true) {}

  // An error whose message is text with static storage duration; never allocates.
  static constexpr Error Static(const char* message) noexcept { return Error(StaticText{}, message); }

  explicit operator bool() const noexcept { return set_; }
  bool Ok() const noexcept { return !set_; }

  std::string_view Message() const noexcept {
    if (!set_) return {};
    return static_ != nullptr ? std::string_view(static_) : std::string_view(owned_);
  }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.set_ == b.set_ && a.Message() == b.Message();
  }

 private:
  struct StaticText {};
  constexpr Error(StaticText, const char* s) noexcept : static_(s), set_(true) {}

  std::string owned_;
  const char* static_ = nullptr;
  bool set_ = false;
};

// Builds an error from a {fmt} pattern.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> pattern, Args&&... args) {
  return Error(fmt::format(pattern, std::forward<Args>(args)...));
}

// The outcome of a fallible call that makes something: the value, or the Error that
// kept it from being made. Plain value type.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT: so does an error

  bool Ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return Ok(); }
  // The error; empty on success.
  const Error& Err() const noexcept { return err_; }
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace fathom

// An error prints as its message.
template <>
struct fmt::formatter<fathom::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fathom::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
