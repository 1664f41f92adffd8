// The admission semaphores: permits come back on every path, waiters are served in
// arrival order, and a bounded wait gives up.

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/common/runtime.hpp"
#include "src/common/semaphore.hpp"

namespace tarnvale::common {
namespace {

using namespace std::chrono_literals;

// Exercises AsyncSemaphore without and with contention. The first test counts units through
// try_acquire on the test thread. The other two drive coroutines through Runtime::run, whose
// result is the coroutine's return value, and use this timer pause to order events and to poll.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncSemaphore, PermitsComeBackWhenDropped) {
  auto sem = AsyncSemaphore::create(2);
  {
    auto a = sem->try_acquire();
    auto b = sem->try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem->try_acquire().has_value());
    EXPECT_EQ(sem->available(), 0u);
    // The move carries the unit along. If the moved-from permit still returned one at scope end,
    // the count below would be 3, not 2.
    Permit moved = std::move(*a);
    EXPECT_EQ(sem->available(), 0u);
  }
  EXPECT_EQ(sem->available(), 2u);
}

TEST(AsyncSemaphore, BoundedWaitGivesUpAndLeavesTheQueue) {
  Runtime runtime;
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  auto got = runtime.run([&]() -> asio::awaitable<bool> {
    auto permit = co_await sem->acquire(50ms);
    co_return permit.has_value();
  });
  EXPECT_FALSE(got);
  // A timed-out waiter still in the queue would be handed this unit, and available() would read 0.
  held->release();
  EXPECT_EQ(sem->available(), 1u);  // the timed-out waiter did not swallow the unit
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  Runtime runtime;
  auto sem = AsyncSemaphore::create(1);
  std::vector<int> order;
  std::mutex order_mutex;
  runtime.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await sem->acquire();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // The permit lives until the coroutine ends, which passes the single unit to the next
            // waiter. A timeout would be recorded as -1.
            auto permit = co_await sem->acquire(5s);
            std::lock_guard lock(order_mutex);
            order.push_back(permit ? i : -1);
          },
          asio::detached);
      co_await sleep_for(10ms);  // queue them one after another
    }
    first->release();
    // The waiters are detached and refer to locals of this test, so the loop keeps run from
    // returning until all five have written.
    while (true) {
      co_await sleep_for(10ms);
      // Taken after the pause and dropped at the end of each round, so the mutex is not held
      // across a suspension.
      std::lock_guard lock(order_mutex);
      if (order.size() == 5) break;
    }
    co_return 0;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem->available(), 1u);
}

}  // namespace
}  // namespace tarnvale::common
