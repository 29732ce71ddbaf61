#include "base/expiry_wheel.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace fathom {
namespace {

constexpr int64_t kTick = 10;  // a 10 ns tick keeps the numbers readable

struct Item {
  explicit Item(int i) : id(i) {}
  int id;
  WheelLink link;
};

// Links are expired in the callback by the address of their item.
std::vector<int> AdvanceTo(ExpiryWheel& w, int64_t now, std::size_t budget = SIZE_MAX) {
  std::vector<int> fired;
  while (!w.Advance(now, budget, [&](WheelLink& l) {
    fired.push_back(reinterpret_cast<Item*>(reinterpret_cast<char*>(&l) - offsetof(Item, link))->id);
  })) {
  }
  std::sort(fired.begin(), fired.end());
  return fired;
}

TEST(ExpiryWheelTest, ALinkComesDueOnceItsDeadlineTickHasPassed) {
  ExpiryWheel w(kTick, 8);
  w.Start(0);
  Item a{1}, b{2}, c{3};
  w.Arm(a.link, 25);  // tick 2
  w.Arm(b.link, 30);  // tick 3
  w.Arm(c.link, 1000);  // many turns ahead
  EXPECT_EQ(w.Armed(), 3u);
  EXPECT_EQ(AdvanceTo(w, 29), std::vector<int>{});      // tick 2 not over
  EXPECT_EQ(AdvanceTo(w, 30), std::vector<int>{1});     // tick 2 over: deadline 25 < 30
  EXPECT_FALSE(a.link.Armed());
  EXPECT_EQ(AdvanceTo(w, 999), std::vector<int>{2});    // many turns: c stays
  EXPECT_EQ(AdvanceTo(w, 1010), std::vector<int>{3});
  EXPECT_EQ(w.Armed(), 0u);
}

TEST(ExpiryWheelTest, RearmingMovesTheDeadlineEitherWay) {
  ExpiryWheel w(kTick, 8);
  w.Start(0);
  Item a{1}, b{2};
  w.Arm(a.link, 20);
  w.Arm(a.link, 200);  // later: left where it is until its slot comes, then moved
  w.Arm(b.link, 200);
  w.Arm(b.link, 20);   // earlier: moved at once
  EXPECT_EQ(AdvanceTo(w, 100), std::vector<int>{2});
  EXPECT_EQ(a.link.Deadline(), 200);
  EXPECT_EQ(AdvanceTo(w, 210), std::vector<int>{1});
  // A disarmed link never comes due.
  w.Arm(a.link, 300);
  w.Disarm(a.link);
  EXPECT_EQ(AdvanceTo(w, 1000), std::vector<int>{});
  EXPECT_EQ(w.Armed(), 0u);
}

// Against a plain model: random arming, re-arming, disarming and jumps of every size
// (within a tick, across turns), with small budgets that make Advance stop part-way.
TEST(ExpiryWheelTest, AgreesWithAModelUnderRandomUse) {
  std::mt19937 rng(7);
  ExpiryWheel w(kTick, 16);
  const int64_t start = -1000;  // before the epoch too
  w.Start(start);
  std::vector<std::unique_ptr<Item>> items;
  std::map<int, int64_t> model;  // armed id -> deadline
  for (int i = 0; i < 200; ++i) items.push_back(std::make_unique<Item>(i));
  int64_t now = start;
  for (int round = 0; round < 3000; ++round) {
    const int op = static_cast<int>(rng() % 10);
    Item& it = *items[rng() % items.size()];
    if (op < 6) {
      const int64_t deadline = now + static_cast<int64_t>(rng() % 600) - 20;
      w.Arm(it.link, deadline);
      model[it.id] = deadline;
    } else if (op < 7) {
      w.Disarm(it.link);
      model.erase(it.id);
    } else {
      now += static_cast<int64_t>(rng() % (op == 9 ? 400 : 15));
      const std::vector<int> fired = AdvanceTo(w, now, 1 + rng() % 5);
      // Due: deadline in a tick wholly before now's tick.
      auto tickOf = [](int64_t t) { return t >= 0 ? t / kTick : -((-t + kTick - 1) / kTick); };
      std::vector<int> want;
      for (auto it2 = model.begin(); it2 != model.end();) {
        if (tickOf(it2->second) < tickOf(now)) {
          want.push_back(it2->first);
          it2 = model.erase(it2);
        } else {
          ++it2;
        }
      }
      ASSERT_EQ(fired, want) << "round " << round << " now " << now;
    }
    ASSERT_EQ(w.Armed(), model.size());
  }
}

}  // namespace
}  // namespace fathom
