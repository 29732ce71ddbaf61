/*
 * Checks a queue of fixed capacity whose pushes wait for room and whose pops end with an item, at
 * a deadline, on a stop request or once it is closed. Blocking calls run on std::async threads.
 * Where a push has to be asleep before the test goes on, it polls WaitingPushers until it reads 1,
 * instead of sleeping for a guessed time.
 */
#include "base/bounded_queue.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

#include "support/eventually.hpp"

namespace fathom {
namespace {

using Queue = BoundedQueue<int>;

using testing::Eventually;

TEST(BoundedQueueTest, PushWaitsWhenFullAndResumesInOrder) {
  Queue q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(9));
  EXPECT_EQ(q.RefusedPushes(), 1u);
  auto third = std::async(std::launch::async, [&] { return q.Push(3); });
  ASSERT_TRUE(Eventually([&] { return q.WaitingPushers() == 1; }));
  // A zero wait only asks whether the push has returned. It cannot have, since 1 and 2 still fill
  // both places.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(q.Pop().value, 1);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(q.Pop().value, 2);
  EXPECT_EQ(q.Pop().value, 3);
  EXPECT_EQ(q.BlockedPushes(), 1u);
}

TEST(BoundedQueueTest, PopEndsOnDeadlineStopOrClose) {
  testing::ManualClock clock(0, 0);
  Queue q(1);
  auto timeout = std::async(std::launch::async, [&] { return q.Pop({}, clock, 5 * kNanosPerSecond).status; });
  clock.Advance(5 * kNanosPerSecond);
  EXPECT_EQ(timeout.get(), Queue::PopStatus::Timeout);

  std::stop_source stop;
  // Either thread may come first: a stop state stays set, so a request made before the pop begins
  // ends it too.
  auto stopped = std::async(std::launch::async, [&] { return q.Pop(stop.get_token()).status; });
  stop.request_stop();
  EXPECT_EQ(stopped.get(), Queue::PopStatus::Stopped);

  // An item already queued wins over a stop request.
  q.Push(4);
  auto r = q.Pop(stop.get_token());
  EXPECT_EQ(r.status, Queue::PopStatus::Item);
  EXPECT_EQ(r.value, 4);

  // Close wakes a blocked pusher (its value is dropped); pops drain, then report Closed.
  q.Push(5);
  auto blocked = std::async(std::launch::async, [&] { return q.Push(6); });
  ASSERT_TRUE(Eventually([&] { return q.WaitingPushers() == 1; }));
  q.Close();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(q.Pop().value, 5);
  EXPECT_EQ(q.Pop().status, Queue::PopStatus::Closed);
  EXPECT_FALSE(q.Push(7));
}

}  // namespace
}  // namespace fathom
