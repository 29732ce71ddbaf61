// statsd::Error: the failure value of the metrics library, which has its own error type
// so the library builds without the rest of fathom. An empty Error means success.
// Fixed-text and system errors carry static text and an errno and never allocate, so
// the data path can fail (and count the failure) without touching the heap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace statsd {

enum class ErrorKind : uint8_t {
  None,        // success
  BufferFull,  // a payload buffer refused an element
  NoClient,    // an operation on an absent client
  Timeout,     // a write deadline passed
  System,      // a system call failed; Code() holds errno
  Other,       // anything else (option errors, resolution errors, ...)
};

inline constexpr const char* kBufferFullText = "statsd buffer is full";
inline constexpr const char* kNoClientText = "statsd client is nil";

class Error {
 public:
  Error() = default;

  // An error whose text has static storage duration; never allocates.
  static Error Static(ErrorKind kind, const char* text) noexcept { return Error(kind, text, 0); }
  // A failed system call: `op` (static text) names it, `code` is its errno.
  static Error System(const char* op, int code) noexcept { return Error(ErrorKind::System, op, code); }
  // An error with text built at run time.
  static Error Text(std::string text) {
    Error e(ErrorKind::Other, nullptr, 0);
    e.owned_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  explicit operator bool() const noexcept { return kind_ != ErrorKind::None; }
  bool Ok() const noexcept { return kind_ == ErrorKind::None; }
  ErrorKind Kind() const noexcept { return kind_; }
  // errno of a System error, 0 otherwise.
  int Code() const noexcept { return code_; }
  // The text; for a System error "op: reason". Empty on success.
  std::string Message() const;

  friend bool IsBufferFull(const Error& e) noexcept;
  friend bool isBufferFullText(const Error& e) noexcept;
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.Message() == b.Message();
  }

 private:
  Error(ErrorKind kind, const char* text, int code) noexcept : static_(text), code_(code), kind_(kind) {}

  // Run-time text, shared so that copying an error stays cheap; null for the others.
  std::shared_ptr<const std::string> owned_;
  const char* static_ = nullptr;
  int code_ = 0;
  ErrorKind kind_ = ErrorKind::None;
};

// The refusal of a payload buffer (text "statsd buffer is full").
inline Error bufferFullError() noexcept { return Error::Static(ErrorKind::BufferFull, kBufferFullText); }
// What every operation on an absent client returns (text "statsd client is nil").
inline Error noClientErr() noexcept { return Error::Static(ErrorKind::NoClient, kNoClientText); }

// Whether the text of `e` is the refusal's.
bool isBufferFullText(const Error& e) noexcept;

// A refusal is recognised by its kind together with its text, so an error of another
// kind that happens to carry the same words is not mistaken for one. Inline: every
// submission asks it.
inline bool IsBufferFull(const Error& e) noexcept {
  if (e.kind_ != ErrorKind::BufferFull) return false;
  return isBufferFullText(e);
}

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: must be a failure

  bool Ok() const noexcept { return value_.has_value(); }
  const Error& Err() const noexcept { return error_; }
  T& Value() & { return *value_; }
  T&& Value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace statsd
