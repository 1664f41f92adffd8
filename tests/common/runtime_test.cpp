// run_blocking moves work off the I/O threads and brings the result (or the job's
// failure) back to the calling coroutine's executor.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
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

}  // namespace
}  // namespace tarnvale::common
