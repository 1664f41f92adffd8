// TimedStream over a loopback TCP pair: the expiry ends a pending operation with a timeout
// and closes the socket; each operation keeps the expiry it started with, whatever is set
// after; an expiry already past fails the next operation at once; cancel aborts.

#include "src/server/timed_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/server/net_io.hpp"
#include "tests/support/async.hpp"

namespace tarnvale::server {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

struct Pair {
  TimedStream ours;
  tcp::socket peer;
};

asio::awaitable<Pair> connected() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  TimedStream ours(executor);
  auto accepted = acceptor.async_accept(asio::use_awaitable);
  auto [ec] = co_await ours.async_connect(acceptor.local_endpoint(), kUseTuple);
  EXPECT_FALSE(ec);
  auto peer = co_await std::move(accepted);
  co_return Pair{std::move(ours), std::move(peer)};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

// read_one: a one-byte read on `stream` and the error it ended with.
asio::awaitable<error_code> read_one(TimedStream& stream) {
  char byte;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kUseTuple);
  co_return ec;
}

TEST(TimedStream, TheExpiryEndsAPendingReadAndClosesTheSocket) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(50ms);
    EXPECT_EQ(co_await read_one(pair.ours), beast::error::timeout);
    EXPECT_FALSE(pair.ours.socket().is_open());
    co_return 0;
  }());
}

// A relay moves its deadline before every operation: each read starts with a later expiry
// than the timer was armed for, and none of them may time out while data keeps coming.
TEST(TimedStream, EachOperationKeepsTheExpiryItStartedWith) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    auto reader = [&]() -> asio::awaitable<int> {
      int good = 0;
      for (int i = 0; i < 6; ++i) {
        pair.ours.expires_after(60ms);
        if (!co_await read_one(pair.ours)) ++good;
      }
      co_return good;
    };
    auto writer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 6; ++i) {
        co_await pause(40ms);
        co_await asio::async_write(pair.peer, asio::buffer("x", 1), kUseTuple);
      }
    };
    EXPECT_EQ(co_await (reader() && writer()), 6);
    co_return 0;
  }());
}

// An expiry set while a read is pending is the next operations' (a write's), not the
// pending read's: the write's deadline never cuts off a read started without one.
TEST(TimedStream, AWritesExpiryLeavesAPendingReadAlone) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_never();
    auto reader = [&]() -> asio::awaitable<error_code> { co_return co_await read_one(pair.ours); };
    auto other = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      pair.ours.expires_after(30ms);
      auto [ec, n] = co_await pair.ours.async_write_some(asio::buffer("w", 1), kUseTuple);
      EXPECT_FALSE(ec);
      co_await pause(120ms);
      co_await asio::async_write(pair.peer, asio::buffer("x", 1), kUseTuple);
    };
    auto ec = co_await (reader() && other());
    EXPECT_FALSE(ec) << ec.message();
    co_return 0;
  }());
}

TEST(TimedStream, PastExpiryFailsAtOnceNeverWaitsAndCancelAborts) {
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(10ms);
    co_await pause(30ms);
    EXPECT_EQ(co_await read_one(pair.ours), beast::error::timeout);
    co_return 0;
  }());
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(20ms);
    pair.ours.expires_never();
    auto writer = [&]() -> asio::awaitable<void> {
      co_await pause(80ms);
      co_await asio::async_write(pair.peer, asio::buffer("x", 1), kUseTuple);
    };
    auto ec = co_await (read_one(pair.ours) && writer());
    EXPECT_FALSE(ec) << ec.message();
    co_return 0;
  }());
  testing::run_to_completion([]() -> asio::awaitable<int> {
    auto pair = co_await connected();
    pair.ours.expires_after(60s);
    auto canceller = [&]() -> asio::awaitable<void> {
      co_await pause(20ms);
      pair.ours.cancel();
    };
    auto ec = co_await (read_one(pair.ours) && canceller());
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_TRUE(pair.ours.socket().is_open());
    co_return 0;
  }());
}

// A pooled connection taken by a connection of another worker moves to that worker's
// context: from then on that context alone serves it (the first is no longer run), and the
// expiry set before the move still ends a read that gets nothing.
TEST(TimedStream, AStreamMovedToAnotherContextIsServedThereAndKeepsItsExpiry) {
  asio::io_context first;
  asio::io_context second;
  std::optional<Pair> pair;
  asio::co_spawn(
      first, [&]() -> asio::awaitable<void> { pair.emplace(co_await connected()); },
      asio::detached);
  first.run();
  ASSERT_TRUE(pair);
  pair->ours.expires_after(150ms);
  ASSERT_TRUE(pair->ours.move_to(second.get_executor()));
  asio::write(pair->peer, asio::buffer("x", 1));
  std::optional<error_code> got;
  std::optional<error_code> starved;
  asio::co_spawn(
      second,
      [&]() -> asio::awaitable<void> {
        got = co_await read_one(pair->ours);
        starved = co_await read_one(pair->ours);
      },
      asio::detached);
  second.run_for(5s);
  EXPECT_EQ(got, error_code{});
  EXPECT_EQ(starved, error_code{beast::error::timeout});
  EXPECT_FALSE(pair->ours.socket().is_open());
}

}  // namespace
}  // namespace tarnvale::server
