// run_blocking moves work off the I/O threads and brings the result (or the job's
// failure) back to the calling coroutine's executor.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>
#include <optional>
#include <stdexcept>
#include <thread>

#include <sched.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/common/runtime.hpp"

namespace tarnvale::common {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  Runtime runtime;
  auto outcome = runtime.run([&]() -> asio::awaitable<bool> {
    auto io_thread = std::this_thread::get_id();
    auto result = co_await run_blocking(runtime.blocking(), [io_thread] {
      return std::this_thread::get_id() != io_thread ? 42 : -1;
    });
    bool back_on_io = runtime.io().get_executor().running_in_this_thread();
    co_return result.has_value() && *result == 42 && back_on_io;
  });
  EXPECT_TRUE(outcome);
}

TEST(RunBlocking, AThrowingJobBecomesAFailureValue) {
  Runtime runtime;
  auto what = runtime.run([&]() -> asio::awaitable<std::string> {
    auto result = co_await run_blocking(
        runtime.blocking(), []() -> int { throw std::runtime_error("resolver exploded"); });
    co_return result.has_value() ? std::string("no failure") : result.error().what;
  });
  EXPECT_EQ(what, "resolver exploded");
}

// A coroutine moved to the pool runs its blocking jobs there, one after another, even when
// the pool has a single thread (a job must not wait for the thread its caller holds), and
// the caller gets the value, or the exception, back on its own executor.
TEST(RunOnPool, BlockingJobsFollowOneAnotherOnThePoolAndTheCallerResumesAtHome) {
  Runtime runtime;
  asio::thread_pool one_thread(1);
  auto on_pool = [&]() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 1; i <= 3; ++i) {
      auto job = [&one_thread, i] {
        return one_thread.get_executor().running_in_this_thread() ? i : -100;
      };
      auto got = co_await run_blocking(one_thread, std::move(job));
      sum += got.value_or(-1000);
    }
    co_return one_thread.get_executor().running_in_this_thread() ? sum : -1;
  };
  auto failing = []() -> asio::awaitable<int> { throw std::runtime_error("gate fell over"); };
  auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
    auto value = co_await run_on_pool(one_thread, on_pool());
    bool home = runtime.io().get_executor().running_in_this_thread();
    std::string thrown;
    try {
      co_await run_on_pool(one_thread, failing());
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    home = home && runtime.io().get_executor().running_in_this_thread();
    co_return std::to_string(value) + (home ? " home " : " away ") + thrown;
  });
  EXPECT_EQ(outcome, "6 home gate fell over");
}

TEST(Runtime, AHandlerThatThrowsCostsOneLogLineNotTheProcess) {
  Runtime runtime;
  ::testing::internal::CaptureStderr();
  auto finished = runtime.run([&]() -> asio::awaitable<bool> {
    // A plain completion handler, as a library runs inside a composed operation: its
    // exception leaves through io_context::run, not through this coroutine.
    asio::post(runtime.io(), [] { throw std::length_error("field value too large\n"); });
    asio::steady_timer pause(runtime.io(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    co_return true;
  });
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finished);
  EXPECT_EQ(log, "TR-5071: connection handler failed: field value too large\\x0a\n");
}

// A job of one run may still hold a claim on the I/O context while the next run starts (a
// pool task's frame is destroyed after it handed its result back). Each job here lets go
// of its claim right after the next run restarted the context: every run must still
// return its own main's value, none an empty or a neighbour's result.
TEST(Runtime, RunsInTurnWhileTheLastRunsWorkIsStillLetGo) {
  Runtime runtime;
  auto& io = runtime.io();
  for (int i = 0; i < 200; ++i) {
    auto main = [&io, &runtime, i]() -> asio::awaitable<int> {
      auto claim = asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
      auto job = [&io, held = std::optional(claim)]() mutable {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        auto wait_for = [&](bool stopped) {
          while (io.stopped() != stopped && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
          }
        };
        wait_for(true);   // this run ended
        wait_for(false);  // the next one restarted the context
        held.reset();
      };
      asio::post(runtime.blocking(), std::move(job));
      co_return i;
    };
    ASSERT_EQ(runtime.run(main), i);
  }
}

// One worker per processor the process may run on, not per processor of the machine: a
// proxy pinned to one core (taskset, a container's CPU set) gets one.
TEST(Runtime, IoWorkersFollowTheProcessorsThisProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const auto pinned = io_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(io_threads(), static_cast<std::size_t>(CPU_COUNT(&before)));
}

// New connections start on the first worker and a burst of them reaches every worker;
// every worker runs what it is given on a thread of its own while the main coroutine
// waits.
TEST(Runtime, EachWorkerRunsItsOwnConnectionsOnItsOwnThread) {
  Runtime runtime(3);
  auto& workers = runtime.workers();
  ASSERT_EQ(workers.size(), 3u);
  EXPECT_EQ(&asio::query(workers.place(), asio::execution::context), &workers.at(0));
  std::set<const asio::execution_context*> reached;
  for (int i = 0; i < 100; ++i)
    reached.insert(&asio::query(workers.place(), asio::execution::context));
  EXPECT_EQ(reached.size(), 3u);
  auto threads = runtime.run([&]() -> asio::awaitable<std::set<std::thread::id>> {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> ran{0};
    for (std::size_t i = 0; i < workers.size(); ++i) {
      asio::post(workers.at(i), [&] {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
        ++ran;
      });
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 400 && ran < 3; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(mutex);
    co_return seen;
  });
  EXPECT_EQ(threads.size(), 3u);
}

}  // namespace
}  // namespace tarnvale::common
