/*
 * Swaps the process-wide logger for one that writes into a MemorySink, and swaps it back on
 * destruction. The logger is asynchronous, so reads flush it before copying the sink's lines.
 * MemorySink locks around both writing and copying.
 */
#include "support/log_capture.hpp"

#include <cstdio>
#include <cstdlib>

namespace fathom::log {

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

ScopedCapture::ScopedCapture(Level min) {
  auto sink = std::make_unique<MemorySink>();
  // Taken before the move hands the sink to the logger; valid while logger_ lives.
  sink_ = sink.get();
  LoggerResult built = AsyncLogger::New(min, std::move(sink));
  if (!built) {
    // A test helper with nothing to capture into cannot go on meaningfully.
    std::fprintf(stderr, "ScopedCapture: %.*s\n", static_cast<int>(built.Err().Message().size()),
                 built.Err().Message().data());
    std::abort();
  }
  logger_ = std::move(built).Value();
  previous_ = Exchange(logger_);
  // Lines logged before the capture belong to the previous logger's output.
  previous_->Flush();
}

ScopedCapture::~ScopedCapture() {
  // Swapped back before the close, so new lines go to the previous logger.
  Exchange(previous_);
  logger_->Close();
}

std::vector<std::string> ScopedCapture::Lines() const {
  logger_->Flush();
  return sink_->Lines();
}

std::vector<std::string> ScopedCapture::Messages() const {
  constexpr std::string_view kMessageStart = ") |  ";
  std::vector<std::string> messages;
  for (std::string& line : Lines()) {
    const auto at = line.find(kMessageStart);
    // A line without the marker is kept whole.
    messages.push_back(at == std::string::npos ? line : line.substr(at + kMessageStart.size()));
  }
  return messages;
}

}  // namespace fathom::log
