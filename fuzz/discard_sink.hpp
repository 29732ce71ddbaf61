// A log sink for fuzz targets that drive the logging code: every line is formatted, as in
// the daemon, and then dropped.
#pragma once

#include <string_view>

#include "logging/logger.hpp"

namespace fathom::fuzzing {

class DiscardSink final : public fathom::log::Sink {
 public:
  void Write(std::string_view) override {}
  void Flush() override {}
  void Close() override {}
};

}  // namespace fathom::fuzzing
