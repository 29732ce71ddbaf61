#include "handover/export_slot.hpp"

#include <utility>

namespace fathom::handover {

std::shared_ptr<ExportedFigures> ExportSlot::Buffer() {
  {
    MutexLock lock(mu_);
    // Copies are only made of latest_, under the lock: a spare held by nobody else now
    // cannot be taken by a reader later.
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (spares_[i].use_count() == 1) {
        std::shared_ptr<ExportedFigures> free = std::move(spares_[i]);
        spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
        return free;
      }
    }
  }
  return std::make_shared<ExportedFigures>();
}

void ExportSlot::Publish(std::shared_ptr<ExportedFigures> figures) {
  std::shared_ptr<ExportedFigures> surplus;  // let go of outside the lock
  MutexLock lock(mu_);
  if (latest_) {
    if (spares_.size() < kSpares) {
      spares_.push_back(std::move(latest_));
    } else {
      surplus = std::move(latest_);
    }
  }
  latest_ = std::move(figures);
}

std::shared_ptr<const ExportedFigures> ExportSlot::Latest() const {
  MutexLock lock(mu_);
  return latest_;
}

}  // namespace fathom::handover
