// The process-wide logger and the log calls every module uses:
//
//   log::Info("Will attempt sniffing off interface {}", quoted(iface));
//
// A call takes its call site implicitly (the format argument captures the caller's
// file and line), tests the level before it formats anything, formats with {fmt}
// (checked at compile time) and only queues the line. Until the first initLogging a
// built-in console logger writes every level to standard output.
//
// Threading: every function here may be called from any thread. One process-wide
// lock serialises log calls with the installation of a new logger.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "logging/logger.hpp"
#include "logging/text.hpp"

namespace fathom::log {

namespace detail {
// The minimum level of the installed logger, read by every call before anything else.
inline std::atomic<int> gMinLevel{static_cast<int>(Level::Trace)};

void vlog(Level level, const CallSite& site, fmt::string_view pattern, fmt::format_args args) noexcept;

constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
}  // namespace detail

// A format string with the place of the call that gave it. Built implicitly from a
// string literal at compile time: the pattern is checked against the arguments and
// the file's base name is worked out then. (The compiler built-ins stand in for
// std::source_location, which clang 14 with libstdc++ 12 lacks; they give the same
// file and line.)
template <typename... Args>
struct BasicFormatWithLocation {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatWithLocation(const S& pattern, const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE())
      : format(pattern), site{detail::baseName(file), static_cast<uint32_t>(line)} {}

  fmt::format_string<Args...> format;
  CallSite site;
};
// The arguments' types come from the call's arguments, not from the pattern.
template <typename... Args>
using FormatWithLocation = BasicFormatWithLocation<std::type_identity_t<Args>...>;

// True when the installed logger writes lines of `level`: one atomic load, for callers
// that would otherwise prepare costly arguments for nothing.
inline bool Enabled(Level level) noexcept {
  return static_cast<int>(level) >= detail::gMinLevel.load(std::memory_order_relaxed);
}

template <typename... Args>
void Trace(FormatWithLocation<Args...> f, Args&&... args) noexcept {
  if (Enabled(Level::Trace)) detail::vlog(Level::Trace, f.site, fmt::string_view(f.format), fmt::make_format_args(args...));
}
template <typename... Args>
void Debug(FormatWithLocation<Args...> f, Args&&... args) noexcept {
  if (Enabled(Level::Debug)) detail::vlog(Level::Debug, f.site, fmt::string_view(f.format), fmt::make_format_args(args...));
}
template <typename... Args>
void Info(FormatWithLocation<Args...> f, Args&&... args) noexcept {
  if (Enabled(Level::Info)) detail::vlog(Level::Info, f.site, fmt::string_view(f.format), fmt::make_format_args(args...));
}
template <typename... Args>
void Warn(FormatWithLocation<Args...> f, Args&&... args) noexcept {
  if (Enabled(Level::Warn)) detail::vlog(Level::Warn, f.site, fmt::string_view(f.format), fmt::make_format_args(args...));
}
template <typename... Args>
void Error(FormatWithLocation<Args...> f, Args&&... args) noexcept {
  if (Enabled(Level::Error)) detail::vlog(Level::Error, f.site, fmt::string_view(f.format), fmt::make_format_args(args...));
}
template <typename... Args>
void Critical(FormatWithLocation<Args...> f, Args&&... args) noexcept {
  if (Enabled(Level::Critical)) {
    detail::vlog(Level::Critical, f.site, fmt::string_view(f.format), fmt::make_format_args(args...));
  }
}

// Builds the logger that start-up asks for and installs it as the process-wide
// logger. `level` is a level word (trace, debug, info, warning/warn, error/err,
// critical/crit, any letter case); any other word selects warn, after a notice through
// the logger in force. With `toFile` the lines go to the size-rolled file at
// `logPath`, which is opened (or created) at once: a file that cannot be used is a
// failure. Otherwise the lines go to standard output. The replaced logger has its lines written
// and is closed, unless it is the built-in console logger. On failure the reason is
// logged at critical level through the logger in force and returned; the caller
// ends the process.
LoggerResult initLogging(bool toFile, std::string_view level, const std::string& logPath);
// The same with the destination named: standard error serves a run whose standard
// output is its result (the analysis mode).
enum class Destination { Stdout, Stderr, File };
LoggerResult initLogging(Destination to, std::string_view level, const std::string& logPath);

// Installs `next` as the process-wide logger; the replaced one is flushed, and closed
// unless it is the built-in console logger.
void Install(LoggerPtr next);

// Installs `next` and returns the replaced logger without flushing or closing it
// (for helpers that put the previous logger back later).
LoggerPtr Exchange(LoggerPtr next);

// The process-wide flush: returns once every line logged before the call is written.
void Flush() noexcept;

}  // namespace fathom::log
