#include "base/rw_lock.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fathom {
namespace {

// Writers increment two counters that must always be seen equal by readers; any
// overlap of a writer with another writer or a reader breaks the invariant or the
// final count.
TEST(RwLockTest, WritersExcludeEveryoneReadersShare) {
  RwLock mu;
  int64_t a = 0, b = 0;
  std::atomic<int> readersInside{0}, maxReaders{0};
  std::atomic<bool> torn{false};
  constexpr int kWriters = 4, kReaders = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WriteLock lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReadLock lock(mu);
        int inside = ++readersInside;
        int seen = maxReaders.load();
        while (inside > seen && !maxReaders.compare_exchange_weak(seen, inside)) {
        }
        if (a != b) torn = true;
        --readersInside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, int64_t{kWriters} * kRounds);
  EXPECT_EQ(b, a);

}

// A reader that takes the lock again and again (the capture thread, packet after
// packet) must not keep a writer (the reporter's walk) out.
TEST(RwLockTest, AWaitingWriterGetsInPastABusyReader) {
  RwLock mu;
  std::atomic<bool> writerIn{false};
  std::thread reader([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!writerIn && std::chrono::steady_clock::now() < deadline) {
      ReadLock lock(mu);
    }
  });
  std::thread writer([&] {
    WriteLock lock(mu);
    writerIn = true;
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(writerIn);
}

// Several read holds at once are allowed; a write hold is not then. (Holding the
// same lock twice on purpose: out of reach of the static lock analysis.)
void HoldTwiceForReading(RwLock& mu, bool& writerGotIn) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  mu.RLock();
  mu.RLock();
  writerGotIn = mu.TryLock();
  mu.RUnlock();
  mu.RUnlock();
}

TEST(RwLockTest, ReadersShareAWriterWaitsForAll) {
  RwLock mu;
  bool writerGotIn = true;
  HoldTwiceForReading(mu, writerGotIn);
  EXPECT_FALSE(writerGotIn);
  if (mu.TryLock()) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "writer kept out after every reader left";
  }
}

// Ranked locks must be taken table before record; the check is built into debug and
// sanitizer builds only.
TEST(LockOrderTest, RecordBeforeTableAbortsAndTheRightOrderDoesNot) {
#ifndef FATHOM_CHECK_LOCK_ORDER
  GTEST_SKIP() << "this build does not check the lock order (debug and sanitizer builds do)";
#else
  RwLock table(LockRank::FlowTable), record(LockRank::FlowRecord), other(LockRank::FlowRecord);
  {
    ReadLock t(table);
    WriteLock r(record);
  }
  {
    // A try never waits: allowed whatever is held.
    WriteLock r(record);
    ASSERT_TRUE(table.TryLock());
    table.Unlock();
  }
  EXPECT_DEATH(
      {
        WriteLock r(record);
        WriteLock t(table);
      },
      "lock order violated: taking a flow table lock while holding a flow record lock");
  EXPECT_DEATH(
      {
        WriteLock r(record);
        ReadLock o(other);
      },
      "lock order violated: taking a flow record lock while holding a flow record lock");
#endif
}

}  // namespace
}  // namespace fathom
