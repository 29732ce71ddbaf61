// LineBudget: log lines that outside traffic can cause in bulk (a frame that cannot be
// decoded, a flow that expires) are written at most `limit` times per interval; the rest
// are only counted, for one summary line when the interval ends. Plain value type, used
// by one task.
#pragma once

#include <cstdint>

namespace fathom {

class LineBudget {
 public:
  // Lines of one kind written per interval.
  static constexpr uint32_t kDefaultLimit = 10;

  explicit LineBudget(uint32_t limit = kDefaultLimit) : limit_(limit) {}

  // Whether this line may be written; if not, it is counted.
  bool Take() noexcept {
    if (used_ < limit_) {
      ++used_;
      return true;
    }
    ++held_;
    return false;
  }
  // The lines held back in the interval that ends here; the next one starts afresh.
  uint64_t Roll() noexcept {
    const uint64_t held = held_;
    held_ = 0;
    used_ = 0;
    return held;
  }

 private:
  uint32_t limit_;
  uint32_t used_ = 0;
  uint64_t held_ = 0;
};

}  // namespace fathom
