// The reporting interval the end-to-end tests run the real daemon with (the
// report_interval key, which only tests write), so that a test sees a report within
// moments rather than after the product's 30 s. One test keeps the product's interval:
// LiveDaemonFamilyTest.ReportsLiveRTTsAndStopsOnSigterm/IPv4 (live_daemon_test.cpp).
#pragma once

#include <string>

namespace fathom::testing {

// Seconds: short, yet long enough that a loaded two-core machine still reports what a
// test has just done at the next tick rather than in a race with it.
inline constexpr int kShortReportInterval = 2;

// The init_config line that sets the interval to `seconds`.
inline std::string ReportIntervalLine(int seconds = kShortReportInterval) {
  return "  report_interval: " + std::to_string(seconds) + "\n";
}

}  // namespace fathom::testing
