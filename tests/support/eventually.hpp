// Waiting for something another thread does: bounded, never a fixed sleep and a hope.
#pragma once

#include <chrono>
#include <thread>

namespace fathom::testing {

// Waits until `pred` holds, for at most `limit`; returns whether it did.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace fathom::testing
