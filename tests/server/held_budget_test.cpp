// The room a connection's held bodies share: first come, first served, a room given back
// (or shrunk) wakes the first waiter that now fits, and a waiter that leaves passes its turn.

#include <gtest/gtest.h>

#include <string>

#include "src/server/held_budget.hpp"

namespace tarnvale::server {
namespace {

TEST(HeldBudget, FirstComeFirstServedAndEveryRoomComesBack) {
  HeldBudget budget(10);
  std::string woken;
  auto wake = [&](char who) { return [&woken, who] { woken += who; }; };
  const int a = 0, b = 0, c = 0, d = 0;

  auto first = budget.try_take(&a, 6, wake('a'));
  ASSERT_TRUE(first);
  // b does not fit; c would, but b came first.
  EXPECT_FALSE(budget.try_take(&b, 6, wake('b')));
  EXPECT_FALSE(budget.try_take(&c, 2, wake('c')));
  EXPECT_EQ(budget.held(), 6u);

  first->resize(5);  // still no room for b
  EXPECT_EQ(woken, "");
  first->release();  // b fits now and is woken; c still waits behind it
  EXPECT_EQ(woken, "b");
  EXPECT_FALSE(budget.try_take(&c, 2, wake('c')));
  auto second = budget.try_take(&b, 6, wake('b'));
  ASSERT_TRUE(second);
  EXPECT_EQ(woken, "bc");  // the rest serves c, the next in line
  auto third = budget.try_take(&c, 2, wake('c'));
  ASSERT_TRUE(third);
  EXPECT_EQ(budget.held(), 8u);

  // A room larger than the whole budget is cut to it, so it can be granted once all is free.
  EXPECT_FALSE(budget.try_take(&d, 100, wake('d')));
  second.reset();
  third->release();
  EXPECT_EQ(woken, "bcd");
  auto whole = budget.try_take(&d, 100, wake('d'));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), 10u);
  // What injection writes in is counted, even past the budget, until it goes.
  whole->resize(12);
  EXPECT_EQ(budget.held(), 12u);
  whole.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(HeldBudget, AWaiterThatLeavesPassesItsTurn) {
  HeldBudget budget(10);
  std::string woken;
  const int a = 0, b = 0, c = 0;
  auto held = budget.try_take(&a, 8, [] {});
  EXPECT_FALSE(budget.try_take(&b, 9, [&] { woken += 'b'; }));
  EXPECT_FALSE(budget.try_take(&c, 2, [&] { woken += 'c'; }));
  budget.leave(&b);  // c fits beside a, and is first now
  EXPECT_EQ(woken, "c");
  EXPECT_TRUE(budget.try_take(&c, 2, [] {}));
  budget.leave(&b);  // no longer queued: nothing happens
  EXPECT_EQ(woken, "c");
}

}  // namespace
}  // namespace tarnvale::server
