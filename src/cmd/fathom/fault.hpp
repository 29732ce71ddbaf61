// Fault: why start-up (or the run) ends the process, as a value every start-up step
// returns, told in one place (main) on its way out: the log's lines, standard error's
// text and the exit code. Plain values; the main task's only.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace fathom::cmd {

inline constexpr int kExitFailure = 1;

struct Fault {
  int code = kExitFailure;
  log::Level level = log::Level::Critical;  // of every line in `log`
  std::vector<std::string> log{};           // none: the fault is not logged (the log may not be open)
  std::string stderrText{};                 // written to standard error as it is
};

// A line for standard error: trailing blanks dropped, one line feed added.
inline std::string StderrLine(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string line(text);
  line += '\n';
  return line;
}

// A fault said on standard error alone, as one line.
inline Fault Unlogged(std::string_view line, int code = kExitFailure) {
  return Fault{.code = code, .log = {}, .stderrText = StderrLine(line)};
}

// A fault logged at `level` and said on standard error, each as one line: the log may be
// a file nobody watches, while a supervisor (systemd, a container runtime) shows what
// the process wrote to standard error.
inline Fault Logged(log::Level level, std::string logLine, std::string_view line, int code = kExitFailure) {
  return Fault{.code = code, .level = level, .log = {std::move(logLine)}, .stderrText = StderrLine(line)};
}

// A step's outcome: what it made, or the fault that ends the process.
template <typename T>
class OrFault {
 public:
  OrFault(T value) : value_(std::move(value)) {}     // NOLINT: a value converts implicitly
  OrFault(Fault fault) : fault_(std::move(fault)) {}  // NOLINT: so does a fault

  bool Ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return Ok(); }
  T& Value() & { return *value_; }
  T&& Value() && { return std::move(*value_); }
  // The fault; only when not Ok.
  Fault&& TakeFault() && {
    assert(!Ok());
    return std::move(fault_);
  }

 private:
  std::optional<T> value_;
  Fault fault_;
};

}  // namespace fathom::cmd
