// Text forms that log messages share with the operators' existing tooling: quoted
// strings and times print exactly as the daemon's earlier versions printed them, so
// log searches and parsers keep working.
// Pure functions (FormatTime and LocalZoneAbbreviation read the process's time zone):
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fathom::log {

// `s` in double quotes with Go's %q escapes: \a \b \f \n \r \t \v \\ \", other
// control characters and bytes that are not valid UTF-8 as \xHH, other non-printing
// characters as \uHHHH or \UHHHHHHHH, printable UTF-8 kept as it is.
std::string quoted(std::string_view s);
// Exact matches, so that std::quoted (found by argument-dependent look-up whenever
// <iomanip> is around) never wins over the one above.
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }

// A time as `2026-12-17 20:15:03.5 +0000 UTC`: local date and time, the fraction of
// the second without trailing zeros (none at all on a whole second), the offset from
// UTC and the zone's abbreviation.
std::string FormatTime(int64_t unixNanos);

// The abbreviation of the local time zone in force now, in upper case (re-reads TZ).
std::string LocalZoneAbbreviation();

}  // namespace fathom::log
